"""The binding's fixed error texts, built the way a test expects to read them."""


def overload_text(function, prototypes):
    """The text of an overload error of `function` listing `prototypes` in
    the order the binding tries them (no trailing newline)."""
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % function
            + "\n".join("    %s" % p for p in prototypes))
