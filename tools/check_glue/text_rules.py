"""The rules read from the code of our files: one way of each kind of glue (a catch-all that passes a
forced unwinding on, the one form of import, of an optional attribute, of a raw call's new
reference, ...), the module entry, and the glue's detail headers kept out of the modules. Module code
(src/) is held to all of them; a header of include/ to those marked for headers, but where the raw
form belongs (its home)."""

import re

from check_glue.code import pybind, top_level_split
from check_glue.report import GETATTR, IMPORT, OBJECT_KEPT, PYBIND_CLASS


def swallowing_catch_alls(code):
    """catch (...) blocks that do not rethrow or go through set_python_error() on every path,
    unless an earlier handler of the same try rethrows the forced unwinding."""
    text = code.code
    for found in re.finditer(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{", text):
        if rethrows_always(code, found.end() - 1):
            continue
        if not forced_unwind_rethrown_before(code, found.start()):
            code.report(
                found.start(),
                "a catch (...) that ends a forced unwinding, on every path or on some (rethrow "
                "with `throw;`, or go through set_python_error(), as a statement of the block "
                "that no condition or earlier return skips; or rethrow abi::__forced_unwind& in "
                "a handler before it)",
            )


CONTROL = re.compile(r"(?:if|else|for|while|do|switch|case|default|try|catch)\b")
LEAVES = re.compile(r"\b(?:return|co_return|break|continue|goto)\b")
PASSES_ON = re.compile(r"\bthrow\s*;|\bset_python_error\s*\(")


def statements(code, start, end):
    """The statements at the top level of the block between two offsets: (offset, text)."""
    text, i = code.code, start
    while True:
        while i < end and text[i].isspace():
            i += 1
        if i >= end:
            return
        control = CONTROL.match(text, i) is not None
        j, depth = i, 0
        while j < end:
            c = text[j]
            if c in "([":
                depth += 1
            elif c in ")]":
                depth -= 1
            elif c == "{":
                close = code.closing(j)
                if depth == 0 and (control or j == i):  # a block: the statement ends with it
                    j = close
                    break
                j = close  # an initializer or a lambda's body
            elif c == ";" and depth == 0:
                break
            j += 1
        yield i, text[i : j + 1]
        i = j + 1


def rethrows_always(code, opening):
    """Whether the block that opens at `opening` rethrows (`throw;`) or goes through
    set_python_error() in a statement of its own top level, with no statement before it that may
    leave the block first (a return, or one under a condition) or throw something else."""
    for _, statement in statements(code, opening + 1, code.closing(opening)):
        if CONTROL.match(statement) or statement.startswith("{"):
            for leave in LEAVES.finditer(statement):
                if not PASSES_ON.search(statement, 0, leave.start()):
                    return False
            continue
        if PASSES_ON.search(statement):
            return True
        if LEAVES.match(statement) or re.match(r"throw\b", statement):
            return False
    return False


def forced_unwind_rethrown_before(code, at):
    text = code.code
    while True:
        end = len(text[:at].rstrip()) - 1
        if end < 0 or text[end] != "}":
            return False
        block_start = code.opening(end)
        if block_start < 0:
            return False
        paren = len(text[:block_start].rstrip()) - 1
        if paren < 0 or text[paren] != ")":
            return False
        paren_open = code.opening(paren)
        keyword = re.search(r"\bcatch\s*$", text[:paren_open])
        if paren_open < 0 or keyword is None:
            return False
        if "__forced_unwind" in text[paren_open:paren] and rethrows_always(code, block_start):
            return True
        at = keyword.start()


def import_call():
    return re.compile(
        r"(?:\b(?:import_names|import_bound|import_as|import_from|import_star"
        r"|PyImport_Import(?:Module\w*)?)"
        r"|" + pybind("module_?") + r"\s*::\s*import)\s*\("
    )


def getattr_with_default(code):
    """pybind11's getattr(obj, name, default) clears every error of the read, where hasattr and
    getattr(obj, name, None) pass on all but AttributeError. Unqualified, argument-dependent lookup
    finds pybind11's for an object argument, so a bare getattr counts too."""
    for call in re.finditer(pybind("getattr", bare=True) + r"\s*\(", code.code):
        open_paren = call.end() - 1
        inside = code.code[open_paren + 1 : code.closing(open_paren)]
        if len(top_level_split(inside)) == 3:
            code.report(call.start(), GETATTR)


STOLEN = (
    "a raw call's new reference wrapped by hand (use steal_or_throw(PyX_...(...)) of "
    "py_core.hpp, which throws the call's error when it returned null)"
)
SCOPE_HEAD = re.compile(
    r'(?:\b(?:namespace|struct|class|union|enum)\b[^;{}()]*|\bextern\s*"[^"]*"\s*)$'
)


def enclosing_body(code, at):
    """The offset where the body of the function around `at` starts (0 outside any)."""
    text, stack, last = code.code, [], 0
    for i in range(at):
        c = text[i]
        if c == "{":
            stack.append((i, SCOPE_HEAD.search(text, last, i) is not None))
            last = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            last = i + 1
        elif c == ";":
            last = i + 1
    for offset, scope in stack:
        if not scope:
            return offset
    return 0


def stolen_by_hand(code):
    """A raw call's new reference stolen by hand, by reinterpret_steal, steal or an object's
    constructor from a stolen_t: straight on the call, or through the variable that an earlier
    statement of the same body set from the call."""
    text = code.code
    for steal in re.finditer(pybind(r"(?:reinterpret_)?steal", bare=True) + r"\s*<", text):
        at = steal.end() - 1
        depth, i = 0, at
        while i < len(text):  # past the template arguments
            depth += {"<": 1, ">": -1}.get(text[i], 0)
            if depth == 0:
                break
            i += 1
        stolen_argument(code, steal.start(), i + 1, r"\)")
    # py::object(r, py::object::stolen_t{}): the constructor that reinterpret_steal calls
    for tag in re.finditer(r"\bstolen_t\s*(?:\{\s*\}|\(\s*\))", text):
        depth, i = 0, tag.start() - 1
        while i >= 0:  # back to the bracket that opens the constructor's arguments
            if text[i] in ")}]":
                depth += 1
            elif text[i] in "({[":
                if depth == 0:
                    break
                depth -= 1
            i -= 1
        if i >= 0:
            stolen_argument(code, tag.start(), i, r",")


def stolen_argument(code, at, opening, after):
    """Reports the steal at `at` when the argument that follows the bracket at `opening` (and ends
    at `after`) is a raw call, or a variable that the statement before set from one with nothing
    between but a null check that throws."""
    text = code.code
    call = re.compile(rf"\s*[({{]\s*(?:(?:::)?(Py[A-Z]\w*)\s*\(|(\w+)\s*{after})").match(
        text, opening
    )
    if call is None:
        return
    if call.group(1):
        code.report(at, STOLEN)
        return
    # The variable's last setting before the steal, in the same body: a raw call whose
    # statement the steal follows with nothing between but a null check that throws.
    name = call.group(2)
    body = enclosing_body(code, at)
    sets = list(
        re.finditer(
            rf"\b{name}\s*(?:=(?!=)|\(|\{{)\s*(?:::)?(Py[A-Z]\w*\s*\()?",
            text[body:at],
        )
    )
    if not sets or not sets[-1].group(1):
        return
    end = text.find(";", code.closing(body + sets[-1].end() - 1), at)
    statement = max(text.rfind(c, 0, at) for c in ";{}")
    between = text[end + 1 : statement + 1] if 0 <= end <= statement else None
    conditional = re.search(r"\b(?:if|while|for|switch)\b|\?|&&|\|\|", text[statement:at])
    null = r"(?:nullptr|NULL|0)"
    if (
        between is not None
        and not conditional
        and re.fullmatch(
            rf"\s*(?:if\s*\(\s*(?:!\s*\(?\s*{name}\s*\)?|\(?\s*{name}\s*\)?\s*==\s*{null}"
            rf"|{null}\s*==\s*\(?\s*{name}\s*\)?)\s*\)\s*\{{?\s*throw\b[^;{{}}]*;\s*\}}?)?\s*",
            between,
        )
    ):
        code.report(at, STOLEN)


def builtins_imports(code):
    for call in import_call().finditer(code.code):
        open_paren = call.end() - 1
        if code.first_literal(open_paren, code.closing(open_paren)) == "builtins":
            code.report(
                call.start(),
                "an import of builtins (its objects are the interpreter's own: PyExc_*, the "
                'Py*_Type objects, builtin("name") of py_core.hpp)',
            )


# pybind11's types of Python objects: a shared pointer to one is an object kept where no collector
# sees it (a shared pointer to a struct of ours is read from the build, which knows what it holds).
OBJECT_TYPES = (
    r"(?:object|handle|str|bytes|bytearray|dict|list|tuple|set|frozenset|anyset|module_?|int_"
    r"|float_|bool_|none|function|cpp_function|iterator|iterable|sequence|slice|capsule|weakref"
    r"|memoryview|type|args|kwargs|array|array_t|dtype|buffer)"
)
# (what is found, what to use instead, whether headers are held to it too, the headers where it
# belongs), matched on the code with comments and literals blanked.
ONE_WAY = [
    (
        re.compile(r"\.attr\([^;]*?\)\s*=\s*make_(?:function|closure)\b"),
        "a function bound by assigning make_function or make_closure (use publish)",
        False,
        set(),
    ),
    (
        re.compile(r"\bbind_decorated\b"),
        "bind_decorated (use publish with its Decorators)",
        False,
        set(),
    ),
    (
        re.compile(r"\b(?:PyObject_IsInstance|PyObject_IsSubclass|PySequence_Contains)\b"),
        "a raw isinstance, issubclass or `in` (use is_instance, is_subclass, contains of py_ops.hpp)",
        True,
        {"py_ops.hpp"},
    ),
    (
        lambda: re.compile(
            r"\bgil_safe_call_once\w*|\b(?:shared_ptr|make_shared)\s*<\s*(?:const\s+)?"
            + pybind(OBJECT_TYPES)
        ),
        OBJECT_KEPT,
        True,
        set(),
    ),
    (
        re.compile(r"\[[^\]\s][^\]]*\]\s*\(\s*ArgsOf<"),
        "a function body with captures (keep objects in the module's state, or in make_closure's tuple)",
        True,
        set(),
    ),
    (
        re.compile(r"86'?400'?000'?000'?000|86'?400\w*\s*\*\s*1'?000'?000'?000"),
        "nanoseconds per day written out (use dates::kNsPerDay)",
        True,
        {"dates.hpp"},
    ),
    (
        lambda: re.compile(pybind("module_?") + r"\s*::\s*import\s*\("),
        IMPORT,
        True,
        {"module.hpp"},
    ),
    (
        re.compile(r"\bPyImport_Import(?:Module\w*)?\b"),
        "a raw import (inside a function use import_names or import_bound of module.hpp)",
        True,
        {"module.hpp"},
    ),
    (
        re.compile(r"\bintern\s*\(|\bPyUnicode_Intern\w*\b"),
        (
            'an interned name as a temporary (use .attr("x"), kept_name("x") where a borrowed '
            "interned name is needed, or a py::str)"
        ),
        True,
        {"py_core.hpp"},
    ),
    (
        re.compile(
            r"reinterpret_cast\s*<\s*PyObject\s*\*\s*>\s*\(\s*&\s*Py\w+_Type\s*\)"
            r"|\(\s*PyObject\s*\*\s*\)\s*\(?\s*&\s*Py\w+_Type\b"
        ),
        "a builtin type cast by hand (use builtin_type(PyLong_Type) of py_core.hpp)",
        True,
        {"py_core.hpp"},
    ),
    (
        re.compile(r"\bcoro::(?:Ref|Kw|attr|global|call|call_method|truth)\b"),
        "the raw call layer of coroutine bodies (work on py::object with the glue's calls)",
        True,
        {"py_coroutine.hpp", "detail/coroutine_type.hpp"},
    ),
]
# Checks that read more than one pattern: (the check, whether headers are held to it too).
ONE_WAY_CODE = [
    (stolen_by_hand, True),
    (swallowing_catch_alls, True),
    (builtins_imports, True),
    (getattr_with_default, True),
]


def one_way_problems(code, header):
    """`header` is the path of a header under include/nimbra/, or None for a module's code."""
    for pattern, what, in_headers, homes in ONE_WAY:
        if header is not None and (not in_headers or header in homes):
            continue
        if callable(pattern):  # it names pybind11, as the sources may alias it
            pattern = pattern()
        for found in pattern.finditer(code.code):
            code.report(found.start(), what)
    for check, in_headers in ONE_WAY_CODE:
        if header is None or in_headers:
            check(code)


ENTRY = re.compile(r"^NIMBRA_MODULE\((\w+),", re.MULTILINE)
INCLUDE = re.compile(r"^[ \t]*#[ \t]*include\b", re.MULTILINE)


def module_code_problems(code):
    """The rules for a module's code: a source or a header under src/."""
    for banned in re.finditer(
        r"\b(?:PYBIND11_MODULE|PYBIND11_PLUGIN|PyDateTime_IMPORT|PyInit_\w*)", code.code
    ):
        code.report(banned.start(), f"{banned.group(0)} (use the glue in include/nimbra/)")
    for include in INCLUDE.finditer(code.code):
        line = code.text[include.start() : code.text.find("\n", include.start())]
        if re.search(r'#\s*include\s*[<"]nimbra/detail/', line):
            code.report(include.start(), "includes include/nimbra/detail/ (use the public header)")
    one_way_problems(code, header=None)
    for found in re.finditer(pybind(r"(?:class_|classh|enum_)"), code.code):
        code.report(found.start(), PYBIND_CLASS)


def header_problems(code, home):
    """The rules for a header of include/: `home` is its path under include/nimbra/ (under include/
    for a header of another folder, which is home to no raw form)."""
    if re.search(r"\bPYBIND11_(?:MODULE|PLUGIN)\s*\(", code.code):
        code.report(0, "a second module entry")
    one_way_problems(code, header=home)
