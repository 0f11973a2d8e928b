"""Every class, method, property and function seen from Python is documented,
with the unit of every physical quantity it takes or returns.

THE RULE (for every class and member you add to the module):

1. Write the docstring once, in the interface file, right before the
   declaration it documents:

       %feature("docstring") Quadrupole "Thick quadrupole ... (one paragraph).";
       class Quadrupole : public Element {
        public:
         %feature("docstring") Quadrupole "Quadrupole(L_m [m], strength [MeV/m]) ...";
         Quadrupole(double L_m = 0, double strength = 0);
         %feature("docstring") get_K1 "Returns K1 [1/m^2] at P_over_q [MeV/c].";
         double get_K1(double P_over_q) const;
         %feature("docstring") dt_mm "Time step [mm/c]; ...";   // a data member
         double dt_mm;

   Inside the class body the name is the member's (the constructor's is the
   class name); outside, write Class::member.  The class's own docstring is
   written outside, before the class.  A member declared in a base class is
   documented there once.  Methods written in Python (%pythoncode) carry an
   ordinary Python docstring.  New %include lines in Zelvo.i go above its
   closing %pythoncode block.

2. SWIG adds the signature lines itself (parameter names and C++ types, the
   result type after "->"); the text below them is yours and must not be
   empty.

3. Physical quantities.  A parameter whose type is a floating-point number or
   an array of numbers (double, VectorNd, MatrixNd, StaticVector<N>,
   Vector3d, meshes, std::vector<double>, complex values, pairs of these) is
   named in the text followed, on the same line, by its unit in square
   brackets: `L_m [m]`, `P_over_q [MeV/c]`, `x_mm, y_mm [mm]`, `epsabs [1]`
   for a pure number, `M [mm, mrad, mm, mrad, mm/c, MeV/c]` for the columns
   of an array.  (A parameter left unnamed in the interface, shown as argN,
   is exempt: describe it in words.)  A result of such a type is described on a line that starts
   with "Returns" and gives its unit in square brackets.  A property (data
   member) of such a type gives its unit in square brackets.

The module functions of _Zelvo carry no docstring of their own: the proxies
bind the documented entries of the second method table.
"""

import inspect
import re

import pytest

import Zelvo

# Parts of every proxy that SWIG makes and nobody documents.
MACHINERY = {
    "thisown", "this", "__swig_destroy__", "__repr__", "__dict__", "__weakref__", "__module__", "__doc__",
    "__disown__", "__setattr__", "__new__",
}
FLOATING = re.compile(
    r"\b(double|float|MatrixNd|VectorNd|StaticVector|Vector3d|FourVector|LorentzMatrix|\w*Mesh\w*|"
    r"std::complex|fftwComplex)\b")
SIGNATURE = re.compile(r"^\s*([\w.]+)\((.*)\)(?: -> (.+))?\s*$")
PLACEHOLDER = re.compile(r"^arg\d+$")  # a parameter the interface leaves unnamed (an unused place)
PROPERTY_TYPE = re.compile(r"^\s*(\w+) : (.+?)\s*$")


def split_parameters(text):
    """The parameters of a signature line, split at the commas outside <>."""
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch == "<"
        depth -= ch == ">"
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current)
    out = []
    for p in parts:
        p = p.split("=")[0].strip()
        kind, _, name = p.rpartition(" ")
        out.append((kind, name))
    return out


def split_doc(doc):
    """(signature lines, the written text) of a docstring."""
    lines = [l for l in (doc or "").strip("\n").split("\n")]
    signatures = []
    while lines and SIGNATURE.match(lines[0]):
        signatures.append(lines.pop(0).strip())
    return signatures, "\n".join(l.strip() for l in lines).strip()


def unit_problems(signatures, text):
    problems = []
    lines = text.split("\n")
    for signature in signatures:
        name, parameters, result = SIGNATURE.match(signature).groups()
        for kind, parameter in split_parameters(parameters):
            if parameter in ("self", "") or PLACEHOLDER.match(parameter) or not FLOATING.search(kind):
                continue
            pattern = re.compile(r"\b%s\b.*\[[^\]]+\]" % re.escape(parameter))
            if not any(pattern.search(line) for line in lines):
                problems.append("parameter %s (%s) without 'name [unit]'" % (parameter, kind))
        if result and FLOATING.search(result) and not any(
                line.startswith("Returns") and re.search(r"\[[^\]]+\]", line) for line in lines):
            problems.append("result %s without a 'Returns ... [unit]' line" % result)
    return sorted(set(problems))


def proxy_classes():
    return sorted((name, value) for name, value in vars(Zelvo).items()
                  if isinstance(value, type) and value.__module__ == Zelvo.__name__ and not name.startswith("_"))


def module_functions():
    return sorted((name, value) for name, value in vars(Zelvo).items()
                  if callable(value) and not isinstance(value, type) and not name.startswith("_")
                  and getattr(value, "__module__", None) in (Zelvo.__name__, None, "_Zelvo"))


def is_missing_constructor(cls, member):
    try:
        return "No constructor defined" in inspect.getsource(member)
    except (OSError, TypeError):
        return False


def members(cls):
    for name, member in sorted(vars(cls).items()):
        if name in MACHINERY or (name.startswith("__") and not callable(member) and not isinstance(member, property)):
            continue
        if name == "__init__" and is_missing_constructor(cls, member):
            continue
        yield name, member


def documentation_problems(doc, is_property=False):
    if is_property:
        lines = (doc or "").strip("\n").split("\n")
        kind = PROPERTY_TYPE.match(lines[0]) if lines else None
        text = "\n".join(l.strip() for l in (lines[1:] if kind else lines)).strip()
        if not text:
            return ["no docstring"]
        if kind and FLOATING.search(kind.group(2)) and not re.search(r"\[[^\]]+\]", text):
            return ["%s property without a [unit]" % kind.group(2)]
        return []
    signatures, text = split_doc(doc)
    if not text:
        return ["no docstring"]
    return unit_problems(signatures, text)


def all_problems():
    found = []
    for name, cls in proxy_classes():
        doc = cls.__doc__ or ""
        if not doc.strip() or doc.startswith("Proxy of C++ "):
            found.append("%s: no class docstring" % name)
        for member_name, member in members(cls):
            if isinstance(member, property):
                problems = documentation_problems(member.__doc__, is_property=True)
            elif isinstance(member, (staticmethod, classmethod)):
                problems = documentation_problems(member.__func__.__doc__)
            else:
                problems = documentation_problems(getattr(member, "__doc__", None))
            found += ["%s.%s: %s" % (name, member_name, p) for p in problems]
    for name, function in module_functions():
        found += ["%s: %s" % (name, p) for p in documentation_problems(function.__doc__)]
    return found


def test_every_class_and_member_is_documented_with_units():
    problems = all_problems()
    assert not problems, "%d undocumented:\n" % len(problems) + "\n".join(problems)


def test_module_functions_carry_no_docstring_of_their_own():
    documented = [name for name in dir(Zelvo._Zelvo)
                  if type(getattr(Zelvo._Zelvo, name)) is type(len) and getattr(Zelvo._Zelvo, name).__doc__]
    assert documented == []
    # ... while the proxies show theirs, signature first.
    assert Zelvo.Quadrupole.get_K1.__doc__.lstrip().startswith("get_K1(Quadrupole self, double P_over_q) -> double")
    assert Zelvo.rng_set.__doc__.lstrip().startswith("rng_set(char const * name)")


@pytest.mark.parametrize(
    "doc, problems",
    [
        ("\nf(Q self, double L_m) -> double\nReturns the length [m] of L_m [m].\n", []),
        ("\nf(Q self, double L_m)\nSets the length L_m.\n", ["parameter L_m (double) without 'name [unit]'"]),
        ("\nf(Q self, int n) -> double\nReturns the mean.\n", ["result double without a 'Returns ... [unit]' line"]),
        ("\nf(Q self, char const * name, bool on)\nSelects by name.\n", []),
        ("\nf(Q self, VectorNd const & x_mm, VectorNd const & y_mm)\nx_mm, y_mm [mm]: the points.\n", []),
        ("\nf(Q self, double x_mm)\n", ["no docstring"]),
        ("f(Q self, std::pair< MatrixNd,MatrixNd > const & EB, int n)\nEB [V/m, T]: fields.\n", []),
    ],
)
def test_the_check_itself(doc, problems):
    assert documentation_problems(doc) == problems


# A constructor's text shows its forms by the class's own name (or, for the
# classes of one template, by the other classes' names), never by a
# placeholder such as "Map(...)" that a script cannot call.  Names of two
# letters or more followed by "(": single letters are functions of formulas
# ("W(0+)").
CALLED = re.compile(r"\b([A-Z]\w+)\(")


def test_constructor_texts_name_callable_classes():
    wrong = []
    for name, cls in proxy_classes():
        _, text = split_doc(cls.__init__.__doc__)
        for called in CALLED.findall(text):
            if not isinstance(getattr(Zelvo, called, None), type):
                wrong.append("%s: %s(...)" % (name, called))
    assert not wrong, "\n".join(sorted(set(wrong)))
