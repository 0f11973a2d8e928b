"""The statistics records Bunch6d_info and Bunch6dT_info from a script: every
field as an attribute, and get_bunch_info with its '%' keys, the numbers
between them and the report of unknown keys."""

import itertools
import math

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo

BUNCH6D_FIELDS = [
    "S", "mean_x", "mean_y", "mean_t", "mean_xp", "mean_yp", "mean_Px", "mean_Py", "mean_Pz", "mean_P", "mean_K",
    "mean_E", "mean_Sx", "mean_Sy", "mean_Sz", "sigma_x", "sigma_y", "sigma_t", "sigma_px", "sigma_py", "sigma_pt",
    "sigma_E", "sigma_P", "emitt_x", "emitt_y", "emitt_z", "emitt_4d", "emitt_6d", "alpha_x", "alpha_y", "alpha_z",
    "beta_x", "beta_y", "beta_z", "disp_x", "disp_y", "disp_z", "disp_px", "disp_py", "rmax", "rmax90", "rmax99",
    "rmax99p9", "transmission"]
BUNCH6DT_FIELDS = [
    "t", "mean_X", "mean_Y", "mean_Z", "mean_Px", "mean_Py", "mean_Pz", "mean_K", "mean_E", "mean_Sx", "mean_Sy",
    "mean_Sz", "sigma_X", "sigma_Y", "sigma_Z", "sigma_Px", "sigma_Py", "sigma_Pz", "sigma_E", "emitt_x", "emitt_y",
    "emitt_z", "emitt_4d", "emitt_6d", "alpha_x", "alpha_y", "alpha_z", "beta_x", "beta_y", "beta_z", "disp_x",
    "disp_y", "disp_z", "disp_px", "disp_py", "rmax", "rmax90", "rmax99", "rmax99p9", "transmission"]
RECORDS = [(Zelvo.Bunch6d_info, "Bunch6d_info", BUNCH6D_FIELDS), (Zelvo.Bunch6dT_info, "Bunch6dT_info", BUNCH6DT_FIELDS)]

# Unknown keys must differ between calls: the error stream drops a line equal
# to the one before it.
_unique = itertools.count()


def filled(cls, fields):
    """A record whose field i holds 10 + i (all distinct, none zero)."""
    record = cls()
    for i, field in enumerate(fields):
        setattr(record, field, 10.0 + i)
    return record


def column(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


# ---------------------------------------------------------------- fields

@pytest.mark.parametrize("cls, name, fields", RECORDS)
def test_new_record_is_all_zeros_with_exactly_its_fields(cls, name, fields):
    record = cls()
    properties = [key for key, value in vars(cls).items() if isinstance(value, property) and key != "thisown"]
    assert properties == fields
    assert [getattr(record, field) for field in fields] == [0.0] * len(fields)
    assert record.thisown
    assert np.array_equal(record.get_bunch_info(), np.zeros((5, 1)))


@pytest.mark.parametrize("cls, name, fields", RECORDS)
def test_module_functions_of_a_record_in_order(cls, name, fields):
    expected = ([f % (name, field) for field in fields for f in ("%s_%s_set", "%s_%s_get")]
                + [name + "_get_bunch_info", "new_" + name, "delete_" + name, name + "_swigregister",
                   name + "_swiginit"])
    assert [n for n in vars(M) if n.startswith(name + "_") or n in ("new_" + name, "delete_" + name)] == expected


@pytest.mark.parametrize("cls, name, fields", RECORDS)
def test_every_field_reads_and_writes_its_own_value(cls, name, fields):
    record = filled(cls, fields)
    for i, field in enumerate(fields):
        assert getattr(record, field) == 10.0 + i
        assert getattr(M, "%s_%s_get" % (name, field))(record) == 10.0 + i
    for i, field in enumerate(fields):
        assert getattr(M, "%s_%s_set" % (name, field))(record, -i) is None
        assert [getattr(record, f) for f in fields] == [-j if j <= i else 10.0 + j for j in range(len(fields))]
    setattr(record, fields[0], 5)
    assert getattr(record, fields[0]) == 5.0 and type(getattr(record, fields[0])) is float


# ---------------------------------------------------------------- keys

@pytest.mark.parametrize("cls, name, fields", RECORDS)
def test_every_field_name_is_a_key_of_its_field(cls, name, fields):
    # Distinct values show that no key is read as a shorter one (mean_Px as
    # mean_P, mean_xp as mean_x, sigma_Pz as sigma_P, rmax99p9 as rmax99,
    # transmission as t).
    record = filled(cls, fields)
    for i, field in enumerate(fields):
        assert np.array_equal(record.get_bunch_info("%" + field), column(10.0 + i)), field
    everything = record.get_bunch_info(" ".join("%" + f for f in fields))
    assert np.array_equal(everything, column(*(10.0 + i for i in range(len(fields)))))


@pytest.mark.parametrize("cls, first", [(Zelvo.Bunch6d_info, "S"), (Zelvo.Bunch6dT_info, "t")])
def test_rmax99p9_and_transmission_are_keys_of_their_own_fields(cls, first):
    # Neither is read as the shorter key rmax99 or t.
    record = cls()
    record.rmax99, record.rmax99p9, record.transmission = 1.0, 2.0, 3.0
    setattr(record, first, 4.0)
    assert np.array_equal(record.get_bunch_info("%rmax99p9 %transmission %rmax99.9 %N"), column(2.0, 3.0, 2.0, 3.0))


@pytest.mark.parametrize(
    "cls, fields, key, field",
    [
        (Zelvo.Bunch6d_info, BUNCH6D_FIELDS, "rmax99.9", "rmax99p9"),
        (Zelvo.Bunch6d_info, BUNCH6D_FIELDS, "N", "transmission"),
        (Zelvo.Bunch6d_info, BUNCH6D_FIELDS, "mean_Pc", "mean_P"),
        (Zelvo.Bunch6dT_info, BUNCH6DT_FIELDS, "rmax99.9", "rmax99p9"),
        (Zelvo.Bunch6dT_info, BUNCH6DT_FIELDS, "N", "transmission"),
        (Zelvo.Bunch6dT_info, BUNCH6DT_FIELDS, "mean_S", "mean_Z"),
    ],
)
def test_other_names_of_fields(cls, fields, key, field):
    record = filled(cls, fields)
    assert np.array_equal(record.get_bunch_info("%" + key), column(getattr(record, field)))


@pytest.mark.parametrize(
    "P, expected",
    [
        ((3.0, 4.0, 12.0), 13.0),
        ((-3.0, 4.0, -12.0), 13.0),
        ((3e200, 4e200, 12e200), 13e200),        # no overflow of the squares
        ((3e-200, 4e-200, 12e-200), 13e-200),    # nor underflow
        ((0.0, 0.0, 0.0), 0.0),
    ],
)
def test_time_based_mean_momentum_is_the_length_of_the_mean_vector(P, expected):
    record = Zelvo.Bunch6dT_info()
    record.mean_Px, record.mean_Py, record.mean_Pz = P
    # 2 ulp: the scaled square root rounds twice.
    np.testing.assert_allclose(record.get_bunch_info("%mean_P %mean_Pc"), column(expected, expected), rtol=4.5e-16)


def test_default_formats():
    s = filled(Zelvo.Bunch6d_info, BUNCH6D_FIELDS)
    assert np.array_equal(s.get_bunch_info(), column(s.S, s.mean_x, s.mean_y, s.emitt_x, s.emitt_y))
    t = filled(Zelvo.Bunch6dT_info, BUNCH6DT_FIELDS)
    assert np.array_equal(t.get_bunch_info(), column(t.t, t.mean_X, t.mean_Y, t.emitt_x, t.emitt_y))
    assert s.get_bunch_info().dtype == np.float64


@pytest.mark.parametrize(
    "fmt, expected",
    [
        ("%mean_x 1.5 %mean_y", ["mean_x", 1.5, "mean_y"]),
        ("7 %mean_x", [7.0, "mean_x"]),
        ("  -2e3%mean_x%mean_y", [-2000.0, "mean_x", "mean_y"]),
        ("%mean_x 8", ["mean_x"]),                # text after the last key is not read
        ("%mean_x 8 cm", ["mean_x"]),
        ("%mean_x 8cm %mean_y", ["mean_x", 8.0, "mean_y"]),   # the characters after a number are ignored
        ("%mean_x words %mean_y", ["mean_x", "mean_y"]),
        ("%mean_xp%mean_x", ["mean_xp", "mean_x"]),          # the longest key the text begins with
        ("%emitt_x, %emitt_y", ["emitt_x", "emitt_y"]),     # a key ends where its word ends
        ("", []),
        ("3.5", []),
        ("%mean_x%mean_x", ["mean_x", "mean_x"]),
    ],
)
def test_reading_of_a_format(fmt, expected):
    record = filled(Zelvo.Bunch6d_info, BUNCH6D_FIELDS)
    result = record.get_bunch_info(fmt)
    assert result.shape == (len(expected), 1) and result.dtype == np.float64
    assert np.array_equal(result, column(*(getattr(record, v) if isinstance(v, str) else v for v in expected)))


@pytest.mark.parametrize(
    "cls, fields, unknown",
    [
        (Zelvo.Bunch6d_info, BUNCH6D_FIELDS, ["t", "mean_Z", "mean_S", "mean_X", "mean_Y", "X", "Rmax", "mean"]),
        (Zelvo.Bunch6dT_info, BUNCH6DT_FIELDS, ["S", "mean_t", "mean_x", "mean_xp", "sigma_pt", "sigma_P", "x"]),
    ],
)
def test_names_of_the_other_record_are_unknown(capfd, cls, fields, unknown):
    # Each refuses the call with ValueError and one report.
    record = filled(cls, fields)
    capfd.readouterr()
    for name in unknown:
        tag = "%s_%d" % (name, next(_unique))
        with pytest.raises(ValueError) as caught:
            record.get_bunch_info("%%%s %%%s" % (tag, fields[0]))
        assert str(caught.value) == "unknown identifier '%%%s'" % tag, name
        assert capfd.readouterr().err == "error: unknown identifier '%%%s'\n" % tag


@pytest.mark.parametrize(
    "fmt, token",
    [
        ("%first %S %second", "first"),      # the first unknown key refuses the call
        ("%bad\tmore %mean_t", "bad"),       # the name ends at a blank, tab, newline or '%'
        ("%7.5 %S", "7.5"),                  # a number is no key
        # A key followed by more of its word is none: no column read as
        # another quantity, none dropped with the others shifted left.
        ("%mean_xp2%mean_x", "mean_xp2"),
        ("%sigma_Px %rmax99_9", "sigma_Px"),
        ("%S %sigmax %sigma_y", "sigmax"),
        ("%x %sigma %y", "x"),
        ("%sigma", "sigma"),
        ("%rmax99.5", "rmax99.5"),
    ],
)
def test_an_unknown_key_refuses_the_call(capfd, fmt, token):
    record = filled(Zelvo.Bunch6d_info, BUNCH6D_FIELDS)
    with pytest.raises(ValueError):  # a line of its own: the stream shows a repeated line once
        record.get_bunch_info("%%mark_%d" % next(_unique))
    capfd.readouterr()
    with pytest.raises(ValueError) as caught:
        record.get_bunch_info(fmt)
    assert str(caught.value) == "unknown identifier '%%%s'" % token
    assert capfd.readouterr().err == "error: unknown identifier '%%%s'\n" % token


def test_writing_a_record_is_not_seen_by_a_lookup_of_another():
    first, second = Zelvo.Bunch6d_info(), Zelvo.Bunch6d_info()
    first.mean_x = 3.0
    second.rmax99p9 = 2.0
    assert np.array_equal(first.get_bunch_info("%mean_x %rmax99.9"), column(3.0, 0.0))
    assert np.array_equal(second.get_bunch_info("%mean_x %rmax99.9"), column(0.0, 2.0))


# ---------------------------------------------------------------- errors and ownership

def overloads(name):
    return ("Wrong number or type of arguments for overloaded function '%s_get_bunch_info'.\n"
            "  Possible C/C++ prototypes are:\n    %s::get_bunch_info(char const *) const\n"
            "    %s::get_bunch_info() const" % (name, name, name))


def argument_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


@pytest.mark.parametrize("cls, name, fields", RECORDS)
def test_conversion_errors(cls, name, fields):
    record = cls()
    lookup = getattr(M, name + "_get_bunch_info")
    first_set, first_get = "%s_%s_set" % (name, fields[0]), "%s_%s_get" % (name, fields[0])
    extra = "\nAdditional information:\n"
    cases = [
        (lambda: getattr(M, first_set)(record, "1"), argument_error(first_set, 2, "double")),
        (lambda: getattr(M, first_set)(record, None), argument_error(first_set, 2, "double")),
        (lambda: getattr(M, first_set)(record, 1.0, 2.0), "%s expected 2 arguments, got 3" % first_set),
        # None as the record: refused by readers, writers and the lookup
        (lambda: getattr(M, first_get)(None), argument_error(first_get, 1, name + " *")),
        (lambda: getattr(M, first_set)(None, 1.0), argument_error(first_set, 1, name + " *")),
        (lambda: getattr(M, first_get)(Zelvo.Frame()), argument_error(first_get, 1, name + " *")),
        (lambda: lookup(None), argument_error(name + "_get_bunch_info", 1, name + " const *") + extra + overloads(name)),
        (lambda: lookup(None, "%S"),
         argument_error(name + "_get_bunch_info", 1, name + " const *") + extra + overloads(name)),
        (lambda: lookup(record, None),
         argument_error(name + "_get_bunch_info", 2, "char const *") + extra + overloads(name)),
        (lambda: lookup(record, b"%S"),
         argument_error(name + "_get_bunch_info", 2, "char const *") + extra + overloads(name)),
        (lambda: lookup(record, "%S", "%t"),
         "%s_get_bunch_info expected at most 2 arguments, got 3" % name + extra + overloads(name)),
        (lambda: lookup(), overloads(name)),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert type(caught.value) is TypeError
        assert str(caught.value) == text
    assert [getattr(record, f) for f in fields] == [0.0] * len(fields)


@pytest.mark.parametrize("cls, name", [(Zelvo.Bunch6d_info, "Bunch6d_info"), (Zelvo.Bunch6dT_info, "Bunch6dT_info")])
def test_delete_frees_once(cls, name):
    record = cls()
    assert getattr(M, "delete_" + name)(record) is None
    assert not record.thisown
    with pytest.raises(TypeError, match=r"argument 1 of type '%s const \*'" % name):
        record.get_bunch_info()
    getattr(M, "delete_" + name)(record)
    getattr(M, "delete_" + name)(None)
    assert math.isfinite(cls().get_bunch_info("%rmax")[0, 0])
