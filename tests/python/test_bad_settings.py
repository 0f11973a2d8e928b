"""Settings that have no meaning are refused with a clear exception, and a
bunch that dies in the first element of a line is pointed out."""

import math

import numpy as np
import pytest

import Zelvo


def protons(n=5, P=100.0):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1.0, 1.0, n)
    M[:, 5] = P
    return Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M)


def drift_volume():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(0.1), 0.0, 0.0, 0.0)
    v.set_s1(0.1)
    return v


NAN = float("nan")


@pytest.mark.parametrize("option", ["dt_mm", "t_max_mm", "t_min_mm", "tt_dt_mm", "sc_dt_mm", "cfx_dt_mm", "wp_dt_mm"])
@pytest.mark.parametrize("through", ["volume", "options"])
def test_a_nan_time_setting_is_refused(option, through, capfd):
    v = drift_volume()
    bunch = Zelvo.Bunch6dT(protons())
    if through == "volume":
        setattr(v, option, NAN)
        call = lambda: v.track(bunch)
    else:
        options = Zelvo.TrackingOptions()
        setattr(options, option, NAN)
        call = lambda: v.track(bunch, options)
    with pytest.raises(RuntimeError, match="the tracking option %s is NaN" % option):
        call()
    assert "error: Volume: the tracking option %s is NaN" % option in capfd.readouterr().err
    # The volume keeps working once the setting has a meaning again.
    if through == "volume":
        setattr(v, option, getattr(Zelvo.TrackingOptions(), option))
    out = v.track(bunch)
    assert out.get_ngood() == 5


def test_the_meaningful_extremes_still_track():
    # 0 intervals (none), infinite end times (until the volume is empty) and
    # a step left to the run (+inf) are settings with a meaning.
    v = drift_volume()
    v.dt_mm, v.t_max_mm, v.sc_dt_mm, v.tt_dt_mm = math.inf, math.inf, 0.0, 0.0
    out = v.track(Zelvo.Bunch6dT(protons()))
    assert out.get_ngood() == 5


@pytest.mark.parametrize(
    "first",
    [lambda: Zelvo.Drift(1.0), lambda: Zelvo.Quadrupole(0.2, 100.0, 2.0), lambda: Zelvo.SBend(1.0, 0.1, 100.0)],
    ids=["drift", "quadrupole", "sbend"],
)
def test_a_bunch_lost_in_the_first_element_is_pointed_out(first, capfd):
    line = Zelvo.Lattice()
    element = first()
    element.set_name("entry")
    line.append(element)
    line.append(Zelvo.Drift(1.0))
    dead = protons(P=0.0)  # the momentum column left at zero
    assert line.track(dead).get_ngood() == 0
    err = capfd.readouterr().err
    assert err.count("warning: all 5 particles of bunch 0 were lost in the first element 'entry'") == 1
    assert line.track(protons()).get_ngood() == 5
    assert "were lost" not in capfd.readouterr().err


@pytest.mark.parametrize(
    "first, shown",
    [(lambda: Zelvo.Quadrupole(0.2, 100.0, math.inf), "inf"), (lambda: Zelvo.Quadrupole(0.2, -math.inf), "-inf"),
     (lambda: Zelvo.Quadrupole(0.2, 100.0, math.nan), "nan")],
    ids=["K1 inf", "strength -inf", "K1 NaN"],
)
def test_a_quadrupole_whose_strength_is_not_finite_is_named_not_the_units(first, shown, capfd):
    line = Zelvo.Lattice()
    element = first()
    element.set_name("entry")
    line.append(element)
    capfd.readouterr()
    assert line.track(protons()).get_ngood() == 0
    err = capfd.readouterr().err
    assert ("warning: all 5 particles of bunch 0 were lost in the first element 'entry' of the lattice: its strength "
            "K1 L P/q is not finite (%s MeV/m)\n" % shown) in err
    assert "check the units" not in err


def test_a_nested_line_warns_once_and_later_losses_do_not(capfd):
    cell = Zelvo.Lattice()
    cell.append(Zelvo.Drift(1.0))
    line = Zelvo.Lattice()
    line.append(cell)
    line.append(cell)
    line.track(protons(P=0.0))
    assert capfd.readouterr().err.count("were lost in the first element") == 1
    # Losses further down the line are ordinary: no word.
    tight = Zelvo.Drift(1.0)
    tight.set_aperture(1e-4)
    line2 = Zelvo.Lattice()
    line2.append(Zelvo.Drift(1.0))
    line2.append(tight)
    assert line2.track(protons()).get_ngood() < 5
    assert "were lost" not in capfd.readouterr().err
