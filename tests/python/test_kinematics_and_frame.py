"""Relativistic kinematics and frames against their textbook forms."""

import numpy as np
import pytest

import Zelvo


def boost_matrix(beta):
    """Textbook boost (Jackson 11.19), rows and columns (t, x, y, z)."""
    beta = np.asarray(beta, dtype=float)
    b2 = beta @ beta
    gamma = 1 / np.sqrt(1 - b2)
    L = np.eye(4)
    L[0, 0] = gamma
    L[0, 1:] = L[1:, 0] = -gamma * beta
    if b2 > 0:
        L[1:, 1:] += (gamma - 1) * np.outer(beta, beta) / b2
    return L


def rotation_matrix(axis, angle):
    c, s = np.cos(angle), np.sin(angle)
    i, j = {"x": (1, 2), "y": (2, 0), "z": (0, 1)}[axis]
    R = np.eye(3)
    R[i, i] = R[j, j] = c
    R[i, j], R[j, i] = -s, s
    return R


def column(*values):
    return np.array(values, dtype=float)[:, None]


VELOCITIES = [(0.5, 0.0, 0.0), (0.3, -0.4, 0.2), (0.0, 0.0, -0.9), (1e-9, 0.0, 0.0)]


def test_velocity_addition_closed_forms():
    result = Zelvo.relativistic_velocity_addition(np.array([0.5, 0, 0]), np.array([0.5, 0, 0]))
    assert result.shape == (3, 1)
    np.testing.assert_allclose(result, column(0.8, 0, 0), rtol=1e-15)
    u = np.array([0.1, -0.7, 0.3])
    assert np.array_equal(Zelvo.relativistic_velocity_addition(np.zeros(3), u), u[:, None])


@pytest.mark.parametrize("v", VELOCITIES)
@pytest.mark.parametrize("u", [(0.2, 0.3, -0.1), (-0.6, 0.0, 0.5)])
def test_velocity_addition_is_the_boost_of_the_four_velocity(v, u):
    # A body moving with u in a frame moving with v: its four-velocity boosted
    # back by -v (independent closed form, relative 1e-12 allows rounding).
    u = np.array(u)
    gamma_u = 1 / np.sqrt(1 - u @ u)
    U = boost_matrix(-np.array(v)) @ np.concatenate([[gamma_u], gamma_u * u])
    np.testing.assert_allclose(Zelvo.relativistic_velocity_addition(np.array(v), u)[:, 0], U[1:] / U[0],
                               rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("beta", VELOCITIES + [(0.0, 0.0, 0.0)])
def test_boost_and_its_matrix(beta):
    beta = np.array(beta)
    X = np.array([1.5, -2.0, 0.5, 3.0])
    L = Zelvo.lorentz_boost_matrix(beta)
    assert L.shape == (4, 4)
    np.testing.assert_allclose(L, boost_matrix(beta), rtol=1e-14, atol=1e-15)
    boosted = Zelvo.lorentz_boost(beta, X)
    assert boosted.shape == (4, 1)
    np.testing.assert_allclose(boosted[:, 0], boost_matrix(beta) @ X, rtol=1e-13, atol=1e-13)
    # the interval t^2 - r^2 is invariant
    interval = lambda Y: Y[0] ** 2 - Y[1:] @ Y[1:]
    assert interval(boosted[:, 0]) == pytest.approx(interval(X), rel=1e-12)


def test_boost_closed_values():
    np.testing.assert_allclose(Zelvo.lorentz_boost(np.array([0.6, 0, 0]), np.array([1.0, 0, 0, 0])),
                               column(1.25, -0.75, 0, 0), rtol=1e-15)
    assert np.array_equal(Zelvo.lorentz_boost(np.zeros(3), np.array([1.0, 2, 3, 4])), column(1, 2, 3, 4))
    assert np.array_equal(Zelvo.lorentz_boost_matrix(np.zeros(3)), np.eye(4))
    np.testing.assert_allclose(Zelvo.lorentz_boost_matrix(np.array([0.6, 0, 0]))[0], [1.25, -0.75, 0, 0], rtol=1e-15)


def axes(frame):
    return np.hstack([frame.get_nx(), frame.get_ny(), frame.get_nz()])


def test_default_frame():
    f = Zelvo.Frame()
    for result, expected in [(f.get_origin(), column(0, 0, 0)), (f.get_nx(), column(1, 0, 0)),
                             (f.get_ny(), column(0, 1, 0)), (f.get_nz(), column(0, 0, 1))]:
        assert result.shape == (3, 1) and np.array_equal(result, expected)


@pytest.mark.parametrize(
    "angles, getter, expected",
    [
        ((np.pi / 2, 0, 0), "get_nx", (0, 1, 0)),
        ((0, np.pi / 2, 0), "get_nx", (0, 0, -1)),
        ((0, 0, np.pi / 2), "get_ny", (0, 0, 1)),
    ],
)
def test_frame_axes_of_quarter_turns(angles, getter, expected):
    f = Zelvo.Frame(0, 0, 0, *angles)
    np.testing.assert_allclose(getattr(f, getter)(), column(*expected), atol=1e-15)


@pytest.mark.parametrize("a, b, c", [(0.3, -1.1, 2.0), (np.pi, 0.25, -0.5), (-2.5, 1.4, 0.0)])
def test_frame_from_angles_is_z_then_y_then_x(a, b, c):
    # The axes are the columns of Rz(a) Ry(b) Rx(c).
    expected = rotation_matrix("z", a) @ rotation_matrix("y", b) @ rotation_matrix("x", c)
    f = Zelvo.Frame(1.0, -2.0, 3.5, a, b, c)
    np.testing.assert_allclose(axes(f), expected, atol=1e-15)
    assert np.array_equal(f.get_origin(), column(1.0, -2.0, 3.5))


def test_frame_composition_and_inverse():
    a = Zelvo.Frame(1, 0, 0, np.pi / 2, 0, 0)
    b = Zelvo.Frame(1, 0, 0, 0, 0, 0)
    ab = Zelvo.Frame(1, 0, 0, np.pi / 2, 0, 0)
    ab *= b
    np.testing.assert_allclose(ab.get_origin(), column(1, 1, 0), atol=1e-15)
    np.testing.assert_allclose(axes(ab), axes(a), atol=1e-15)
    # (a b) / b = a: origin R_b^-1 ((1, 1, 0) - (1, 0, 0)), rotation of a
    ab_b = Zelvo.Frame(1, 0, 0, np.pi / 2, 0, 0)
    ab_b *= b
    ab_b /= b
    np.testing.assert_allclose(ab_b.get_origin(), column(0, 1, 0), atol=1e-15)
    np.testing.assert_allclose(axes(ab_b), axes(a), atol=1e-15)
    # (a b) / a = b
    ab /= Zelvo.Frame(1, 0, 0, np.pi / 2, 0, 0)
    np.testing.assert_allclose(ab.get_origin(), column(1, 0, 0), atol=1e-15)
    np.testing.assert_allclose(axes(ab), np.eye(3), atol=1e-15)


def test_frame_composition_general():
    # f g places g inside f: origin o_f + R_f o_g, axes R_f R_g; f / g
    # expresses f in g: origin R_g^T (o_f - o_g), axes R_g^T R_f.
    f_args, g_args = (0.5, -1.0, 2.0, 0.3, -0.7, 1.1), (-3.0, 0.25, 1.0, -1.2, 0.4, 0.9)
    f, g = Zelvo.Frame(*f_args), Zelvo.Frame(*g_args)
    o_f, o_g, R_f, R_g = f.get_origin(), g.get_origin(), axes(f), axes(g)
    f *= g
    np.testing.assert_allclose(f.get_origin(), o_f + R_f @ o_g, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(axes(f), R_f @ R_g, atol=1e-14)
    f /= Zelvo.Frame(*f_args)   # (f g) / f = g
    np.testing.assert_allclose(f.get_origin(), o_g, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(axes(f), R_g, atol=1e-14)
    h = Zelvo.Frame(*f_args)
    h /= g
    np.testing.assert_allclose(h.get_origin(), R_g.T @ (o_f - o_g), rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(axes(h), R_g.T @ R_f, atol=1e-14)
    # a frame divided by itself is the identity at the origin
    h /= h
    np.testing.assert_allclose(h.get_origin(), column(0, 0, 0), atol=1e-15)
    np.testing.assert_allclose(axes(h), np.eye(3), atol=1e-14)


def test_in_place_operators_keep_every_name_valid():
    # The operators change the frame and hand back the same proxy, owning:
    # another name of it stays valid after the rebound one is dropped.
    a = Zelvo.Frame(1, 2, 3, 0, 0, 0)
    alias = a
    a *= Zelvo.Frame(1, 0, 0, 0, 0, 0)
    assert a is alias and a.thisown
    del a
    assert np.array_equal(alias.get_origin(), column(2, 2, 3))
    result = Zelvo._Zelvo.Frame___itruediv__(alias, Zelvo.Frame(2, 2, 3, 0, 0, 0))
    assert result is alias and alias.thisown
    assert np.array_equal(alias.get_origin(), column(0, 0, 0))


def test_failed_in_place_operator_changes_nothing():
    f = Zelvo.Frame(1, 2, 3, 0.1, 0, 0)
    before = (f.get_origin(), axes(f))
    with pytest.raises(TypeError):
        f *= None
    with pytest.raises(TypeError):
        f /= 2.0
    assert f.thisown
    assert np.array_equal(f.get_origin(), before[0]) and np.array_equal(axes(f), before[1])


def test_frame_getters_return_new_arrays():
    f = Zelvo.Frame(1, 2, 3, 0, 0, 0)
    origin = f.get_origin()
    origin[:] = 0
    assert np.array_equal(f.get_origin(), column(1, 2, 3))
