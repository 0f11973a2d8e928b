"""Beam and BeamT from a script: trains built with spacings, conversion to
time-based beams, beam files, and the bunches they hand out, which refer to
the beam and stay safe when it changes or goes away."""

import gc

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
MASS = Zelvo.electronmass
EXTRA = "\nAdditional information:\n"


def argument_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "\n".join("    %s" % p for p in prototypes))


NEW_BEAM = overloads("new_Beam", "Beam::Beam(Bunch6d const &)", "Beam::Beam(size_t,Bunch6d const &,double)",
                     "Beam::Beam()")
NEW_BEAMT = overloads("new_BeamT", "BeamT::BeamT(Beam const &)", "BeamT::BeamT(Bunch6dT const &)",
                      "BeamT::BeamT(Beam const &,Frame const &,bool)", "BeamT::BeamT(Beam const &,Frame const &)",
                      "BeamT::BeamT(size_t,Bunch6dT const &,double)", "BeamT::BeamT()")
BEAM_APPEND = overloads("Beam_append", "Beam::append(Bunch6d,double)", "Beam::append(size_t,Bunch6d const &,double)",
                        "Beam::append(Bunch6d const &)")


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


def bunch(n=20, seed=1, t_offset=0.0):
    rng = np.random.default_rng(seed)
    M6 = rng.normal(size=(n, 6)) * [1.0, 1.0, 1.0, 1.0, 2.0, 0.1]
    M6[:, 4] += t_offset
    M6[:, 5] += 50.0
    return Zelvo.Bunch6d(MASS, float(n), -1.0, M6)


def bunch_t(n=20, seed=2, z_offset=0.0):
    rng = np.random.default_rng(seed)
    M6 = rng.normal(size=(n, 6)) * [1.0, 0.01, 1.0, 0.01, 2.0, 0.1]
    M6[:, 4] += z_offset
    M6[:, 5] += 50.0
    return Zelvo.Bunch6dT(MASS, float(n), -1.0, M6)


# ---------------------------------------------------------------- trains

def test_trains_with_a_spacing():
    b = bunch(t_offset=30.0)
    train = Zelvo.Beam(3, b, 100.0)
    assert len(train) == train.size() == 3
    means = [x.get_t_mean() for x in train]
    np.testing.assert_allclose(np.diff(means), [100.0, 100.0], rtol=1e-12)
    assert means[0] == pytest.approx(b.get_t_mean(), rel=1e-15)
    assert len(Zelvo.Beam(0, b, 100.0)) == 0
    # Without a spacing a bunch is added as it stands; with one it follows
    # the mean t of the last bunch.
    train.append(bunch(t_offset=-500.0))
    assert train[3].get_t_mean() == pytest.approx(-500.0, abs=2.0)
    train.append(bunch(t_offset=-500.0), 0.0)
    assert train[4].get_t_mean() == pytest.approx(train[3].get_t_mean(), rel=1e-12)
    train.append(2, b, -10.0)
    assert len(train) == 7 and train[6].get_t_mean() == pytest.approx(train[4].get_t_mean() - 20.0, rel=1e-12)
    assert b.get_t_mean() == means[0]  # the caller's bunch is copied, not moved

    train_t = Zelvo.BeamT(3, bunch_t(z_offset=5.0), -50.0)
    np.testing.assert_allclose(np.diff([x.get_average_particle().Z for x in train_t]), [-50.0, -50.0], rtol=1e-12)
    train_t.append(bunch_t(), 25.0)
    train_t.append(bunch_t())
    train_t.append(1, bunch_t(), 1.0)
    assert len(train_t) == 6


def test_time_based_beams_from_s_based_ones():
    train = Zelvo.Beam(2, bunch(), 100.0)
    train[1].set_S(2.0)
    converted = Zelvo.BeamT(train)
    assert len(converted) == 2 and {p.Z for p in converted[1]} == {2000.0}
    frame = Zelvo.Frame(0, 0, 10.0, 0, 0, 0)
    for args in ((train, frame), (train, frame, False), (train, frame, True)):
        placed = Zelvo.BeamT(*args)
        assert len(placed) == 2 and all({p.Z for p in x} == {10.0} for x in placed)
    single = Zelvo.BeamT(bunch_t())
    assert len(single) == 1 and len(Zelvo.BeamT()) == 0 and len(Zelvo.Beam()) == 0


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda b, bt, f: M.new_Beam(b, 1.0), TypeError, NEW_BEAM),
        (lambda b, bt, f: M.new_Beam(-1, b, 1.0), OverflowError, argument_error("new_Beam", 1, "size_t")),
        (lambda b, bt, f: M.new_Beam(None), TypeError,
         "invalid null reference " + argument_error("new_Beam", 1, "Bunch6d const &") + EXTRA + NEW_BEAM),
        (lambda b, bt, f: M.new_BeamT(Zelvo.Beam(b), f, 1), TypeError,
         argument_error("new_BeamT", 1, "size_t") + EXTRA + NEW_BEAMT),
        (lambda b, bt, f: M.new_BeamT(None), TypeError,
         "invalid null reference " + argument_error("new_BeamT", 1, "Beam const &") + EXTRA + NEW_BEAMT),
        (lambda b, bt, f: M.new_BeamT(Zelvo.Beam(b), 5), TypeError,
         argument_error("new_BeamT", 2, "Frame const &") + EXTRA + NEW_BEAMT),
        (lambda b, bt, f: M.new_BeamT(1, 2, 3, 4), TypeError,
         "new_BeamT expected at most 3 arguments, got 4" + EXTRA + NEW_BEAMT),
        (lambda b, bt, f: M.Beam_append(Zelvo.Beam()), TypeError, BEAM_APPEND),
        (lambda b, bt, f: M.Beam_append(Zelvo.Beam(), None, 1.0), TypeError,
         "invalid null reference " + argument_error("Beam_append", 2, "Bunch6d") + EXTRA + BEAM_APPEND),
        (lambda b, bt, f: M.Beam_append(Zelvo.Beam(), 1, b, "1"), TypeError,
         argument_error("Beam_append", 4, "double") + EXTRA + BEAM_APPEND),
        (lambda b, bt, f: M.Beam_append(Zelvo.Beam(), -1, b, 1.0), OverflowError,
         argument_error("Beam_append", 2, "size_t")),
        (lambda b, bt, f: M.BeamT_append(Zelvo.BeamT(), b), TypeError,
         "in method 'BeamT_append', argument 2 of type 'Bunch6dT const &'" + EXTRA
         + overloads("BeamT_append", "BeamT::append(Bunch6dT,double)",
                     "BeamT::append(size_t,Bunch6dT const &,double)", "BeamT::append(Bunch6dT const &)")),
        (lambda b, bt, f: M.Beam_load(Zelvo.Beam(), None), TypeError, argument_error("Beam_load", 2, "char const *")),
        (lambda b, bt, f: M.BeamT_save(Zelvo.BeamT(), 5), TypeError, argument_error("BeamT_save", 2, "char const *")),
        (lambda b, bt, f: M.Beam_size(None), TypeError, argument_error("Beam_size", 1, "Beam const *")),
        (lambda b, bt, f: M.BeamT___len__(Zelvo.Beam()), TypeError, argument_error("BeamT___len__", 1, "BeamT *")),
    ],
)
def test_argument_and_dispatch_errors(call, error, text):
    raises(lambda: call(bunch(), bunch_t(), Zelvo.Frame()), error, text)
    assert M.delete_Beam(None) is None and M.delete_BeamT(None) is None


def test_beam_files(tmp_path, capfd):
    train = Zelvo.Beam(3, bunch(), 50.0)
    path = str(tmp_path / "beam.dat")
    assert train.save(path) is True
    again = Zelvo.Beam()
    assert again.load(path) is True and len(again) == 3
    for a, b in zip(again, train):
        np.testing.assert_array_equal(a.get_phase_space(), b.get_phase_space())
    capfd.readouterr()
    assert again.load(str(tmp_path / "missing")) is False and len(again) == 3
    assert "does not exist" in capfd.readouterr().err
    assert train.save(str(tmp_path / "no" / "such" / "dir")) is False
    train_t = Zelvo.BeamT(2, bunch_t(), 10.0)
    assert train_t.save(path) is True
    again_t = Zelvo.BeamT()
    assert again_t.load(path) is True and len(again_t) == 2
    np.testing.assert_array_equal(again_t[1].get_phase_space(), train_t[1].get_phase_space())


# ---------------------------------------------------------------- bunches handed out

@pytest.mark.parametrize("make, name", [(lambda: Zelvo.Beam(2, bunch(), 10.0), "Beam"),
                                        (lambda: Zelvo.BeamT(2, bunch_t(), 10.0), "BeamT")])
def test_indices(make, name):
    beam = make()
    for index in (2, -1):
        raises(lambda: beam[index], IndexError, "Index out of range")
    raises(lambda: beam[2**40], OverflowError, argument_error(name + "___getitem__", 2, "int"))
    raises(lambda: beam["0"], TypeError, argument_error(name + "___getitem__", 2, "int"))
    raises(lambda: getattr(Zelvo, name)()[0], IndexError, "Index out of range")
    assert list(getattr(Zelvo, name)()) == []


def test_bunches_of_a_beam_refer_to_it():
    train = Zelvo.Beam(3, bunch(), 10.0)
    second = train[1]
    assert isinstance(second, Zelvo.Bunch6d) and not second.thisown
    second.set_S(7.0)
    second[0].x = 99.0  # a particle of a bunch of the beam
    assert train[1].S == 7.0 and train[1][0].x == 99.0
    del second
    first_pass = [x.get_t_mean() for x in train]
    assert [x.get_t_mean() for x in train] == first_pass
    assert len(train) == 3
    # The beam lives while a bunch or a particle taken from it does.
    particle = train[2][5]
    last = train[2]
    del train
    gc.collect()
    assert last.size() == 20 and particle.Pc == last[5].Pc


def test_bunches_of_a_beam_refuse_to_be_used_once_the_beam_no_longer_holds_them():
    train = Zelvo.Beam(3, bunch(), 10.0)
    third, particle = train[2], train[2][0]
    assigned = train.__assign__(bunch(seed=9))
    assert isinstance(assigned, Zelvo.Beam) and not assigned.thisown and len(assigned) == 1 and len(train) == 1
    with pytest.raises(ReferenceError, match="bunch 2 of this proxy is no longer in its beam, which now holds 1"):
        third.size()
    with pytest.raises(ReferenceError, match="the bunch that held particle 0 of this proxy no longer exists"):
        particle.x
    with pytest.raises(ReferenceError):
        Zelvo.Beam(third)
    train.append(2, train[0], 10.0)  # a bunch of the beam itself, copied before the beam grows
    assert len(train) == 3 and third.size() == 20
    train.__assign__(train[1])
    assert len(train) == 1
    # A beam handed back by __assign__ keeps the beam alive.
    del train
    gc.collect()
    assert len(assigned) == 1 and assigned[0].size() == 20
    beam_t = Zelvo.BeamT(2, bunch_t(), 1.0)
    kept = beam_t[1]
    beam_t.load("/nonexistent/file")
    assert kept.size() == 20
    beam_t.append(1, beam_t[1], 1.0)
    assert len(beam_t) == 3
