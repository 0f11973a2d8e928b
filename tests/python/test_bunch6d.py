"""Bunch6d from a script: building it from arrays, records and files, moving
it, reading its phase space and statistics, writing it, and the particles it
hands out, which stay safe when the bunch changes or goes away."""

import gc
import math

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
NAN, INF = math.nan, math.inf
MASS = Zelvo.electronmass  # MeV/c^2
EXTRA = "\nAdditional information:\n"

NEW_BUNCH6D = (
    "Wrong number or type of arguments for overloaded function 'new_Bunch6d'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    Bunch6d::Bunch6d(size_t)\n"
    "    Bunch6d::Bunch6d()\n"
    "    Bunch6d::Bunch6d(double,double,double,MatrixNd const &)\n"
    "    Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t,double)\n"
    "    Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t)\n"
    "    Bunch6d::Bunch6d(MatrixNd const &,double)\n"
    "    Bunch6d::Bunch6d(MatrixNd const &)\n"
    "    Bunch6d::Bunch6d(Bunch6dT_Generator const &,size_t)\n"
    "    Bunch6d::Bunch6d(std::string const &)")


def argument_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "\n".join("    %s" % p for p in prototypes))


def phase_space(n, seed=3, P=100.0):
    """n rows of x (mm), xp (mrad), y (mm), yp (mrad), t (mm/c), Pc (MeV/c)."""
    rng = np.random.default_rng(seed)
    M6 = rng.normal(size=(n, 6)) * [1.0, 2.0, 0.5, 1.5, 3.0, 0.5]
    M6[:, 5] += P
    return M6


def full_layout(M6, mass=MASS, Q=-1.0, N=None, ids=None):
    columns = [M6, np.full((len(M6), 1), mass), np.full((len(M6), 1), Q)]
    if N is not None:
        columns.append(np.asarray(N, dtype=float).reshape(-1, 1))
    if ids is not None:
        columns.append(np.asarray(ids, dtype=float).reshape(-1, 1))
    return np.hstack(columns)


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


# ---------------------------------------------------------------- a script, end to end

def test_a_bunch_from_an_array_drifts_is_kicked_and_comes_back_from_its_file(tmp_path):
    n, population, L = 400, 1e10, 2.5  # particles, real particles, drift length (m)
    M6 = phase_space(n)
    bunch = Zelvo.Bunch6d(MASS, population, -1.0, M6)
    assert (len(bunch), bunch.size(), bunch.S, bunch.coasting()) == (n, n, 0.0, 0.0)

    # Field-free drift: x += x' L, y += y' L (mrad times m is mm), and the
    # flight time grows by the path over the speed,
    # 1000 L sqrt(1 + x'^2 + y'^2) / beta (slopes in rad).
    bunch.drift(L)
    x, xp, y, yp, t, P = M6.T
    beta = P / np.hypot(MASS, P)
    expected = np.column_stack([x + xp * L, xp, y + yp * L, yp,
                                t + 1000 * L * np.sqrt(1 + (xp / 1e3) ** 2 + (yp / 1e3) ** 2) / beta, P])
    np.testing.assert_allclose(bunch.get_phase_space(), expected, rtol=1e-13, atol=1e-12)
    assert bunch.S == L and bunch.get_S() == L

    # A kick without force changes nothing; a NaN in the first column loses
    # its particle at the bunch's S, and it leaves the exported rows.
    F = np.zeros((n, 3))
    F[7, 0] = NAN
    bunch.kick(F, 0.1)
    assert bunch.get_nlost() == 1 and bunch.get_ngood() == n - 1 and bunch[7].S_lost == L
    alive = np.ones(n, dtype=bool)
    alive[7] = False
    np.testing.assert_allclose(bunch.get_phase_space(), expected[alive], rtol=1e-13, atol=1e-12)
    every = bunch.get_phase_space("%x %Pc", "all")
    assert every.shape == (n, 2) and np.isnan(every[7]).all()

    # Statistics against NumPy over the alive particles: means, rms sizes with
    # Bessel's factor, and the normalised emittance betagamma sqrt(det cov)
    # with betagamma of the reference particle (record 0, id 0).
    info = bunch.get_info()
    e = expected[alive]
    betagamma = e[0, 5] / MASS
    assert info.S == L
    np.testing.assert_allclose([info.mean_x, info.mean_y, info.mean_t], e[:, [0, 2, 4]].mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose([info.sigma_x, info.sigma_y], e[:, [0, 2]].std(axis=0, ddof=1), rtol=1e-12)
    for (i, j), emittance in [((0, 1), info.emitt_x), ((2, 3), info.emitt_y)]:
        assert emittance == pytest.approx(betagamma * math.sqrt(np.linalg.det(np.cov(e[:, i], e[:, j]))),
                                          rel=1e-10)
    assert info.transmission == pytest.approx(population / n * (n - 1), rel=1e-14)
    assert bunch.get_total_charge() == pytest.approx(-population / n * (n - 1), rel=1e-14)

    # The bunch file keeps S, the coasting length and every record, lost ones
    # included, bit for bit.
    bunch.set_coasting(12.5)
    path = str(tmp_path / "bunch.dat")
    assert bunch.save(path) is True
    again = Zelvo.Bunch6d()
    assert again.load(path) is True
    everything = "%x %xp %y %yp %t %Pc %m %Q %N %id"
    assert (again.S, again.coasting(), again.size()) == (L, 12.5, n)
    np.testing.assert_array_equal(again.get_phase_space(everything, "all"), bunch.get_phase_space(everything, "all"))
    assert again[7].S_lost == L and math.isnan(again[8].S_lost)
    from_file = Zelvo.Bunch6d(path)
    np.testing.assert_array_equal(from_file.get_phase_space(), bunch.get_phase_space())


def test_kick_and_apply_force_of_a_transverse_force_on_axis():
    # On axis the transverse force F (MeV/m) acts for the flight time
    # 1000 L / beta (mm/c): Px = F L / beta; apply_force also moves the
    # particle by a t^2/2 with a = F / (1000 E) (1/mm) and advances S by the
    # length, given in mm.
    P, F, L = 50.0, 3.0, 0.2
    E = math.hypot(MASS, P)
    beta = P / E
    M6 = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]] * 2)
    force = np.array([[F, 0.0, 0.0], [0.0, -F, 0.0]])
    for method, length in (("kick", L), ("apply_force", 1000 * L)):
        bunch = Zelvo.Bunch6d(MASS, 2.0, -1.0, M6)
        getattr(bunch, method)(force, length)
        Pt = F * L / beta
        tau = 1000 * L / beta
        shift = 0.5 * tau**2 * F / (1000 * E) if method == "apply_force" else 0.0
        np.testing.assert_allclose(bunch.get_phase_space("%x %xp %y %yp %Pc"),
                                   [[shift, 1000 * Pt / P, 0, 0, math.hypot(P, Pt)],
                                    [0, 0, -shift, -1000 * Pt / P, math.hypot(P, Pt)]], rtol=1e-13, atol=1e-15)
        assert bunch.S == pytest.approx(L if method == "apply_force" else 0.0, rel=1e-15)


@pytest.mark.parametrize("method", ["kick", "apply_force"])
@pytest.mark.parametrize("shape", [(5, 3), (6, 2), (0, 0), (1, 3)])
def test_a_force_matrix_of_the_wrong_shape_raises_and_changes_nothing(method, shape):
    bunch = Zelvo.Bunch6d(MASS, 6.0, -1.0, phase_space(6))
    before = bunch.get_phase_space("%x %xp %y %yp %t %Pc", "all")
    with pytest.raises(RuntimeError, match="requires a 3-column force matrix with one row per particle"):
        getattr(bunch, method)(np.ones(shape), 1.0)
    np.testing.assert_array_equal(bunch.get_phase_space("%x %xp %y %yp %t %Pc", "all"), before)
    assert bunch.S == 0.0 and bunch.get_nlost() == 0


# ---------------------------------------------------------------- construction

def test_constructor_forms():
    M6 = phase_space(4)
    empty = Zelvo.Bunch6d()
    assert (empty.size(), empty.S, empty.coasting(), empty.get_phase_space().shape) == (0, 0.0, 0.0, (0, 0))

    three = Zelvo.Bunch6d(3)
    assert three.size() == 3 and three.get_nlost() == 0
    for p in three:
        assert math.isnan(p.S_lost) and p.lifetime == INF and p.get_id() == 0 and (p.Sx, p.Sy, p.Sz) == (0, 0, 0)

    # The full layout: N defaults to 1 and the id to the row; a tenth column
    # is the id; a 6-column matrix is refused by the core with ValueError, as
    # is a number (a 1 x 1 matrix).
    eight = Zelvo.Bunch6d(full_layout(M6))
    assert [p.N for p in eight] == [1.0] * 4 and [p.get_id() for p in eight] == [0, 1, 2, 3]
    np.testing.assert_array_equal(eight.get_phase_space(), M6)
    ten = Zelvo.Bunch6d(full_layout(M6, N=[2, 3, 4, 5], ids=[10, 11, 12, 13]), 1500.0)
    assert [p.N for p in ten] == [2, 3, 4, 5] and [p.get_id() for p in ten] == [10, 11, 12, 13]
    assert ten.S == 1500.0 and ten.get_S() == 1500.0
    for refused in (M6, 2.5):
        with pytest.raises(ValueError, match=r"^Bunch6d\(\) requires an 8-\. 9- or 10-column matrix as an input$"):
            Zelvo.Bunch6d(refused)
    assert Zelvo.Bunch6d(full_layout(M6)[0]).size() == 1  # a 1-D array is one row

    weighted = Zelvo.Bunch6d(MASS, 1e10, -1.0, phase_space(1000))
    assert {p.N for p in weighted} == {1e7} and {p.Q for p in weighted} == {-1.0}
    with_ids = Zelvo.Bunch6d(MASS, 4.0, 1.0, np.hstack([M6, [[7], [8], [9], [10]]]))
    assert [p.get_id() for p in with_ids] == [7, 8, 9, 10]


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((-1,), TypeError, argument_error("new_Bunch6d", 1, "std::string const &") + EXTRA + NEW_BUNCH6D),
        ((None,), TypeError,
         "invalid null reference " + argument_error("new_Bunch6d", 1, "std::string const &") + EXTRA + NEW_BUNCH6D),
        ((1, 2, 3), TypeError, NEW_BUNCH6D),
        ((1, 2, 3, 4, 5), TypeError, NEW_BUNCH6D),
        ((np.zeros((2, 8)), "0"), TypeError, argument_error("new_Bunch6d", 2, "double") + EXTRA + NEW_BUNCH6D),
        (("1", 2, 3, np.zeros((1, 6))), TypeError, argument_error("new_Bunch6d", 1, "double") + EXTRA + NEW_BUNCH6D),
        ((1, 2, 3, 4, None, 10), TypeError,
         "invalid null reference " + argument_error("new_Bunch6d", 5, "Bunch6d_twiss") + EXTRA + NEW_BUNCH6D),
        ((1, 2, 3, 4, "not a record", 10), TypeError,
         argument_error("new_Bunch6d", 5, "Bunch6d_twiss") + EXTRA + NEW_BUNCH6D),
        ((1, 2, 3, 4, "bunch6dt twiss", 10), TypeError,
         argument_error("new_Bunch6d", 5, "Bunch6d_twiss") + EXTRA + NEW_BUNCH6D),
        ((1, 2, 3, 4, "twiss", -1), OverflowError, argument_error("new_Bunch6d", 6, "size_t")),
        ((1, 2, 3, 4, "twiss", 10, "0"), TypeError,
         argument_error("new_Bunch6d", 7, "double") + EXTRA + NEW_BUNCH6D),
        (("generator", -1), TypeError, argument_error("new_Bunch6d", 1, "MatrixNd const &")),
        ((1, 2, 3, 4, 5, 6, 7, 8), TypeError,
         "new_Bunch6d expected at most 7 arguments, got 8" + EXTRA + NEW_BUNCH6D),
    ],
)
def test_constructor_dispatch_errors(args, error, text):
    stand_ins = {"twiss": Zelvo.Bunch6d_twiss(), "bunch6dt twiss": Zelvo.Bunch6dT_twiss(),
                 "generator": Zelvo.Bunch6dT_Generator()}
    args = tuple(stand_ins.get(a, a) if isinstance(a, str) and a in stand_ins else a for a in args)
    with pytest.raises(error) as caught:
        M.new_Bunch6d(*args)
    assert type(caught.value) is error
    assert str(caught.value).startswith(text)


def test_a_bunch_is_not_a_file_name_and_a_wrong_matrix_is_refused_with_the_core_text():
    with pytest.raises(TypeError) as caught:
        Zelvo.Bunch6d(Zelvo.Bunch6d(2))
    assert str(caught.value) == argument_error("new_Bunch6d", 1, "std::string const &") + EXTRA + NEW_BUNCH6D
    with pytest.raises(RuntimeError) as caught:
        Zelvo.Bunch6d(MASS, 1.0, -1.0, np.zeros((3, 5)))
    assert str(caught.value) == "Bunch6d() requires a 6- or 7-column matrix for its initialization"


def test_twiss_forms_reach_the_requested_emittances_and_the_default_cut_off_is_zero():
    twiss = Zelvo.Bunch6d_twiss()
    twiss.emitt_x, twiss.beta_x, twiss.alpha_x = 2.0, 10.0, -1.5
    twiss.emitt_y, twiss.beta_y, twiss.alpha_y = 0.5, 4.0, 0.5
    twiss.sigma_t, twiss.sigma_pt = 1.0, 2.0
    P, n = 200.0, 5000
    Zelvo.rng_set_seed(11)
    six = Zelvo.Bunch6d(MASS, 1e9, -1.0, P, twiss, n)
    Zelvo.rng_set_seed(11)
    seven = Zelvo.Bunch6d(MASS, 1e9, -1.0, P, twiss, n, 0.0)
    np.testing.assert_array_equal(six.get_phase_space(), seven.get_phase_space())
    # Each transverse plane is rescaled to its exact normalised emittance;
    # alpha and beta agree within the sampling error of n particles (a few
    # 1/sqrt(n)).
    info = six.get_info()
    assert (info.emitt_x, info.emitt_y) == (pytest.approx(2.0, rel=1e-9), pytest.approx(0.5, rel=1e-9))
    assert info.beta_x == pytest.approx(10.0, rel=0.05) and info.beta_y == pytest.approx(4.0, rel=0.05)
    assert info.alpha_x == pytest.approx(-1.5, abs=0.1) and info.alpha_y == pytest.approx(0.5, abs=0.05)
    assert six[0].Pc == pytest.approx(P, rel=1e-15) and six.get_population() == pytest.approx(1e9, rel=1e-14)
    # The quasi-random builder: the same emittances, and equal calls give
    # equal bunches.
    qr = Zelvo.Bunch6d_QR(MASS, 1e9, -1.0, P, twiss, 2000)
    assert qr.get_info().emitt_x == pytest.approx(2.0, rel=1e-9)
    np.testing.assert_array_equal(Zelvo.Bunch6d_QR(MASS, 1e9, -1.0, P, twiss, 2000, 0.0).get_phase_space(),
                                  qr.get_phase_space())
    assert Zelvo.Bunch6d(MASS, 1e9, -1.0, P, twiss, 0).size() == 0
    with pytest.raises(TypeError) as caught:
        Zelvo.Bunch6d_QR(MASS, 1e9, -1.0, P, None, 10)
    assert str(caught.value) == ("invalid null reference " + argument_error("Bunch6d_QR", 5, "Bunch6d_twiss") + EXTRA
                                 + overloads("Bunch6d_QR", "Bunch6d_QR(double,double,double,double,Bunch6d_twiss,"
                                             "size_t,double)",
                                             "Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t)"))


# ---------------------------------------------------------------- changes and queries

def test_list_changes():
    bunch = Zelvo.Bunch6d(MASS, 10.0, -1.0, phase_space(10))
    bunch.set_S(3.0)
    other = Zelvo.Bunch6d(MASS, 5.0, -1.0, phase_space(5, seed=9))
    other.kick(np.array([[NAN, 0, 0], [0, 0, 0], [NAN, 0, 0], [0, 0, 0], [0, 0, 0]]), 0.0)
    bunch.append(other)
    assert (bunch.size(), bunch.get_nlost(), bunch.S) == (15, 2, 3.0)
    bunch.append(bunch)
    assert (bunch.size(), bunch.get_nlost()) == (30, 4)
    bunch.append(full_layout(phase_space(2)))
    assert bunch.size() == 32
    with pytest.raises(ValueError, match="requires an 8-. 9- or 10-column matrix"):
        bunch.append(phase_space(2))  # too few columns: refused, nothing added
    assert bunch.size() == 32
    bunch.resize(0)
    assert (bunch.size(), bunch.S) == (0, 3.0)
    bunch.resize(5)
    assert bunch.size() == 5 and all(p.Pc == 0 for p in bunch)
    bunch.set_coasting(7.0)
    bunch.clear()
    assert (bunch.size(), bunch.S, bunch.coasting()) == (0, 0.0, 0.0)


def test_set_phase_space_layouts():
    bunch = Zelvo.Bunch6d(2)
    M6 = phase_space(3)
    bunch.set_phase_space(M6)
    np.testing.assert_array_equal(bunch.get_phase_space(), M6)
    assert [p.get_id() for p in bunch] == [0, 1, 2]
    full = np.hstack([full_layout(M6, N=[1, 2, 3]), [[NAN], [0.5], [NAN]], [[4], [5], [6]]])
    bunch.set_phase_space(full)
    assert [p.N for p in bunch] == [1, 2, 3] and [p.get_id() for p in bunch] == [4, 5, 6]
    assert bunch.get_nlost() == 1 and bunch[1].S_lost == 0.5
    before = bunch.get_phase_space("%x %xp %y %yp %t %Pc %N %lost %id", "all")
    for refused in (np.zeros((4, 5)), np.zeros((0, 0))):
        with pytest.raises(ValueError, match=r"^Bunch6d::set_phase_space\(\) requires a 6-, 8-, 9-, or 10-column "
                                             r"matrix as an input$"):
            bunch.set_phase_space(refused)
    np.testing.assert_array_equal(bunch.get_phase_space("%x %xp %y %yp %t %Pc %N %lost %id", "all"), before)


def test_displaced_copies_keep_only_the_alive_particles():
    bunch = Zelvo.Bunch6d(MASS, 4.0, -1.0, phase_space(4))
    bunch.set_S(2.0)
    bunch.set_coasting(3.0)
    bunch.kick(np.array([[0, 0, 0], [NAN, 0, 0], [0, 0, 0], [0, 0, 0]]), 0.0)
    moved = bunch.displaced(1.0, -2.0, 0.0)
    assert moved.thisown and (moved.size(), moved.S, moved.coasting()) == (3, 2.0, 3.0)
    np.testing.assert_allclose(moved.get_phase_space("%x %y"), bunch.get_phase_space("%x %y") + [1.0, -2.0],
                               rtol=1e-14, atol=1e-14)
    assert bunch.size() == 4
    # A time shift alone flies every particle on for dt_mm: t grows by dt.
    later = bunch.displaced(0, 0, 0, 5.0)
    np.testing.assert_allclose(later.get_phase_space("%t"), bunch.get_phase_space("%t") + 5.0, rtol=1e-14)
    assert bunch.displaced(0, 0, 0, 0, 0, 0, 0).size() == 3
    with pytest.raises(TypeError) as caught:
        bunch.displaced(0, 0, "0")
    assert str(caught.value).startswith(argument_error("Bunch6d_displaced", 4, "double") + EXTRA)


def test_polarization_forms(capfd):
    bunch = Zelvo.Bunch6d(MASS, 3.0, -1.0, phase_space(3))
    bunch.set_polarization(0.001, 1)  # an int P: the form (a, P) along +y
    assert all((p.Sx, p.Sy, p.Sz) == pytest.approx((0, 1, 0), abs=1e-15) for p in bunch)
    assert {p.anomalous_magnetic_moment for p in bunch} == {0.001}
    capfd.readouterr()
    with pytest.raises(ValueError, match="requires a 3-column matrix"):
        bunch.set_polarization(0.002, 1.0)  # a float is a 1 x 1 matrix: refused, nothing changes
    assert capfd.readouterr().err != ""
    assert {p.anomalous_magnetic_moment for p in bunch} == {0.001}
    bunch.set_polarization(0.003, np.array([[0.0, 0.0, 2.0]]))
    assert all((p.Sx, p.Sy, p.Sz) == (0, 0, 1) for p in bunch)
    bunch.set_polarization(NAN, 0.5, 0, 0, 1)
    assert all(math.isnan(p.anomalous_magnetic_moment) and p.Sz == 1 for p in bunch)


def test_queries_of_a_small_bunch():
    M6 = phase_space(5)
    bunch = Zelvo.Bunch6d(MASS, 10.0, 2.0, M6)
    ref = Zelvo.Particle()
    assert bunch.get_reference_particle(ref) is True and ref.x == M6[0, 0]
    average = bunch.get_average_particle()
    assert average.thisown and average.x == pytest.approx(M6[:, 0].mean(), rel=1e-14)
    assert (bunch.get_t_min(), bunch.get_t_max()) == (M6[:, 4].min(), M6[:, 4].max())
    assert bunch.get_t_mean() == pytest.approx(M6[:, 4].mean(), rel=1e-14)
    assert bunch.get_population() == 10.0 and bunch.get_total_charge() == 20.0
    assert bunch.get_bunch_temperature().shape == (3, 1)
    assert Zelvo.Bunch6d().get_bunch_temperature().tolist() == [[0.0], [0.0], [0.0]]
    np.testing.assert_array_equal(bunch.get_phase_space(), bunch.get_phase_space("%x %xp %y %yp %t %Pc", "good"))
    bunch.kick(np.array([[NAN, 0, 0]] + [[0, 0, 0]] * 4), 0.0)
    assert bunch.get_reference_particle(ref) is False
    assert ref.x == pytest.approx(M6[1:, 0].mean(), rel=1e-14)
    assert bunch.get_info().thisown
    raises(lambda: bunch.get_info(None), TypeError,
           "invalid null reference " + argument_error("Bunch6d_get_info", 2, "ParticleSelector const &") + EXTRA
           + overloads("Bunch6d_get_info", "Bunch6d::get_info(ParticleSelector const &) const",
                       "Bunch6d::get_info() const"))
    raises(lambda: bunch.get_reference_particle(None), TypeError,
           "invalid null reference " + argument_error("Bunch6d_get_reference_particle", 2, "Particle &"))


def test_particle_files(tmp_path, capfd):
    bunch = Zelvo.Bunch6d(MASS, 3.0, -1.0, phase_space(3))
    missing = str(tmp_path / "missing.dat")
    capfd.readouterr()
    assert Zelvo.Bunch6d().load(missing) is False
    assert "file '%s' does not exist" % missing in capfd.readouterr().err
    for kind in (Zelvo.Bunch6d, Zelvo.Bunch6dT):
        with pytest.raises(OSError, match="^file '%s' does not exist$" % missing):
            kind(missing)
    dst = tmp_path / "b.dst"
    assert bunch.save_as_dst_file(str(dst), 0.0) is False and not dst.exists()
    assert bunch.save_as_dst_file(str(dst), 750.0) is True and dst.stat().st_size > 0
    first, second = str(tmp_path / "a.sdds"), str(tmp_path / "b.sdds")
    assert bunch.save_as_sdds_file(first) is True and bunch.save_as_sdds_file(second, None) is True
    assert open(first).read() == open(second).read()
    assert bunch.save_as_sdds_file(str(tmp_path / "no" / "dir.sdds")) is False
    raises(lambda: bunch.load(None), TypeError, argument_error("Bunch6d_load", 2, "char const *"))


def test_sdds_file_is_read_back_by_an_independent_reader(tmp_path):
    import sdds  # the official SDDS library, which scripts/setup.sh installs: never skipped
    M6 = phase_space(50)
    bunch = Zelvo.Bunch6d(MASS, 1e9, -1.0, M6)
    bunch.set_S(4.0)
    bunch.kick(np.vstack([[[NAN, 0, 0]], np.zeros((49, 3))]), 0.0)
    path = str(tmp_path / "bunch.sdds")
    assert bunch.save_as_sdds_file(path, 'bunch at the end of the first module') is True
    data = sdds.SDDS(0)
    data.load(path)
    assert data.description[0] == 'bunch at the end of the first module'
    assert data.columnName == ["x", "xp", "y", "yp", "z", "E", "t", "px", "py", "pz", "p", "ID"]
    assert [definition[1] for definition in data.columnDefinition] == \
        ["mm", "mrad", "mm", "mrad", "mm", "MeV", "s", "MeV/c", "MeV/c", "MeV/c", "MeV/c", ""]
    columns = {name: np.array(data.columnData[k][0]) for k, name in enumerate(data.columnName)}
    x, xp, y, yp, t, P = M6[1:].T
    d = np.sqrt(xp**2 + yp**2 + 1e6)
    expected = {"x": x, "xp": xp, "y": y, "yp": yp, "z": np.full(49, 4000.0), "E": np.hypot(MASS, P),
                "t": t / 1e3 / Zelvo.clight, "px": P * xp / d, "py": P * yp / d, "pz": 1000 * P / d, "p": P}
    for name, values in expected.items():
        # The file holds ten significant digits.
        np.testing.assert_allclose(columns[name], values, rtol=2e-9, atol=1e-300, err_msg=name)
    parameters = dict(zip(data.parameterName, (v[0] for v in data.parameterData)))
    assert parameters["z0"] == 4.0 and parameters["p0"] == pytest.approx(bunch.get_average_particle().Pc, rel=1e-8)
    assert parameters["Q"] == pytest.approx(-1e9 / 50 * 49 * 1.602176634e-10, rel=1e-8)


# ---------------------------------------------------------------- borrowed particles and indices

def test_indices_of_the_particle_list():
    bunch = Zelvo.Bunch6d(MASS, 4.0, -1.0, phase_space(4))
    assert bunch[3].x == bunch.get_particle(3).x == phase_space(4)[3, 0]
    for index in (4, -1, 2**31 - 1):
        raises(lambda: bunch[index], IndexError, "error: index out of range")
    raises(lambda: bunch.get_particle(4), IndexError, "error: index out of range")
    raises(lambda: bunch[2**31], OverflowError, argument_error("Bunch6d___getitem__", 2, "int"))
    raises(lambda: bunch[1.0], TypeError, argument_error("Bunch6d___getitem__", 2, "int"))
    raises(lambda: bunch.get_particle(-1), OverflowError, argument_error("Bunch6d_get_particle", 2, "size_t"))
    raises(lambda: bunch.get_particle(1.0), TypeError,
           argument_error("Bunch6d_get_particle", 2, "size_t") + EXTRA
           + overloads("Bunch6d_get_particle", "Bunch6d::get_particle(size_t) const", "Bunch6d::get_particle(size_t)"))
    raises(lambda: bunch.resize(-1), OverflowError, argument_error("Bunch6d_resize", 2, "size_t"))


def test_borrowed_particles_write_through_and_keep_their_bunch_alive():
    bunch = Zelvo.Bunch6d(MASS, 3.0, -1.0, phase_space(3))
    first, second, third = bunch[0], bunch.get_particle(1), list(bunch)[2]
    assert not first.thisown and isinstance(first, Zelvo.Particle)
    first.x, second.xp, third.Pc = 10.0, 20.0, 30.0
    np.testing.assert_array_equal(np.diag(bunch.get_phase_space("%x %xp %Pc")), [10.0, 20.0, 30.0])
    items = list(bunch)
    del items
    assert bunch.size() == 3
    del bunch
    gc.collect()
    # The proxies hold the bunch: it lives until the last of them goes.
    first.x += 1.0
    assert (first.x, second.xp, third.Pc) == (11.0, 20.0, 30.0)
    assert M.delete_Particle(first) is None and first.x == 11.0  # a borrowed proxy frees nothing


def test_borrowed_particles_refuse_records_that_are_gone():
    bunch = Zelvo.Bunch6d(MASS, 4.0, -1.0, phase_space(4))
    last, first = bunch[3], bunch[0]
    bunch.resize(2)
    with pytest.raises(ReferenceError, match="particle 3 of this proxy is no longer in its bunch, which now holds 2"):
        last.x
    with pytest.raises(ReferenceError):
        last.x = 1.0
    with pytest.raises(ReferenceError):
        bunch.get_reference_particle(last)
    # An index still inside the list reaches the record now there, wherever
    # the list moved it.
    bunch.set_phase_space(phase_space(100, seed=8))
    assert first.x == phase_space(100, seed=8)[0, 0]
    bunch.clear()
    with pytest.raises(ReferenceError):
        first.get_Pc()
    bunch.resize(5)
    assert first.Pc == 0.0
    # An explicitly deleted bunch is gone for its particles too.
    particle = bunch[4]
    M.delete_Bunch6d(bunch)
    with pytest.raises(ReferenceError, match="the bunch that held particle 4 of this proxy no longer exists"):
        particle.x


def test_iterating_a_million_particles_then_dropping_the_bunch():
    n = 10**6
    bunch = Zelvo.Bunch6d(n)
    bunch.set_phase_space(np.column_stack([np.arange(n, dtype=float), np.zeros((n, 4)), np.full(n, 5.0)]))
    particles = list(bunch)
    assert len(particles) == n
    del bunch
    gc.collect()
    assert particles[-1].x == n - 1 and particles[123456].Pc == 5.0
    total = 0.0
    for p in particles[::1000]:
        total += p.x
    assert total == sum(range(0, n, 1000))
    del particles
    gc.collect()


def test_none_or_another_object_as_the_bunch():
    for function, args, type_text in [("Bunch6d_size", (), "Bunch6d const *"), ("Bunch6d_drift", (1.0,), "Bunch6d *"),
                                      ("Bunch6d_S_get", (), "Bunch6d *"), ("Bunch6d_S_set", (1.0,), "Bunch6d *")]:
        for obj in (None, Zelvo.Bunch6dT(), Zelvo.Particle()):
            raises(lambda: getattr(M, function)(obj, *args), TypeError, argument_error(function, 1, type_text))
    assert M.delete_Bunch6d(None) is None
    bunch = Zelvo.Bunch6d(2)
    bunch.S = 4.5
    assert bunch.get_S() == 4.5 and M.Bunch6d_S_get(bunch) == 4.5
