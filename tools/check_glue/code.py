"""Reading C++ code: comments and the insides of literals blanked (lines kept), the literals' texts
kept apart, and pybind11 however a file reaches it (its name, a namespace alias, a using-declaration,
a type alias)."""

import bisect
import re

from check_glue.report import problems

TOKEN = re.compile(
    r"""
      (?P<comment>//(?:\\\n|[^\n])*|/\*.*?(?:\*/|\Z))
    | (?:u8|[uUL])?R"(?P<delim>[^()\\\s"]{0,16})\((?P<raw>.*?)\)(?P=delim)"
    | (?:u8|[uUL])?"(?P<str>(?:\\.|\\\n|[^"\\\n])*)"
    | (?:u8|[uUL])?'(?:\\.|[^'\\\n])*'
    | \.?\d(?:[eEpP][+-]|'?[\w.])*
    | [A-Za-z_]\w*
    """,
    re.VERBOSE | re.DOTALL,
)
# The prefix and opening quote of a string or character literal.
LITERAL_START = re.compile(r"(?:u8|[uUL])?R?[\"']")


class Code:
    """A C++ file as the checks read it: `code` is its text with comments and the insides of string
    and character literals blanked (the quotes stay; newlines stay, so offsets and lines agree with
    `text`), and `literals` holds each string literal's place and text."""

    def __init__(self, rel, text):
        self.rel = rel
        self.text = text
        self.literals = []  # (offset of the opening quote, offset of the closing quote, text)
        out = list(text)
        for token in TOKEN.finditer(text):
            start, end = token.span()
            keep = ()
            if token.group("comment") is None:
                quote = LITERAL_START.match(token.group(0))
                if quote is None:  # a name or a number
                    continue
                opening = start + quote.end() - 1
                keep = (opening, end - 1)
                value = (
                    token.group("raw") if token.group("delim") is not None else token.group("str")
                )
                if value is not None:
                    self.literals.append((opening, end - 1, value))
            for i in range(start, end):
                if i not in keep and out[i] != "\n":
                    out[i] = " "
        self.code = "".join(out)
        self._lines = [i for i, c in enumerate(text) if c == "\n"]

    def line(self, offset):
        return bisect.bisect_left(self._lines, offset) + 1

    def report(self, offset, what):
        problems.append(f"{self.rel}:{self.line(offset)}: {what}")

    def closing(self, at):
        """The offset of the bracket that closes the one at `at` (in code), or len(code)."""
        pairs = {"(": ")", "{": "}", "[": "]"}
        opening, depth = self.code[at], 0
        for i in range(at, len(self.code)):
            c = self.code[i]
            if c == opening:
                depth += 1
            elif c == pairs[opening]:
                depth -= 1
                if depth == 0:
                    return i
        return len(self.code)

    def opening(self, at):
        """The offset of the bracket that opens the one closed at `at`, or -1."""
        pairs = {")": "(", "}": "{", "]": "["}
        closer, depth = self.code[at], 0
        for i in range(at, -1, -1):
            c = self.code[i]
            if c == closer:
                depth += 1
            elif c == pairs[closer]:
                depth -= 1
                if depth == 0:
                    return i
        return -1

    def first_literal(self, start, end):
        """The text of the first string literal between two offsets, or None."""
        for opening, closing, value in self.literals:
            if start <= opening and closing <= end:
                return value
        return None


# pybind11 as the sources name it: its namespace and every alias of it (`namespace py = pybind11;`,
# `namespace p = py;`), and the names brought in unqualified (`using pybind11::getattr;`, or all of
# them by `using namespace pybind11;`). Read from every file before the checks run.
PYBIND_NAMESPACES = {"pybind11"}
PYBIND_USED = set()
PYBIND_TYPES = {}  # a type alias of a pybind11 name (`using Mod = py::module_;`): {alias: name}


def read_pybind_names(codes):
    aliases = {}
    for code in codes:
        for m in re.finditer(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?(\w+)\s*;", code.code):
            aliases[m.group(1)] = m.group(2)
    while True:
        more = {a for a, target in aliases.items() if target in PYBIND_NAMESPACES}
        if more <= PYBIND_NAMESPACES:
            break
        PYBIND_NAMESPACES.update(more)
    names = "|".join(sorted(PYBIND_NAMESPACES))
    for code in codes:
        for m in re.finditer(
            rf"\busing\s+(namespace\s+)?(?:::)?(?:{names})\b(?:::(\w+))?", code.code
        ):
            PYBIND_USED.add("*" if m.group(1) else m.group(2))
        for m in re.finditer(
            rf"\busing\s+(\w+)\s*=\s*(?:typename\s+)?(?:::)?(?:{names})\s*::\s*(\w+)"
            rf"|\btypedef\s+(?:typename\s+)?(?:::)?(?:{names})\s*::\s*(\w+)\s*(?:<[^;]*>)?\s*(\w+)\s*;",
            code.code,
        ):
            if m.group(1):
                PYBIND_TYPES[m.group(1)] = m.group(2)
            else:
                PYBIND_TYPES[m.group(4)] = m.group(3)


def pybind(name, bare=False):
    """A pattern for pybind11's `name` however the sources reach it: qualified by the namespace or
    an alias of it, or unqualified where a using-declaration brings it in (or `bare`)."""
    qualifier = rf"(?:(?:::)?(?:{'|'.join(sorted(PYBIND_NAMESPACES))})\s*::\s*)"
    used = any(re.fullmatch(name, u) for u in PYBIND_USED)
    optional = "?" if bare or used or "*" in PYBIND_USED else ""
    aliases = [a for a, target in PYBIND_TYPES.items() if re.fullmatch(name, target)]
    if aliases:
        return rf"(?<![\w:.>])(?:{qualifier}{optional}\b{name}\b|\b(?:{'|'.join(aliases)})\b)"
    return rf"(?<![\w:.>]){qualifier}{optional}\b{name}\b"


def top_level_split(text, separator=","):
    parts, depth, last = [], 0, 0
    for i, c in enumerate(text):
        if c in "(<[{":
            depth += 1
        elif c == ">" and text[i - 1 : i] == "-":  # a member access, p->obj
            continue
        elif c in ")>]}":
            depth -= 1
        elif c == separator and depth == 0:
            parts.append(text[last:i])
            last = i + 1
    parts.append(text[last:])
    return parts
