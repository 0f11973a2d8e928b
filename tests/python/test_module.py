"""Module attributes and the variables of cvar."""

import pytest

import Zelvo

cvar = Zelvo.cvar


def test_module_attributes():
    assert Zelvo.ZELVO_VERSION == cvar.version
    assert Zelvo._Zelvo.ZELVO_VERSION == cvar.version
    assert [int(p) for p in cvar.version.split(".")]
    assert Zelvo.SHARED_PTR_DISOWN == 0
    names = str(cvar)[1:-1].split(", ")
    assert names[-1] == "version"
    assert names.index("number_of_threads") > names.index("clight")


@pytest.mark.parametrize(
    "name, value",
    [
        ("clight", 299792458.0),
        ("electronmass", 0.51099895),
        ("protonmass", 938.2720813),
        ("muonmass", 105.6583745),
        ("muonlifetime", 2.1969811 * 299792.458),
        ("s", 1000 * 299792458.0),
        ("ns", 1000 * 299792458.0 / 1e9),
        ("ps", 1000 * 299792458.0 / 1e12),
        ("C", 1 / 1.602176634e-19),
        ("nC", 1 / 1.602176634e-19 / 1e9),
        ("pC", 1 / 1.602176634e-19 / 1e12),
        ("electron_anomalous_magnetic_moment", 0.00115965218062),
        ("proton_anomalous_magnetic_moment", 1.792854734463),
        ("muon_anomalous_magnetic_moment", 0.00116592059),
    ],
)
def test_constants(name, value):
    assert getattr(cvar, name) == value


@pytest.mark.parametrize("name", ["clight", "version", "max_number_of_threads", "ns"])
def test_read_only(name):
    before = getattr(cvar, name)
    with pytest.raises(AttributeError, match="Variable %s is read-only." % name):
        setattr(cvar, name, 1)
    assert getattr(cvar, name) == before


def test_unknown_variable():
    with pytest.raises(AttributeError, match="Unknown C global variable 'foo'"):
        cvar.foo
    with pytest.raises(AttributeError, match="Unknown C global variable 'foo'"):
        cvar.foo = 1


@pytest.fixture
def restore_threads():
    saved = cvar.number_of_threads
    yield
    cvar.number_of_threads = saved


TEXT = "in variable 'ZLV::number_of_threads' of type 'size_t'"
RANGE = ("in variable 'ZLV::number_of_threads': the thread count must be a positive integer up to "
         "max_number_of_threads (%d), not %%s" % cvar.max_number_of_threads)


@pytest.mark.parametrize(
    "value, error, text",
    [(-1, OverflowError, RANGE % -1), (2**63, OverflowError, RANGE % 2**63), (2**64, OverflowError, RANGE % 2**64),
     (2.0, TypeError, TEXT), ("2", TypeError, TEXT),
     (0, ValueError, "in variable 'ZLV::number_of_threads': the thread count must be at least 1")],
)
def test_number_of_threads_refused(restore_threads, value, error, text):
    before = cvar.number_of_threads
    with pytest.raises(error) as caught:
        cvar.number_of_threads = value
    assert str(caught.value) == text
    assert cvar.number_of_threads == before


def test_number_of_threads_set(restore_threads):
    cvar.number_of_threads = 1
    assert cvar.number_of_threads == 1
    top = cvar.max_number_of_threads
    cvar.number_of_threads = top
    assert cvar.number_of_threads == top
    # More threads than the machine has are refused, the count unchanged.
    for above in (top + 1, 4 * top):
        with pytest.raises(ValueError, match=r"the thread count must be at most max_number_of_threads \(%d\)$" % top):
            cvar.number_of_threads = above
        assert cvar.number_of_threads == top
    assert cvar.max_number_of_threads == top


def test_random_generator_by_name(capfd):
    Zelvo.rng_set("ranlux389")
    assert Zelvo.rng_get() == "ranlux389"
    capfd.readouterr()
    with pytest.raises(ValueError, match="^unknown random number generator 'Mt19937'$"):
        Zelvo.rng_set("Mt19937")
    assert capfd.readouterr().err == "error: unknown random number generator 'Mt19937'\n"
    assert Zelvo.rng_get() == "ranlux389"
    Zelvo.rng_set("mt19937")
    Zelvo.rng_set_seed(1)
