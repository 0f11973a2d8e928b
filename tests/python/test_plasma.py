"""The plasma from Python: its constructor and queries against SI formulas,
the three mesh forms and their refusals, the functions of a plasma taking an
electron cooler, the empty-cell record (cvar.Plasma_null_cell), the self
fields as elements of their own classes and the fluid time step."""

import math

import numpy as np
import pytest
from scipy import constants as sc

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text

ME = 0.51099895
PLASMA_FORMS = ["Plasma::Plasma(double,double,double,double,double,double,double)",
                "Plasma::Plasma(double,double,double,double,double,double)",
                "Plasma::Plasma(double,double,double,double,double)",
                "Plasma::Plasma(double,double,double,double)", "Plasma::Plasma(double,double,double)",
                "Plasma::Plasma(double,double)", "Plasma::Plasma(double)", "Plasma::Plasma()"]
MESH_FORMS = ["Plasma::set_plasma_mesh(size_t,size_t,size_t,double,double,double,double)",
              "Plasma::set_plasma_mesh(size_t,MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
              "Plasma::set_plasma_mesh(Mesh3d const &,Mesh3d const &,Mesh3d const &,Mesh3d const &)"]


def test_constructor_defaults_and_the_example_against_si_formulas():
    p = Zelvo.Plasma()
    assert (p.get_length(), p.get_rx(), p.get_ry(), p.get_area()) == (0, 0, 0, 0)
    assert (p.get_mass(), p.get_Q(), p.get_D_ele_r(), p.get_temperature()) == (ME, -1, 0, 0)
    np.testing.assert_array_equal(p.get_static_Bfield(), np.zeros((3, 1)))

    p = Zelvo.Plasma(1.5, 0.01, 0.02, 1e14, 0.1, 0.1, 0.001)
    assert (p.get_length(), p.get_rx(), p.get_ry()) == (1.5, 0.01, 0.02)
    assert p.get_area() == pytest.approx(math.pi * 0.01 * 0.02, rel=1e-15)
    assert p.get_density(0, 0, 750) == pytest.approx(1e14, rel=1e-14)
    np.testing.assert_allclose(p.get_velocity(0, 0, 750).ravel(), [0, 0, 0.1], atol=1e-15)
    J = -1e14 * sc.e * 0.1 * sc.c  # Q n e v, A/m^2
    np.testing.assert_allclose(p.get_current_density(0, 0, 750).ravel(), [0, 0, J], rtol=1e-9)
    assert p.get_temperature() == pytest.approx((2 * 0.1 + 0.001) / 3, rel=1e-14)
    assert p.get_D_ele_r() == pytest.approx(math.sqrt(0.1 / ME) / 1000, rel=1e-15)
    gamma = 1 / math.sqrt(1 - 0.01)
    debye = math.sqrt(sc.epsilon_0 * p.get_temperature() / (1e14 / gamma * sc.e))
    assert p.get_debye_length(0, 0, 750) == pytest.approx(debye, rel=1e-8)
    assert p.get_plasma_parameter(0, 0, 750) == pytest.approx(1e14 * debye ** 3, rel=1e-7)
    # Outside the box (x > rx, z < 0, z > L): an empty cell.
    for point in [(11, 0, 750), (0, 0, -1), (0, 0, 1501)]:
        assert p.get_density(*point) == 0
        np.testing.assert_array_equal(p.get_velocity(*point), np.zeros((3, 1)))
        assert p.get_debye_length(*point) == math.inf
        assert math.isnan(p.get_plasma_parameter(*point))
    # The spreads are fixed when the temperature is set.
    p.set_mass(2 * ME)
    assert p.get_temperature() == pytest.approx(2 * (0.2 + 0.001) / 3, rel=1e-14)
    assert p.get_D_ele_r() == pytest.approx(math.sqrt(0.1 / ME) / 1000, rel=1e-15)


@pytest.mark.parametrize("x, y, inside", [(5, 0, True), (10, 0, False), (0.01, 0, True), (0, 19.9, True),
                                          (0, 20, False), (math.nan, 0, False)])
def test_inside_the_ellipse_in_millimetres(x, y, inside):
    assert Zelvo.Plasma(1, 0.01, 0.02).is_point_inside_area(x, y) is inside


def test_constructor_and_mesh_argument_errors_carry_the_overload_text():
    with pytest.raises(TypeError) as error:
        _Zelvo.new_Plasma(1, 2, 3, 4, 5, 6, 7, 8)
    assert str(error.value) == ("new_Plasma expected at most 7 arguments, got 8\nAdditional information:\n"
                                + overload_text("new_Plasma", PLASMA_FORMS))
    p = Zelvo.Plasma()
    with pytest.raises(TypeError) as error:
        _Zelvo.Plasma_set_plasma_mesh(p, 1, 2)
    assert str(error.value) == overload_text("Plasma_set_plasma_mesh", MESH_FORMS)
    with pytest.raises(TypeError) as error:
        _Zelvo.Plasma_set_plasma_mesh(p, *range(9))
    assert str(error.value).startswith("Plasma_set_plasma_mesh expected at most 8 arguments, got 10\n"
                                       "Additional information:\n")
    with pytest.raises(TypeError, match="in method 'Plasma_get_density', argument 4 of type 'double'"):
        p.get_density(0, 0, "z")
    with pytest.raises(TypeError, match="in method 'Plasma_set_nsteps', argument 2 of type 'int'"):
        p.set_nsteps(2.0)
    with pytest.raises(OverflowError, match="in method 'Plasma_set_nsteps', argument 2 of type 'int'"):
        p.set_nsteps(2 ** 31)


def test_three_mesh_forms_and_their_refusals(capfd):
    p = Zelvo.Plasma(1, 0.01, 0.01)
    forms = [
        ((2, 3, 4, 1e14, 0, 0, 0.5), (2, 3, 4), lambda n: np.all(n == 1e14)),
        ((5, np.full((2, 3), 2e14), np.zeros((2, 3)), np.zeros((2, 3)), np.full((2, 3), 0.1)), (2, 3, 5),
         lambda n: np.all(n == 2e14)),
        ((np.arange(120.0).reshape(4, 5, 6) * 1e12,) + (np.zeros((4, 5, 6)),) * 3, (4, 5, 6),
         lambda n: np.array_equal(n, np.arange(120.0).reshape(4, 5, 6) * 1e12)),
    ]
    for arguments, shape, check in forms:
        assert p.set_plasma_mesh(*arguments) is None
        n = p.get_density_mesh()
        assert n.shape == shape and check(n)
    capfd.readouterr()
    with pytest.raises(ValueError, match=r"^Plasma::set_nsteps\(\) needs a number of slices >= 0, not -1$"):
        p.set_nsteps(-1)  # also a line of its own, so that the next is not taken for a repeat
    assert "error: Plasma::set_nsteps() needs a number of slices >= 0, not -1\n" in capfd.readouterr().err
    refusals = [
        ((5, np.ones((2, 3)), np.zeros((3, 2)), np.zeros((2, 3)), np.zeros((2, 3))),
         "error: the input matrices for Plasma::set_plasma_mesh() must have equal size\n"),
        ((np.ones((4, 4, 4)), np.zeros((4, 4, 5)), np.zeros((4, 4, 4)), np.zeros((4, 4, 4))),
         "error: the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n"),
        ((2, 2, 2, 1e14, 0, 0, 1.0),
         "error: the velocities given to Plasma::set_plasma_mesh() must be numbers below the speed of light "
         "(|V| < 1)\n"),
    ]
    for arguments, line in refusals:
        with pytest.raises(ValueError) as error:
            p.set_plasma_mesh(*arguments)
        assert str(error.value) == line[len("error: "):-1]
        assert line in capfd.readouterr().err
        assert p.get_density_mesh().shape == (4, 5, 6)
    p.set_nsteps(10)
    n = p.get_density_mesh()
    assert n.shape == (4, 5, 10)
    assert all(np.array_equal(n[:, :, k], n[:, :, 0]) for k in range(10))


def test_plasma_functions_take_a_cooler():
    c = Zelvo.ElectronCooler(2, 0.01, 0.01, 1e14, 0.1)
    assert Zelvo.Plasma.get_length(c) == 2.0
    assert _Zelvo.Plasma_get_length(c) == 2.0
    assert Zelvo.Plasma.get_density(c, 0, 0, 1000) == pytest.approx(1e14, rel=1e-14)
    Zelvo.Plasma.set_nsteps(c, 9)  # re-slices the plasma only
    assert c.get_density_mesh().shape == (4, 4, 9) and c.get_nsteps() == 1
    c.set_nsteps(5)  # the element's count, and the plasma
    assert c.get_density_mesh().shape == (4, 4, 5) and c.get_nsteps() == 5


def test_the_empty_cell_record(capfd):
    assert "Plasma_null_cell" in str(Zelvo.cvar)
    cell = Zelvo.cvar.Plasma_null_cell
    assert (cell.density, cell.Px, cell.Py, cell.Pz) == (0, 0, 0, 0)
    try:
        Zelvo.cvar.Plasma_null_cell = Zelvo.Plasma_Cell(3e13, 0, 0, 0.01)
        assert (Zelvo.cvar.Plasma_null_cell.density, _Zelvo.Plasma_null_cell_get().Pz) == (3e13, 0.01)
        Zelvo.cvar.Plasma_null_cell = Zelvo.cvar.Plasma_null_cell  # the cell onto itself: unchanged
        _Zelvo.Plasma_null_cell_set(_Zelvo.Plasma_null_cell_get())
        assert Zelvo.cvar.Plasma_null_cell.density == 3e13
        refusals = [(None, "invalid null reference in variable 'Plasma::null_cell' of type 'Plasma::Cell'"),
                    (1.0, "in variable 'Plasma::null_cell' of type 'Plasma::Cell'"),
                    (Zelvo.Plasma(), "in variable 'Plasma::null_cell' of type 'Plasma::Cell'")]
        for value, text in refusals:
            for assign in (lambda v: setattr(Zelvo.cvar, "Plasma_null_cell", v), _Zelvo.Plasma_null_cell_set):
                with pytest.raises(TypeError) as error:
                    assign(value)
                assert str(error.value) == text
        assert Zelvo.cvar.Plasma_null_cell.density == 3e13
        # The plasma's bounded state beyond its box: the record as it is now.
        p = Zelvo.Plasma(0.01, 0.002, 0.002, 1e14)
        p.set_plasma_mesh(6, 6, 6, 1e14, 0, 0.2, 0)  # drifting out through +y
        p.apply_momentum_through_dt(*[np.zeros((6, 6, 6))] * 3, 20.0)
        assert p.get_density_mesh()[2, 0, 2] == pytest.approx(3e13, rel=1e-12)  # sampled beyond the face
    finally:
        Zelvo.cvar.Plasma_null_cell = Zelvo.Plasma_Cell()
    assert Zelvo.Plasma_Cell(1e14, 0, 0, 0).get_debye_length(ME, 0.01) == pytest.approx(
        math.sqrt(sc.epsilon_0 * 0.01 / (1e14 * sc.e)), rel=1e-8)


def test_self_fields_are_field_maps_of_their_own_classes():
    # A long uniform electron cylinder moving with beta: E_r = rho r/(2 eps0)
    # inside, and B = v x E/c^2 for uniformly moving charges.
    beta, n, a = 0.3, 1e15, 1.0
    N = 25
    p = Zelvo.Plasma(0.02, 2 * a / 1000, 2 * a / 1000)
    x = np.linspace(-2 * a, 2 * a, N)
    inside = (x[:, None] ** 2 + x[None, :] ** 2 < a * a)[:, :, None] * np.ones((1, 1, 61))
    p.set_plasma_mesh(inside * n, np.zeros(inside.shape), np.zeros(inside.shape), np.full(inside.shape, beta))
    before = p.get_density_mesh()
    electric, magnetic = p.get_self_fields()
    assert type(electric) is Zelvo.Static_Electric_FieldMap and type(magnetic) is Zelvo.Static_Magnetic_FieldMap
    assert isinstance(electric, Zelvo.Element)
    np.testing.assert_array_equal(p.get_density_mesh(), before)
    E = electric.get_field(0.5, 0, 10, 0)[0].ravel()
    B = magnetic.get_field(0.5, 0, 10, 0)[1].ravel()
    Er = -sc.e * n * 0.5e-3 / (2 * sc.epsilon_0) * (1 - a * a / (2 * 10 * 10))
    assert E[0] == pytest.approx(Er, rel=0.02)
    assert B[1] == pytest.approx(beta / sc.c * E[0], rel=1e-6)
    assert electric.get_x0() == pytest.approx(-0.002) and electric.get_length() == pytest.approx(0.02)


def test_time_step_from_three_kick_arrays_and_its_refusals():
    p = Zelvo.Plasma(0.01, 0.002, 0.002, 1e14)
    p.set_plasma_mesh(5, 5, 5, 1e14, 0, 0, 0)
    zero = np.zeros((5, 5, 5))
    for _ in range(20):
        p.apply_momentum_through_dt(zero, zero, zero, 5.0)  # at rest: stays put
    np.testing.assert_allclose(p.get_density_mesh(), 1e14, rtol=1e-12)
    bad = zero.copy()
    bad[1, 2, 3] = math.nan
    with pytest.raises(RuntimeError, match=r"^Nan in Electron Coooling computation \(mesh\) @ S = 7.5 mm$"):
        p.apply_momentum_through_dt(zero, bad, zero, 5.0)
    with pytest.raises(RuntimeError, match="needs one kick per node"):
        p.apply_momentum_through_dt(np.zeros((5, 5, 4)), np.zeros((5, 5, 4)), np.zeros((5, 5, 4)), 5.0)
    with pytest.raises(TypeError, match="argument 2 of type 'TMesh3d< StaticVector< 3 > > const &'"):
        _Zelvo.Plasma_apply_momentum_through_dt(p, 1.0, 1.0)
    with pytest.raises(TypeError) as error:
        _Zelvo.Plasma_apply_momentum_through_dS(p, None, 1.0)
    assert str(error.value) == ("invalid null reference in method 'Plasma_apply_momentum_through_dS', argument 2 "
                                "of type 'TMesh3d< StaticVector< 3 > > const &'")
    p.project()
    p.advect(0.0)
    np.testing.assert_allclose(p.get_density_mesh(), 1e14, rtol=1e-12)



class _Meddling:
    """A number whose conversion, in the middle of a call on a plasma (as the
    1 x 1 density matrix of set_plasma_mesh), tries to change that plasma's
    cells through another call."""

    def __init__(self, change):
        self.change, self.refusals = change, []

    def __float__(self):
        try:
            self.change()
        except RuntimeError as error:
            self.refusals.append(str(error))
        return 1e14


def _plasma():
    return Zelvo.Plasma(0.01, 0.002, 0.002, 1e14)


def _cooler():
    return Zelvo.ElectronCooler(0.01, 0.002, 0.002, 1e14, 0.1)


# (the object, the call that holds it while the number is converted, the
# change tried meanwhile, the start of the refusal).  A cooler is held and
# changed both as a Plasma and as an ElectronCooler (two addresses).
_CHANGES = {
    "re-slice a plasma": (_plasma, "set_plasma_mesh", lambda p: p.set_nsteps(9),
                          "in method 'Plasma_set_nsteps': the Plasma is in use by a running call and cannot be "
                          "resized or replaced now"),
    "step a plasma": (_plasma, "set_plasma_mesh", lambda p: p.apply_momentum_through_dt(*[np.zeros((4, 4, 4))] * 3, 1.0),
                      "in method 'Plasma_apply_momentum_through_dt': the Plasma is in use"),
    "electron mesh of a cooler held as a plasma": (
        _cooler, "set_plasma_mesh", lambda c: c.set_electron_mesh(8, 8, 8, 1e14, 0, 0, 0.1),
        "in method 'ElectronCooler_set_electron_mesh': the ElectronCooler is in use"),
    "projection of a cooler held as a cooler": (_cooler, "set_electron_mesh", lambda c: c.project(),
                                                "in method 'Plasma_project': the Plasma is in use"),
    "transport of a cooler held as a cooler": (_cooler, "set_electron_mesh", lambda c: c.advect(1.0),
                                               "in method 'Plasma_advect': the Plasma is in use"),
}


@pytest.mark.parametrize("case", sorted(_CHANGES))
def test_cells_are_not_changed_under_a_running_call(case):
    make, holder, change, text = _CHANGES[case]
    target = make()
    meddling = _Meddling(lambda: change(target))
    getattr(target, holder)(5, meddling, 0.0, 0.0, 0.0)
    assert len(meddling.refusals) == 1 and meddling.refusals[0].startswith(text), meddling.refusals
    np.testing.assert_array_equal(target.get_density_mesh(), np.full((1, 1, 5), 1e14))  # the holder's mesh alone
    target.set_plasma_mesh(4, 4, 4, 1e14, 0, 0, 0.1)
    change(target)  # with no call running: accepted
