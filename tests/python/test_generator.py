"""Bunch6dT_Generator from a script: its 63 members with their defaults and
conversions, the bunches built from it, and the generator's refusals as the
script sees them."""

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo

STRINGS = {"species": "electron", "rand_generator": "halton", "dist_z": "gaussian", "dist_pz": "gaussian",
           "dist_x": "gaussian", "dist_y": "gaussian", "dist_px": "gaussian", "dist_py": "gaussian"}
BOOLS = {"noise_reduc": True, "cathode": False}
NUMBERS = ["q_total", "ref_zpos", "ref_clock", "ref_ekin", "sig_z", "shape_z", "c_sig_z", "lz", "rz", "sig_t",
           "shape_t", "c_sig_t", "lt", "rt", "sig_ekin", "c_sig_ekin", "le", "re", "emit_z", "emit_t", "cor_ekin",
           "e_photon", "phi_eff", "sig_x", "shape_x", "c_sig_x", "lx", "rx", "x_off", "disp_x", "sig_y", "shape_y",
           "c_sig_y", "ly", "ry", "y_off", "disp_y", "nemit_x", "sig_px", "c_sig_px", "lpx", "rpx", "cor_px",
           "nemit_y", "sig_py", "c_sig_py", "lpy", "rpy", "cor_py", "charge", "mass", "p_ref", "nmacro"]
DEFAULT_NUMBERS = {name: (2.0 if name.startswith("shape_") else 4.0 if name.startswith("c_sig_") else 0.0)
                   for name in NUMBERS}


def argument_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


def electron_bunch_generator():
    g = Zelvo.Bunch6dT_Generator()
    g.q_total, g.ref_ekin = 0.1, 5.0         # nC, MeV
    g.sig_x, g.sig_y, g.sig_z = 1.0, 0.5, 2.0  # mm
    g.sig_px, g.sig_py = 10.0, 20.0          # keV/c
    g.sig_ekin = 5.0                         # keV
    return g


def test_a_new_record_holds_the_defaults():
    g = Zelvo.Bunch6dT_Generator()
    assert len(STRINGS) + len(BOOLS) + len(NUMBERS) == 63
    assert {name: getattr(g, name) for name in STRINGS} == STRINGS
    assert {name: getattr(g, name) for name in BOOLS} == BOOLS
    assert {name: getattr(g, name) for name in NUMBERS} == DEFAULT_NUMBERS
    assert all(type(getattr(g, name)) is float for name in NUMBERS)


def test_member_conversions():
    g = Zelvo.Bunch6dT_Generator()
    g.q_total = 2
    assert g.q_total == 2.0 and type(g.q_total) is float
    g.q_total = True
    assert g.q_total == 1.0
    g.q_total = np.float64(0.25)
    assert g.q_total == 0.25
    for bad in (10**400, "1", None, np.float32(1.0), np.int64(1)):
        raises(lambda: setattr(g, "q_total", bad), TypeError, argument_error("Bunch6dT_Generator_q_total_set", 2,
                                                                            "double"))
    assert g.q_total == 0.25
    raises(lambda: setattr(g, "cathode", 1), TypeError, argument_error("Bunch6dT_Generator_cathode_set", 2, "bool"))
    g.cathode = True
    assert g.cathode is True
    g.species = "PROTON"
    assert g.species == "PROTON"
    raises(lambda: setattr(g, "species", None), TypeError,
           "invalid null reference " + argument_error("Bunch6dT_Generator_species_set", 2, "std::string const &"))
    raises(lambda: setattr(g, "dist_x", b"uniform"), TypeError,
           argument_error("Bunch6dT_Generator_dist_x_set", 2, "std::string const &"))
    g.rand_generator = "sob\0ol"
    assert g.rand_generator == "sob\0ol" and len(g.rand_generator) == 6
    raises(lambda: M.Bunch6dT_Generator_q_total_get(None), TypeError,
           argument_error("Bunch6dT_Generator_q_total_get", 1, "Bunch6dT_Generator *"))
    # A setter refuses None as the record too: the assignment would go nowhere.
    raises(lambda: M.Bunch6dT_Generator_q_total_set(None, 1.0), TypeError,
           argument_error("Bunch6dT_Generator_q_total_set", 1, "Bunch6dT_Generator *"))
    raises(lambda: M.Bunch6dT_Generator_q_total_get(Zelvo.Bunch6d_twiss()), TypeError,
           argument_error("Bunch6dT_Generator_q_total_get", 1, "Bunch6dT_Generator *"))
    raises(lambda: M.Bunch6dT_Generator_q_total_set(g, 1.0, 2.0), TypeError,
           "Bunch6dT_Generator_q_total_set expected 2 arguments, got 3")
    raises(lambda: M.delete_Bunch6dT_Generator(5), TypeError,
           argument_error("delete_Bunch6dT_Generator", 1, "Bunch6dT_Generator *"))
    assert M.delete_Bunch6dT_Generator(None) is None


def test_bunches_from_the_generator():
    g = electron_bunch_generator()
    n = 4000
    bunch = Zelvo.Bunch6dT(g, n)
    assert bunch.size() == n
    # The record keeps what the script wrote; the generation worked on its copy.
    assert (g.charge, g.mass, g.p_ref, g.nmacro, g.sig_x, g.sig_z) == (0.0, 0.0, 0.0, 0.0, 1.0, 2.0)
    # Electrons of the total charge, at the reference energy, with the rms
    # sizes asked for (the sizes are rescaled exactly; the energy spread is
    # 5 keV, so the mean lies within a few 0.1 keV of 5 MeV).
    assert {p.mass for p in bunch} == {Zelvo.electronmass} and {p.Q for p in bunch} == {-1.0}
    assert bunch.get_total_charge() == pytest.approx(-0.1 * Zelvo.nC, rel=1e-12)
    K = bunch.get_phase_space("%K")[:, 0]
    assert K.mean() == pytest.approx(5.0, abs=1e-3) and K.std() == pytest.approx(5e-3, rel=0.05)
    X, Y, Z = bunch.get_phase_space("%X %Y %Z").T
    assert (X.std(), Y.std(), Z.std()) == (pytest.approx(1.0, rel=0.02), pytest.approx(0.5, rel=0.02),
                                           pytest.approx(2.0, rel=0.02))
    # With noise reduction the same record gives the same bunch.
    np.testing.assert_array_equal(Zelvo.Bunch6dT(g, n).get_phase_space(), bunch.get_phase_space())
    # A species in capitals is still that species.
    g.species = "Electron"
    assert {p.mass for p in Zelvo.Bunch6dT(g, 10)} == {Zelvo.electronmass}


def test_cathode_bunches_of_both_kinds():
    g = electron_bunch_generator()
    g.cathode, g.sig_t, g.ref_zpos = True, 0.01, 250.0  # ns, mm
    s_based = Zelvo.Bunch6d(g, 500)
    assert s_based.size() == 500 and s_based.S == 0.25
    t_based = Zelvo.Bunch6dT(g, 500)
    assert t_based.size() == 500 and {p.Z for p in t_based} == {250.0}
    # Emission times in mm/c with an rms of sig_t ns.
    t0 = t_based.get_phase_space("%t0")[:, 0]
    assert t0.std() == pytest.approx(0.01 * 1e-9 * Zelvo.clight * 1e3, rel=0.02)


def test_an_isotropic_momentum_distribution_says_so(fresh_python):
    # In an interpreter of its own: the note is written once per process.
    done = fresh_python(
        "import Zelvo\n"
        "g = Zelvo.Bunch6dT_Generator()\n"
        "g.q_total, g.ref_ekin, g.sig_x, g.sig_y, g.sig_z = 0.1, 5.0, 1.0, 0.5, 2.0\n"
        "g.sig_px, g.sig_py, g.sig_ekin = 10.0, 20.0, 5.0\n"
        "g.dist_pz, g.le = 'isotropic', 0.5  # keV\n"
        "assert Zelvo.Bunch6dT(g, 100).size() == 100\n", timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "info: Since isotropic is defined, 3D isotropic distribution will be created in px,py,pz\n" in done.stdout


def test_refusals_of_the_generator(capfd):
    g = electron_bunch_generator()
    capfd.readouterr()
    # No bunch is made of a record the generator refuses: ValueError with the
    # reason it prints (once).
    refusals = [
        (lambda: Zelvo.Bunch6d(g, 100), "Bunch6d() can only generate cathode-like beams"),  # not a cathode record
        (lambda: Zelvo.Bunch6dT(g, 0), "please define a valid number of macroparticles"),
    ]
    for make, reason in refusals:
        with pytest.raises(ValueError) as caught:
            make()
        assert str(caught.value) == reason
        assert capfd.readouterr().err == "error: %s\n" % reason
    g.dist_x = "isotropic"  # a momentum distribution: refused for a position
    with pytest.raises(ValueError, match="is not known for horizontal space"):
        Zelvo.Bunch6dT(g, 100)
    g.dist_x = "no such distribution"  # taken as gaussian
    assert Zelvo.Bunch6dT(g, 100).size() == 100
    for q_total in (0.0, -1.0, float("nan")):
        g.q_total = q_total
        # A line of its own first: a second copy of the core (the array
        # harness) drops a line that repeats the one before.
        with pytest.raises(ValueError):
            Zelvo.rng_set("mark %r" % q_total)
        with pytest.raises(ValueError, match=r"^please define a valid bunch charge q_total \(nC\)$"):
            Zelvo.Bunch6dT(g, 100)
    capfd.readouterr()
    # None or a count out of range fails the generator's test and ends in the
    # last two-argument form, the bunch at a position.
    for args in ((None, 5), (g, 2**64), (g, -1)):
        with pytest.raises(TypeError, match="^in.* method 'new_Bunch6dT', argument 1 of type 'Bunch6d const &'"):
            Zelvo.Bunch6dT(*args)
