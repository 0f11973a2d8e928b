"""Bunch6d_twiss and Bunch6dT_twiss from a script: sixteen numbers each,
their conversions, and what the Twiss constructors make of a few of them."""

import math

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
MASS = Zelvo.electronmass

COMMON = ["emitt_x", "emitt_y", "emitt_z", "alpha_x", "alpha_y", "alpha_z", "beta_x", "beta_y", "beta_z"]
DISPERSIONS = ["disp_x", "disp_px", "disp_y", "disp_py", "disp_z"]
RECORDS = [(Zelvo.Bunch6d_twiss, "Bunch6d_twiss", COMMON + ["sigma_t", "sigma_pt"] + DISPERSIONS),
           (Zelvo.Bunch6dT_twiss, "Bunch6dT_twiss", COMMON + ["sigma_z", "sigma_pz"] + DISPERSIONS)]


def argument_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("cls, name, fields", RECORDS)
def test_members_and_their_conversions(cls, name, fields):
    record = cls()
    assert [getattr(record, f) for f in fields] == [0.0] * 16
    for i, f in enumerate(fields):
        setattr(record, f, i + 0.5)
    assert [getattr(record, f) for f in fields] == [i + 0.5 for i in range(16)]
    record.beta_x = 5
    assert record.beta_x == 5.0 and type(record.beta_x) is float
    record.beta_x = True
    assert record.beta_x == 1.0
    record.alpha_y = -math.inf
    assert record.alpha_y == -math.inf
    setter = "%s_beta_x_set" % name
    for bad in ("5", 10**400, None, np.float32(2.0)):
        raises(lambda: setattr(record, "beta_x", bad), TypeError, argument_error(setter, 2, "double"))
    assert record.beta_x == 1.0
    other = RECORDS[1][0]() if cls is RECORDS[0][0] else RECORDS[0][0]()
    for obj in (None, other):
        raises(lambda: getattr(M, "%s_emitt_x_get" % name)(obj), TypeError,
               argument_error("%s_emitt_x_get" % name, 1, name + " *"))
        raises(lambda: getattr(M, "%s_emitt_x_set" % name)(obj, 1.0), TypeError,
               argument_error("%s_emitt_x_set" % name, 1, name + " *"))
    raises(lambda: getattr(M, "delete_" + name)(5), TypeError, argument_error("delete_" + name, 1, name + " *"))
    assert getattr(M, "delete_" + name)(None) is None


def test_a_record_of_zeros_puts_every_particle_on_the_reference_trajectory():
    for bunch in (Zelvo.Bunch6d(MASS, 1e6, -1.0, 100.0, Zelvo.Bunch6d_twiss(), 50),
                  Zelvo.Bunch6dT(MASS, 1e6, -1.0, 100.0, Zelvo.Bunch6dT_twiss(), 50)):
        M6 = bunch.get_phase_space()
        np.testing.assert_allclose(M6[:, :5], 0.0, atol=1e-12)
        np.testing.assert_allclose(M6[:, 5], 100.0, rtol=1e-14)


def test_a_negative_length_asks_for_a_uniform_distribution_and_records_are_copied():
    twiss = Zelvo.Bunch6d_twiss()
    twiss.sigma_t = -6.0  # full width, mm/c
    Zelvo.rng_set_seed(5)
    bunch = Zelvo.Bunch6d(MASS, 1e6, -1.0, 100.0, twiss, 20000)
    t = bunch.get_phase_space("%t")[:, 0]
    # Centred on the mean: a flat distribution of width 6 has an rms of
    # 6/sqrt(12); 20000 draws pin it to about 0.5 %.
    assert t.max() - t.min() <= 6.0 and t.max() - t.min() > 5.99
    assert t.std() == pytest.approx(6.0 / math.sqrt(12.0), rel=0.02)
    assert twiss.sigma_t == -6.0
    before = bunch.get_phase_space()
    twiss.sigma_t = 100.0
    np.testing.assert_array_equal(bunch.get_phase_space(), before)
    twiss_t = Zelvo.Bunch6dT_twiss()
    twiss_t.sigma_z = -4.0
    Z = Zelvo.Bunch6dT(MASS, 1e6, -1.0, 100.0, twiss_t, 20000).get_phase_space("%Z")[:, 0]
    assert Z.std() == pytest.approx(4.0 / math.sqrt(12.0), rel=0.02) and Z.max() - Z.min() <= 4.0
