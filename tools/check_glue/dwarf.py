"""Reading a built module's debug information, as readelf prints it: its entries (variables,
functions, types, calls and inlined copies) and the files its line tables name."""

import pathlib
import re
import subprocess

DIE = re.compile(r"\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+(?: \((DW_TAG_\w+)\))?")
ATTRIBUTE = re.compile(r"\s*<[0-9a-f]+>\s+DW_AT_(\w+)\s*: (.*)")
READ = {
    "name", "decl_file", "decl_line", "type", "const_expr", "location", "external", "stmt_list",
    "linkage_name", "call_file", "call_line", "declaration", "mutable",
}  # fmt: skip
# Any other reference that the entry of a variable or a function holds leads to the entry it stands
# for: the declaration that an out-of-class definition completes, or the abstract entry that an
# inlined copy repeats. Kept as its "origin".
NOT_ORIGINS = {"type", "sibling", "object_pointer", "containing_type"}
STRING = re.compile(r"\((?:[\w ]*?,\s*)?offset: (?:0x)?[0-9a-f]+\): (.*)")
SCOPES_OF_CODE = {"DW_TAG_subprogram", "DW_TAG_lexical_block", "DW_TAG_inlined_subroutine"}
WRAPPING_TYPES = {
    "DW_TAG_const_type",
    "DW_TAG_volatile_type",
    "DW_TAG_typedef",
    "DW_TAG_pointer_type",
    "DW_TAG_reference_type",
    "DW_TAG_rvalue_reference_type",
    "DW_TAG_array_type",
}
NAMED_SCOPES = {
    "DW_TAG_namespace",
    "DW_TAG_structure_type",
    "DW_TAG_class_type",
    "DW_TAG_union_type",
}


def readelf(library, what):
    return subprocess.run(
        ["readelf", f"--debug-dump={what}", str(library)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout


def dwarf_text(value):
    found = STRING.match(value or "")
    return found.group(1) if found else (value or "")


def dwarf_ref(value):
    found = re.search(r"<0x([0-9a-f]+)>", value or "")
    return int(found.group(1), 16) if found else None


def dwarf_number(value):
    return int(value.split()[-1], 0) if value else None


class Dwarf:
    """The debug information entries of a library, as readelf prints them: `dies` maps each
    offset to [tag, parent offset, {attribute: value}, offset of its unit]; `files` maps a line
    table's offset to {file number: path}."""

    def __init__(self, library):
        self.dies, self.children, stack, current, unit = {}, {}, [], None, None
        for line in readelf(library, "info").splitlines():
            attribute = ATTRIBUTE.match(line)
            if attribute:
                name, value = attribute.groups()
                if current is None:
                    continue
                if name in READ:
                    current[2][name] = value
                elif name not in NOT_ORIGINS and dwarf_ref(value) is not None:
                    current[2].setdefault("origin", value)
                continue
            die = DIE.match(line)
            if die is None:
                continue
            depth, offset, tag = int(die.group(1)), int(die.group(2), 16), die.group(3)
            del stack[depth:]
            if tag is None:  # the end of a list of children
                current = None
                continue
            if depth == 0:
                unit = offset
            current = [tag, stack[-1] if stack else None, {}, unit]
            self.dies[offset] = current
            if stack:
                self.children.setdefault(stack[-1], []).append(offset)
            stack.append(offset)
        self.files = {}
        dirs, files, part = {}, {}, None
        for line in readelf(library, "rawline").splitlines():
            table = re.match(r"\s*Offset:\s+(0x[0-9a-f]+|\d+)", line)
            if table:
                dirs, files, part = {}, {}, None
                self.files[int(table.group(1), 0)] = files
            elif "The Directory Table" in line:
                part = dirs
            elif "The File Name Table" in line:
                part = files
            elif "Line Number Statements" in line:
                part = None
            elif part is not None:
                fields = [f for f in line.strip().split("\t") if not re.fullmatch(r"\(\w+\)", f)]
                if len(fields) < 2 or not fields[0].isdigit():
                    continue
                name = dwarf_text(fields[-1])
                if part is dirs:
                    dirs[int(fields[0])] = name
                else:
                    folder = dirs.get(int(fields[1]), "") if fields[1].isdigit() else ""
                    path = pathlib.PurePosixPath(dirs.get(0, ""), folder, name)
                    files[int(fields[0])] = str(path)

    def attr(self, offset, name):
        return self.dies[offset][2].get(name) if offset in self.dies else None

    def chain(self, offset):
        """The entry at `offset` and those it stands for, up to the declaration."""
        found = [offset]
        for _ in range(16):
            further = dwarf_ref(self.attr(found[-1], "origin"))
            if further is None or further not in self.dies:
                break
            found.append(further)
        return found

    def origin(self, offset):
        """The declaration that a definition or a concrete copy of a variable stands for."""
        return self.chain(offset)[-1]

    def kids(self, offset, *tags):
        return [k for k in self.children.get(offset, []) if self.dies[k][0] in tags]

    def type_params(self, offset):
        """The types of a template's type parameters, read from every entry of its chain (a
        function template's are on its definition, not its declaration)."""
        return [
            dwarf_ref(self.attr(param, "type"))
            for at in self.chain(offset)
            for param in self.kids(at, "DW_TAG_template_type_param")
        ]

    def path(self, at, attribute):
        """The path of the file that attribute `attribute` of the entry `at` names, by its unit's
        line table."""
        unit = self.dies[at][3]
        files = self.files.get(dwarf_number(self.attr(unit, "stmt_list")), {})
        return files.get(dwarf_number(self.attr(at, attribute)))

    def python(self, offset, deep=True, seen=None):
        """Whether the type at `offset` is a Python object or holds one: a pybind11 type, the
        interpreter's object (PyObject), through pointers, references, typedefs, const and
        arrays, or as a template's type parameter (a container, an optional, a smart pointer);
        and, when `deep`, as a member or base of a struct."""
        seen = set() if seen is None else seen
        if offset is None or offset not in self.dies or offset in seen:
            return False
        seen.add(offset)
        tag, _, attrs, _ = self.dies[offset]
        if tag in WRAPPING_TYPES:
            return self.python(dwarf_ref(attrs.get("type")), deep, seen)
        if tag not in ("DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type"):
            return False
        scope = self.scope(offset)
        if scope.partition("::")[0] == "pybind11" or (
            not scope and dwarf_text(attrs.get("name")) == "_object"
        ):
            return True
        if any(self.python(t, deep, seen) for t in self.type_params(offset)):
            return True
        parts = self.kids(offset, "DW_TAG_member", "DW_TAG_inheritance") if deep else []
        return any(
            self.python(dwarf_ref(self.attr(part, "type")), deep, seen)
            for part in parts
            if "external" not in self.dies[part][2]
        )

    def scope(self, offset):
        names, parent = [], self.dies[offset][1]
        while parent is not None and self.dies[parent][0] != "DW_TAG_compile_unit":
            if self.dies[parent][0] in NAMED_SCOPES and "name" in self.dies[parent][2]:
                names.append(dwarf_text(self.dies[parent][2]["name"]))
            parent = self.dies[parent][1]
        return "::".join(reversed(names))

    def type_name(self, offset, depth=0):
        """The type at `offset` as C++ spells it, near enough for a report."""
        if offset not in self.dies or depth > 16:
            return "void"
        tag, _, attrs, _ = self.dies[offset]
        inner = dwarf_ref(attrs.get("type"))
        suffix = {
            "DW_TAG_const_type": " const",
            "DW_TAG_volatile_type": " volatile",
            "DW_TAG_pointer_type": "*",
            "DW_TAG_reference_type": "&",
            "DW_TAG_rvalue_reference_type": "&&",
            "DW_TAG_array_type": "[]",
        }.get(tag)
        if suffix is not None:
            return self.type_name(inner, depth + 1) + suffix
        if "name" in attrs:
            scope = self.scope(offset)
            return (scope + "::" if scope else "") + dwarf_text(attrs["name"])
        return {
            "DW_TAG_union_type": "an anonymous union",
            "DW_TAG_subroutine_type": "a function",
            "DW_TAG_ptr_to_member_type": "a pointer to member",
        }.get(tag, "an unnamed type")

    def place(self, defined, variable):
        """(path, line) where a variable is declared: where it is defined, if apart from its
        declaration (a static data member), with the declaration's file unless the definition names
        another. An unnamed one (a structured binding, an anonymous union) has no place of its own:
        its type has (an anonymous union), or the names it binds, or else its scope."""
        parent = self.dies[variable][1]
        candidates = [defined, variable]
        if "decl_file" not in self.dies[variable][2]:
            kind = dwarf_ref(self.attr(variable, "type"))
            later = [o for o in self.dies if o > variable and self.dies[o][1] == parent]
            if self.dies.get(kind, ("",))[0] == "DW_TAG_union_type":
                candidates.append(kind)
            candidates += later[:1] + [parent]
        for at in candidates:
            if at in self.dies and "decl_file" in self.dies[at][2]:
                unit = self.dies[at][3]
                files = self.files.get(dwarf_number(self.attr(unit, "stmt_list")), {})
                line = dwarf_number(self.attr(defined, "decl_line")) if at == variable else None
                line = line or dwarf_number(self.dies[at][2].get("decl_line"))
                return files.get(dwarf_number(self.dies[at][2]["decl_file"])), line
        return None, None

    def qualified(self, offset):
        """The type at `offset` without const, volatile and typedefs, named with its scope."""
        for _ in range(16):
            if self.dies.get(offset, ("",))[0] not in (
                "DW_TAG_const_type",
                "DW_TAG_volatile_type",
                "DW_TAG_typedef",
            ):
                break
            offset = dwarf_ref(self.attr(offset, "type"))
        if offset not in self.dies or "name" not in self.dies[offset][2]:
            return None
        scope = self.scope(offset)
        return (scope + "::" if scope else "") + dwarf_text(self.dies[offset][2]["name"])
