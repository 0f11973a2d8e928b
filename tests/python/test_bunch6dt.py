"""Bunch6dT from a script: its thirteen constructors behind one name, the
conversion of an s-based bunch onto a plane or into a frame, motion in time,
phase space, files, and the particles it hands out."""

import gc
import math

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
NAN, INF = math.nan, math.inf
MASS = Zelvo.electronmass  # MeV/c^2
EXTRA = "\nAdditional information:\n"

NEW_BUNCH6DT = (
    "Wrong number or type of arguments for overloaded function 'new_Bunch6dT'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    Bunch6dT::Bunch6dT(size_t)\n"
    "    Bunch6dT::Bunch6dT()\n"
    "    Bunch6dT::Bunch6dT(double,double,double,MatrixNd const &)\n"
    "    Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t,double)\n"
    "    Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t)\n"
    "    Bunch6dT::Bunch6dT(MatrixNd const &)\n"
    "    Bunch6dT::Bunch6dT(Bunch6dT_Generator const &,size_t)\n"
    "    Bunch6dT::Bunch6dT(Bunch6d const &,double,bool)\n"
    "    Bunch6dT::Bunch6dT(Bunch6d const &,double)\n"
    "    Bunch6dT::Bunch6dT(Bunch6d const &)\n"
    "    Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &,bool)\n"
    "    Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &)\n"
    "    Bunch6dT::Bunch6dT(std::string const &)")


def argument_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "\n".join("    %s" % p for p in prototypes))


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


def time_phase_space(n, seed=4, P=20.0):
    """n rows of X (mm), Px, Y (mm), Py, Z (mm), Pz (MeV/c)."""
    rng = np.random.default_rng(seed)
    M6 = rng.normal(size=(n, 6)) * [1.0, 0.02, 0.5, 0.03, 2.0, 0.1]
    M6[:, 5] += P
    return M6


def s_bunch(n, seed=6, P=30.0, S=0.0):
    rng = np.random.default_rng(seed)
    M6 = rng.normal(size=(n, 6)) * [1.0, 2.0, 0.5, 1.5, 3.0, 0.3]
    M6[:, 5] += P
    bunch = Zelvo.Bunch6d(MASS, float(n), -1.0, M6)
    bunch.set_S(S)
    return bunch, M6


def full_layout(M6, *extra):
    n = len(M6)
    return np.hstack([M6, np.full((n, 1), MASS), np.full((n, 1), -1.0)] + [np.reshape(e, (n, 1)) for e in extra])


# ---------------------------------------------------------------- construction

def test_dispatch_by_count_and_type():
    empty = Zelvo.Bunch6dT()
    assert (empty.size(), empty.t, empty.get_t(), empty.coasting()) == (0, 0.0, 0.0, 0.0)
    three = Zelvo.Bunch6dT(3)
    assert (three.size(), three.get_ngood(), three.get_nlost()) == (3, 3, 0)
    assert all((p.t0, p.t1, p.lifetime) == (-INF, INF, INF) and math.isnan(p.t_lost) for p in three)

    # The matrix form: N, t0 and id optional; the bunch time is the earliest t0.
    M6 = time_phase_space(3)
    built = Zelvo.Bunch6dT(full_layout(M6, [1, 2, 3], [5.0, -2.0, 7.0], [30, 31, 32]))
    np.testing.assert_array_equal(built.get_phase_space(), M6)
    assert [p.N for p in built] == [1, 2, 3] and [p.get_id() for p in built] == [30, 31, 32]
    assert [p.t0 for p in built] == [5.0, -2.0, 7.0] and built.t == -2.0
    assert Zelvo.Bunch6dT(np.zeros((0, 8))).size() == 0
    assert Zelvo.Bunch6dT(full_layout(M6)[0]).size() == 1

    weighted = Zelvo.Bunch6dT(MASS, 30.0, 2.0, np.hstack([M6, [[4], [5], [6]]]))
    assert {p.N for p in weighted} == {10.0} and [p.get_id() for p in weighted] == [4, 5, 6] and weighted.t == 0
    assert Zelvo.Bunch6dT(MASS, 1.0, -1.0, M6[0]).size() == 1  # a 1-D array of six values: one particle

    # A Bunch6d alone converts at its own S; an int or a float second
    # argument is the plane's S; a Frame proxy the frame.
    b, _ = s_bunch(4, S=2.0)
    assert {p.Z for p in Zelvo.Bunch6dT(b)} == {2000.0}
    assert {p.Z for p in Zelvo.Bunch6dT(b, 5)} == {5000.0}
    assert {p.Z for p in Zelvo.Bunch6dT(b, 0.5, True)} == {500.0}
    assert {p.Z for p in Zelvo.Bunch6dT(b, Zelvo.Frame(0, 0, 40.0, 0, 0, 0))} == {40.0}
    assert {p.Z for p in Zelvo.Bunch6dT(b, Zelvo.Frame(0, 0, 40.0, 0, 0, 0), True)} == {40.0}


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((-1,), TypeError, argument_error("new_Bunch6dT", 1, "std::string const &") + EXTRA + NEW_BUNCH6DT),
        ((None,), TypeError,
         "invalid null reference " + argument_error("new_Bunch6dT", 1, "std::string const &") + EXTRA + NEW_BUNCH6DT),
        (("bunch6dt",), TypeError, argument_error("new_Bunch6dT", 1, "std::string const &") + EXTRA + NEW_BUNCH6DT),
        ((1, 2, 3, 4, 5), TypeError, NEW_BUNCH6DT),
        (("bunch", None), TypeError, argument_error("new_Bunch6dT", 2, "double") + EXTRA + NEW_BUNCH6DT),
        (("bunch", 0.0, 1), TypeError, argument_error("new_Bunch6dT", 3, "bool") + EXTRA + NEW_BUNCH6DT),
        (("bunch", "frame", 1), TypeError, argument_error("new_Bunch6dT", 3, "bool") + EXTRA + NEW_BUNCH6DT),
        # chosen by its passing test of the frame: the plain error
        ((None, "frame"), TypeError, "invalid null reference " + argument_error("new_Bunch6dT", 1, "Bunch6d const &")),
        (("generator", -1), TypeError,
         argument_error("new_Bunch6dT", 1, "Bunch6d const &") + EXTRA + NEW_BUNCH6DT),
        ((1, 2, 3, 4, None, 5), TypeError,
         "invalid null reference " + argument_error("new_Bunch6dT", 5, "Bunch6dT_twiss") + EXTRA + NEW_BUNCH6DT),
        ((1, 2, 3, 4, "bunch6d twiss", 5), TypeError,
         argument_error("new_Bunch6dT", 5, "Bunch6dT_twiss") + EXTRA + NEW_BUNCH6DT),
        ((1, 2, 3, 4, "twiss", -5), OverflowError, argument_error("new_Bunch6dT", 6, "size_t")),
        ((1, 2, 3, 4, "twiss", 5, "0"), TypeError,
         argument_error("new_Bunch6dT", 7, "double") + EXTRA + NEW_BUNCH6DT),
    ],
)
def test_constructor_dispatch_errors(args, error, text):
    stand_ins = {"bunch": Zelvo.Bunch6d(2), "bunch6dt": Zelvo.Bunch6dT(2), "frame": Zelvo.Frame(),
                 "generator": Zelvo.Bunch6dT_Generator(), "twiss": Zelvo.Bunch6dT_twiss(),
                 "bunch6d twiss": Zelvo.Bunch6d_twiss()}
    args = tuple(stand_ins[a] if isinstance(a, str) and a in stand_ins else a for a in args)
    raises(lambda: M.new_Bunch6dT(*args), error, text)


@pytest.mark.parametrize(
    "args, text",
    [
        ((1.5,), "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input"),
        ((np.zeros((2, 7)),), "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input"),
        ((MASS, 1.0, -1.0, np.zeros((2, 5))), "Bunch6dT() requires a 6- or 7-column matrix for its initialization"),
    ],
)
def test_matrices_the_core_refuses(args, text):
    raises(lambda: Zelvo.Bunch6dT(*args), RuntimeError, text)


def test_an_s_based_bunch_onto_a_plane_and_into_a_frame():
    b, M6 = s_bunch(20, S=1.5)
    x, xp, y, yp, t, P = M6.T
    direction = np.column_stack([xp, yp, np.full(20, 1000.0)])
    momentum = P[:, None] * direction / np.linalg.norm(direction, axis=1)[:, None]

    forward = Zelvo.Bunch6dT(b, 1.5)
    expected = np.column_stack([x, momentum[:, 0], y, momentum[:, 1], np.full(20, 1500.0), momentum[:, 2]])
    np.testing.assert_allclose(forward.get_phase_space(), expected, rtol=1e-14, atol=1e-12)
    np.testing.assert_array_equal(forward.get_phase_space("%t0"), t[:, None])
    assert forward.t == t.min()
    backward = Zelvo.Bunch6dT(b, 1.5, True)
    np.testing.assert_array_equal(backward.get_phase_space("%t1"), t[:, None])
    assert backward.t == t.max()

    # In a frame: the position origin + x nx + y ny and the momentum turned
    # onto the frame's axes, read from the frame itself.
    frame = Zelvo.Frame(10.0, -20.0, 300.0, 0.3, -0.2, 0.1)
    origin, nx, ny, nz = (frame.get_origin().ravel(), frame.get_nx().ravel(), frame.get_ny().ravel(),
                          frame.get_nz().ravel())
    placed = Zelvo.Bunch6dT(b, frame)
    position = origin + x[:, None] * nx + y[:, None] * ny
    turned = momentum[:, [0]] * nx + momentum[:, [1]] * ny + momentum[:, [2]] * nz
    np.testing.assert_allclose(placed.get_phase_space("%X %Y %Z"), position, rtol=1e-13, atol=1e-11)
    np.testing.assert_allclose(placed.get_phase_space("%Px %Py %Pz"), turned, rtol=1e-13, atol=1e-12)


def test_twiss_forms():
    twiss = Zelvo.Bunch6dT_twiss()
    twiss.emitt_x, twiss.beta_x, twiss.emitt_y, twiss.beta_y = 1.0, 5.0, 3.0, 2.0
    twiss.sigma_z, twiss.sigma_pz = 1.0, 1.0
    Zelvo.rng_set_seed(3)
    six = Zelvo.Bunch6dT(MASS, 1e8, -1.0, 100.0, twiss, 3000)
    Zelvo.rng_set_seed(3)
    seven = Zelvo.Bunch6dT(MASS, 1e8, -1.0, 100.0, twiss, 3000, 0.0)
    np.testing.assert_array_equal(six.get_phase_space(), seven.get_phase_space())
    # Each transverse plane is rescaled to its exact normalised emittance
    # (3000 unscaled draws would scatter by about 2 %).
    info = six.get_info()
    assert (info.emitt_x, info.emitt_y) == (pytest.approx(1.0, rel=1e-12), pytest.approx(3.0, rel=1e-12))
    assert [p.get_id() for p in six][:3] == [0, 1, 2] and six.t == 0.0
    assert Zelvo.Bunch6dT(MASS, 1e8, -1.0, 100.0, twiss, 0).size() == 0


# ---------------------------------------------------------------- motion and changes

def test_drift_and_apply_force_of_a_particle_at_rest_and_a_kick_that_loses_one():
    # At rest the force F (MeV/m) over dt (mm/c) gives X = F dt^2/(2000 m)
    # and P = F dt/1000; a moving particle drifts by P dt/E.
    F, dt = 2.0, 30.0
    bunch = Zelvo.Bunch6dT(MASS, 2.0, -1.0, np.array([[0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 5.0]], dtype=float))
    bunch.apply_force(np.array([[F, 0, 0], [0, 0, 0]]), dt)
    E = math.hypot(MASS, 5.0)
    np.testing.assert_allclose(bunch.get_phase_space(), [[F * dt**2 / (2000 * MASS), F * dt / 1000, 0, 0, 0, 0],
                                                         [0, 0, 0, 0, 5.0 * dt / E, 5.0]], rtol=1e-14, atol=1e-15)
    assert bunch.t == dt
    bunch.drift(10.0)
    assert bunch.t == dt + 10.0 and bunch[1].Z == pytest.approx(5.0 * (dt + 10.0) / E, rel=1e-14)
    bunch.kick(np.array([[0, 0, 0], [NAN, 0, 0]]), 1.0)
    assert bunch.get_nlost() == 1 and bunch[1].t_lost == dt + 10.0
    assert bunch.get_phase_space().shape == (1, 6)
    every = bunch.get_phase_space("%X", "all")
    assert every.shape == (2, 1) and math.isnan(every[1, 0])
    for method in ("kick", "apply_force"):
        with pytest.raises(RuntimeError, match="force matrix"):
            getattr(bunch, method)(np.zeros((1, 3)), 1.0)
    assert bunch.t == dt + 10.0


def test_list_changes_and_copies():
    bunch = Zelvo.Bunch6dT(MASS, 4.0, -1.0, time_phase_space(4))
    bunch.t = 7.0
    assert bunch.get_t() == 7.0
    bunch.append(bunch)
    assert bunch.size() == 8
    bunch.append(full_layout(time_phase_space(2)))
    assert bunch.size() == 10
    with pytest.raises(RuntimeError, match="8-, 9-, 10-, or 11-column"):
        bunch.append(np.zeros((1, 6)))
    assert bunch.size() == 10
    bunch.kick(np.array([[NAN, 0, 0]] + [[0, 0, 0]] * 9), 0.0)
    moved = bunch.displaced(1.0, 2.0, 3.0)
    assert moved.size() == 9 and moved.t == 7.0
    np.testing.assert_allclose(moved.get_phase_space("%X %Y %Z"), bunch.get_phase_space("%X %Y %Z") + [1, 2, 3],
                               rtol=1e-14, atol=1e-14)
    assert bunch.displaced(0, 0, 0, 5).t == 12.0 and bunch.displaced(0, 0, 0, 0, 0, 0, 0).size() == 9
    before = bunch.get_phase_space()
    with pytest.raises(RuntimeError, match="requires a 6-column matrix"):
        bunch.set_phase_space(np.zeros((3, 5)))
    np.testing.assert_array_equal(bunch.get_phase_space(), before)
    bunch.set_polarization(0.1, 1)
    assert all(p.Sy == pytest.approx(1.0, abs=1e-15) for p in bunch if p.is_valid())
    with pytest.raises(ValueError, match="requires a 3-column matrix"):
        bunch.set_polarization(0.2, 1.0)  # a float: the matrix form, refused by the core
    assert {p.anomalous_magnetic_moment for p in bunch if p.is_valid()} == {0.1}
    raises(lambda: bunch.resize(-1), OverflowError, argument_error("Bunch6dT_resize", 2, "size_t"))
    bunch.resize(0)
    assert (bunch.size(), bunch.t) == (0, 7.0)
    assert (bunch.get_S_min(), bunch.get_S_max(), bunch.get_S_mean()) == (INF, -INF, 0.0)
    bunch.set_coasting(3.0)
    bunch.clear()
    assert (bunch.size(), bunch.t, bunch.coasting()) == (0, 0.0, 0.0)


def test_files_and_the_reference_particle(tmp_path, capfd):
    M6 = time_phase_space(5)
    bunch = Zelvo.Bunch6dT(full_layout(M6, [1, 2, 3, 4, 5], [0, 1, 2, 3, 4]))
    bunch.kick(np.array([[0, 0, 0], [NAN, 0, 0]] + [[0, 0, 0]] * 3), 0.0)
    bunch.set_coasting(9.0)
    path = str(tmp_path / "b.dat")
    assert bunch.save(path)
    again = Zelvo.Bunch6dT(path)
    everything = "%X %Px %Y %Py %Z %Pz %m %Q %N %id"
    assert (again.t, again.coasting(), again.size()) == (bunch.t, 9.0, 5)
    np.testing.assert_array_equal(again.get_phase_space(everything, "all"), bunch.get_phase_space(everything, "all"))
    assert again[1].t_lost == bunch[1].t_lost
    capfd.readouterr()
    assert Zelvo.Bunch6dT().load(str(tmp_path / "none")) is False
    assert "does not exist" in capfd.readouterr().err
    assert bunch.save_as_dst_file(str(tmp_path / "b.dst"), 0) is False and not (tmp_path / "b.dst").exists()
    a, b = str(tmp_path / "a.sdds"), str(tmp_path / "b.sdds")
    assert bunch.save_as_sdds_file(a) and bunch.save_as_sdds_file(b, None)
    assert open(a).read() == open(b).read()
    ref = Zelvo.ParticleT()
    assert bunch.get_reference_particle(ref) is True and ref.X == M6[0, 0]
    raises(lambda: bunch.get_info(None), TypeError,
           "invalid null reference " + argument_error("Bunch6dT_get_info", 2, "ParticleSelector const &") + EXTRA
           + overloads("Bunch6dT_get_info", "Bunch6dT::get_info(ParticleSelector const &) const",
                       "Bunch6dT::get_info() const"))


# ---------------------------------------------------------------- particles handed out

def test_indices_and_borrowed_particles():
    bunch = Zelvo.Bunch6dT(MASS, 3.0, -1.0, time_phase_space(3))
    for index in (3, -1):
        raises(lambda: bunch[index], IndexError, "error: index out of range")
    raises(lambda: bunch.get_particle(3), IndexError, "error: index out of range")
    raises(lambda: bunch[2**31], OverflowError, argument_error("Bunch6dT___getitem__", 2, "int"))
    items = list(bunch)
    assert len(items) == 3 and all(isinstance(p, Zelvo.ParticleT) and not p.thisown for p in items)
    items[1].X = 42.0
    assert bunch.get_particle(1).X == 42.0 and bunch[1].X == 42.0
    del items
    assert bunch.size() == 3
    last = bunch[2]
    del bunch
    gc.collect()
    assert last.X == time_phase_space(3)[2, 0]
    other = Zelvo.Bunch6dT(2)
    kept = other[1]
    other.resize(1)
    with pytest.raises(ReferenceError, match="particle 1 of this proxy is no longer in its bunch, which now holds 1"):
        kept.X
    raises(lambda: M.Bunch6dT_size(None), TypeError, argument_error("Bunch6dT_size", 1, "Bunch6dT const *"))
    raises(lambda: M.Bunch6dT_t_set(None, 1.0), TypeError, argument_error("Bunch6dT_t_set", 1, "Bunch6dT *"))
    assert M.delete_Bunch6dT(None) is None
