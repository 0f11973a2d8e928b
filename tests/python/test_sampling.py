"""randu, qrand and qrandn from a script: shapes, defaults, reproducibility,
the distributions they stand for, and sizes or dimensions that cannot be
served."""

import numpy as np
import pytest
from scipy import stats

import Zelvo

M = Zelvo._Zelvo
EXTRA = "\nAdditional information:\n"


def overloads(name):
    if name == "randu":
        prototypes = ["randu(size_t,size_t)", "randu(size_t)", "randu()"]
    else:
        prototypes = ["%s(size_t,size_t,std::string const &)" % name, "%s(size_t,size_t)" % name,
                      "%s(size_t)" % name, "%s()" % name]
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % name + "\n".join("    %s" % p for p in prototypes))


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("name", ["randu", "qrand", "qrandn"])
def test_shapes_and_defaults(name):
    f = getattr(Zelvo, name)
    assert f().shape == (1, 1) and f(3).shape == (3, 1) and f(3, 2).shape == (3, 2)
    assert f(0, 5).shape == (0, 0) and f(5, 0).shape == (0, 0)
    assert f(3, 2).dtype == np.float64


def test_uniform_numbers():
    Zelvo.rng_set_seed(7)
    first, second = Zelvo.randu(3, 2), Zelvo.randu(3, 2)
    assert not np.array_equal(first, second)
    Zelvo.rng_set_seed(7)
    np.testing.assert_array_equal(Zelvo.randu(3, 2), first)
    sample = Zelvo.randu(20000, 2)
    assert sample.min() >= 0.0 and sample.max() < 1.0
    # Kolmogorov-Smirnov against U[0, 1); at this seed the p-values are far
    # from the 1e-3 level at which a sound generator fails one run in 1000.
    for column in sample.T:
        assert stats.kstest(column, "uniform").pvalue > 1e-3


def test_quasi_random_sequences():
    halton = Zelvo.qrand(4, 2)
    np.testing.assert_array_equal(Zelvo.qrand(4, 2), halton)
    np.testing.assert_array_equal(Zelvo.qrand(4, 2, "halton"), halton)
    # The first points of the 2-D Halton sequence: radical inverses in bases
    # 2 and 3 of 1, 2, 3, 4.
    np.testing.assert_allclose(halton, [[1 / 2, 1 / 3], [1 / 4, 2 / 3], [3 / 4, 1 / 9], [1 / 8, 4 / 9]], rtol=1e-15)
    assert not np.array_equal(Zelvo.qrand(4, 2, "sobol"), halton)
    for name in ("reversehalton", "niederreiter"):
        points = Zelvo.qrand(64, 3, name)
        assert points.shape == (64, 3) and points.min() >= 0 and points.max() < 1


def test_an_unknown_sequence_name_falls_back_to_halton(capfd):
    capfd.readouterr()
    np.testing.assert_array_equal(Zelvo.qrand(4, 2, "Sobol"), Zelvo.qrand(4, 2))
    assert capfd.readouterr().err == ("error: 'Sobol' distribution is unknown, using 'halton' instead. Alternative "
                                      "options are 'reversehalton', 'niederreiter', and 'sobol'.\n")


def test_normal_deviates():
    sample = Zelvo.qrandn(4000, 1)
    assert abs(sample.mean()) < 0.01 and sample.std() == pytest.approx(1.0, abs=0.01)
    assert np.abs(sample).max() <= 5.0
    np.testing.assert_array_equal(Zelvo.qrandn(4, 2), Zelvo.qrandn(4, 2))
    # Quasi-random points fill the cumulative distribution evenly: the
    # empirical distribution stays within a few 1/N of the normal one.
    assert stats.kstest(sample[:, 0], "norm").statistic < 5e-3


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: Zelvo.randu(-1), OverflowError, "in method 'randu', argument 1 of type 'size_t'"),
        (lambda: Zelvo.randu(2.0), TypeError, "in method 'randu', argument 1 of type 'size_t'" + EXTRA
         + overloads("randu")),
        (lambda: Zelvo.randu(2, "2"), TypeError, "in method 'randu', argument 2 of type 'size_t'" + EXTRA
         + overloads("randu")),
        (lambda: M.randu(1, 2, 3), TypeError, "randu expected at most 2 arguments, got 3" + EXTRA + overloads("randu")),
        (lambda: Zelvo.qrand(4, 2, None), TypeError,
         "invalid null reference in method 'qrand', argument 3 of type 'std::string const &'" + EXTRA
         + overloads("qrand")),
        (lambda: Zelvo.qrandn(4, 2, b"halton"), TypeError,
         "in method 'qrandn', argument 3 of type 'std::string const &'" + EXTRA + overloads("qrandn")),
        (lambda: Zelvo.qrandn(2**64), OverflowError, "in method 'qrandn', argument 1 of type 'size_t'"),
    ],
)
def test_argument_errors(call, error, text):
    raises(call, error, text)


@pytest.mark.parametrize(
    "call, error, match",
    [
        # More elements than an allocation can address, or more memory than
        # the machine has: no matrix is written.
        (lambda: Zelvo.randu(2**62, 2**62), MemoryError, "out of memory"),
        (lambda: Zelvo.randu(2**40, 2**20), MemoryError, "out of memory"),
        (lambda: Zelvo.qrand(2**61, 8), MemoryError, "out of memory"),
        (lambda: Zelvo.qrandn(2**40, 2**30), MemoryError, "out of memory"),
        # Dimensions beyond what GSL's sequences support.
        (lambda: Zelvo.qrand(2, 41, "sobol"), RuntimeError, "at most 40 dimensions"),
        (lambda: Zelvo.qrand(2, 13, "niederreiter"), RuntimeError, "at most 12 dimensions"),
        (lambda: Zelvo.qrandn(2, 1230), RuntimeError, "at most 1229 dimensions"),
        (lambda: Zelvo.qrand(2, 1230, "reversehalton"), RuntimeError, "at most 1229 dimensions"),
    ],
)
def test_sizes_that_cannot_be_served_raise(call, error, match):
    with pytest.raises(error, match=match):
        call()
    # The largest supported dimensions still work.
    assert Zelvo.qrand(2, 40, "sobol").shape == (2, 40) and Zelvo.qrand(1, 1229).shape == (1, 1229)
