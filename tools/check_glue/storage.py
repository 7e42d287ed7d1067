"""The storage rule: what a module keeps beyond a call sits in its state (py_core.hpp: keep, kept,
kept_name, this_module), where the collector sees it and teardown releases it. So every variable of
static or thread storage in the package's own files (a static or thread_local anywhere, any variable
at namespace scope, a static data member) is reported unless it is constexpr, of a plain type, or a
constant, as a Python object kept or as C++ state, whichever it is. Read from the built modules'
debug information, so no spelling hides a variable and no declaration of a function is taken for
one."""

import re
import subprocess

from check_glue.dwarf import SCOPES_OF_CODE, dwarf_ref, dwarf_text
from check_glue.report import OBJECT_KEPT

# A variable holds no Python object and no state when it is constexpr, of a type on this short list
# (through typedefs, const and arrays): numbers (built-in types and enumerations), texts (pointers to
# characters, string views), atomics of those and std::atomic_flag, pointers to code (functions and
# members), types that hold nothing (a lambda without captures, a tag), and the C interface's
# definition tables below, texts and function pointers that the interpreter reads; or when it is a
# constant (see constant()). Anything else is reported: a pybind11 type, a PyObject*, a pointer to
# anything but code, a text or a constant, a reference, a struct or a container that may change.
DEFINITION_TABLES = {
    "PyMethodDef", "PyModuleDef", "PyModuleDef_Slot", "PyGetSetDef", "PyMemberDef", "PyType_Slot",
    "PyType_Spec",
}  # fmt: skip
TEXT_UNITS = {"char", "signed char", "unsigned char", "wchar_t", "char8_t", "char16_t", "char32_t"}
# The pointers of the state itself (py_core.hpp): the one way back to a module's state and to each
# struct of kept handles. They point at C++ objects that the interpreter's state dict owns.
STATE_POINTERS = {("include/nimbra/py_core.hpp", "state"), ("include/nimbra/py_core.hpp", "found")}
# A location that is an address, or an offset in the thread's storage: static or thread storage
# (but for a value computed from one: a reference bound to a static).
STATIC_LOCATION = re.compile(r"^(?!.*DW_OP_(?:stack|implicit)_value).*(?:DW_OP_addr\b|tls_address)")
# The standard library's values and containers whose const object gives only const access to what it
# holds (their insides are pointers to what they own): one is a constant when what it holds is.
DEEP_CONST = re.compile(
    r"(?:basic_string|vector|deque|list|forward_list|(?:unordered_)?(?:multi)?(?:map|set)|array"
    r"|pair|tuple|optional|variant|bitset|duration|time_point|basic_string_view)<"
)
STD = re.compile(r"std(?:::(?:__\w+|chrono))*")


def plain(dwarf, offset, depth=0):
    """Whether a variable of the type at `offset` is of a type on the short list."""
    if offset not in dwarf.dies or depth > 16:
        return False
    tag, _, attrs, _ = dwarf.dies[offset]
    inner = dwarf_ref(attrs.get("type"))
    name = dwarf_text(attrs.get("name"))
    if tag in ("DW_TAG_base_type", "DW_TAG_enumeration_type", "DW_TAG_ptr_to_member_type"):
        return True
    if tag in ("DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_array_type"):
        return plain(dwarf, inner, depth + 1)
    if tag == "DW_TAG_typedef":
        return name in DEFINITION_TABLES or plain(dwarf, inner, depth + 1)
    if tag == "DW_TAG_pointer_type":  # to code, or to a text
        while dwarf.dies.get(inner, ("",))[0] in (
            "DW_TAG_const_type",
            "DW_TAG_volatile_type",
            "DW_TAG_typedef",
            "DW_TAG_pointer_type",
        ):
            inner = dwarf_ref(dwarf.attr(inner, "type"))
        kind = dwarf.dies.get(inner, ("",))[0]
        return kind == "DW_TAG_subroutine_type" or (
            kind == "DW_TAG_base_type" and dwarf_text(dwarf.attr(inner, "name")) in TEXT_UNITS
        )
    if tag in ("DW_TAG_structure_type", "DW_TAG_class_type"):
        if name in DEFINITION_TABLES:
            return True
        if dwarf.scope(offset) == "std":
            if name.startswith("atomic<"):
                params = dwarf.type_params(offset)
                return len(params) == 1 and plain(dwarf, params[0], depth + 1)
            if name == "atomic_flag":  # an atomic of a flag, as std::atomic<bool> is
                return True
            if name.startswith("basic_string_view<"):
                return True  # a text it does not own: a literal's, as a const char* is
        # A type that holds nothing (a lambda without captures, a tag), once complete.
        return "declaration" not in attrs and not any(
            "external" not in dwarf.dies[part][2]
            for part in dwarf.kids(offset, "DW_TAG_member", "DW_TAG_inheritance")
        )
    return False


def constant(dwarf, offset):
    """Whether a variable of the type at `offset` is a constant: const itself (or its elements, for
    an array), holding no Python object, and nothing in it can change through it: no mutable member,
    no pointer or reference but to code, a text or a constant (a const std::string, a const array of
    a struct of numbers and texts, a const std::chrono::seconds; not a const std::unique_ptr, whose
    object may change)."""
    at, const = offset, False
    for _ in range(16):
        tag = dwarf.dies.get(at, ("",))[0]
        if tag == "DW_TAG_const_type":
            const = True
        elif tag not in ("DW_TAG_typedef", "DW_TAG_volatile_type", "DW_TAG_array_type"):
            break
        at = dwarf_ref(dwarf.attr(at, "type"))
    return const and not dwarf.python(offset) and unchanging(dwarf, offset, set())


def unchanging(dwarf, offset, seen):
    """Whether nothing a const object of the type at `offset` holds can change through it."""
    if offset is None:  # void, behind a pointer to const
        return True
    if offset not in dwarf.dies:
        return False
    if offset in seen:
        return True
    seen.add(offset)
    tag, _, attrs, _ = dwarf.dies[offset]
    inner = dwarf_ref(attrs.get("type"))
    if tag in (
        "DW_TAG_base_type",
        "DW_TAG_enumeration_type",
        "DW_TAG_ptr_to_member_type",
        "DW_TAG_subroutine_type",
    ):
        return True
    if tag in ("DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_typedef", "DW_TAG_array_type"):
        return unchanging(dwarf, inner, seen)
    if tag in ("DW_TAG_pointer_type", "DW_TAG_reference_type", "DW_TAG_rvalue_reference_type"):
        if plain(dwarf, offset):  # to code or to a text
            return True
        while dwarf.dies.get(inner, ("",))[0] in ("DW_TAG_typedef", "DW_TAG_volatile_type"):
            inner = dwarf_ref(dwarf.attr(inner, "type"))
        if inner is None:
            return False  # a pointer to void that is not const
        target = dwarf.dies.get(inner, ("",))[0]
        if target == "DW_TAG_subroutine_type":
            return True
        return target == "DW_TAG_const_type" and unchanging(dwarf, inner, seen)
    if tag not in ("DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type"):
        return False
    if plain(dwarf, offset):
        return True
    if "declaration" in attrs:
        return False
    name = dwarf_text(attrs.get("name"))
    if STD.fullmatch(dwarf.scope(offset)) and DEEP_CONST.match(name):
        return all(unchanging(dwarf, t, seen) for t in dwarf.type_params(offset))
    parts = dwarf.kids(offset, "DW_TAG_member", "DW_TAG_inheritance")
    return all(
        "mutable" not in dwarf.dies[part][2]
        and unchanging(dwarf, dwarf_ref(dwarf.attr(part, "type")), seen)
        for part in parts
        if "external" not in dwarf.dies[part][2]
    )


def local_statics(library):
    """The symbols of function-local statics (`_ZZ...`) and of their guards (`_ZGVZ...`): a static
    whose value the optimiser keeps in no variable of its own still has its guard."""
    run = subprocess.run(
        ["nm", "--defined-only", str(library)], capture_output=True, text=True, check=False
    )
    return [
        symbol.removeprefix("_ZGV").removeprefix("_Z")
        for *_, symbol in (line.split() for line in run.stdout.splitlines())
        if symbol.startswith(("_ZZ", "_ZGVZ"))
    ]


def kept_in_storage(dwarf, library):
    """Each variable of static or thread storage in `library` that is neither constexpr nor of a
    plain type: [path, line, name, type, whether it holds a Python object], whatever file declares
    it."""
    dies = dwarf.dies
    statics = None
    copies = {}
    for offset, (tag, _, attrs, _) in dies.items():
        if tag == "DW_TAG_variable" or (tag == "DW_TAG_member" and "external" in attrs):
            copies.setdefault(dwarf.origin(offset), []).append(offset)
    found = []
    for variable, offsets in copies.items():
        tag, parent, attrs, _ = dies[variable]
        function = parent
        while function is not None and dies[function][0] not in SCOPES_OF_CODE:
            function = dies[function][1]
        # In a function, a variable of static or thread storage is the one whose location is an
        # address (or a thread's offset), or whose symbol or guard the module holds; elsewhere
        # every variable is.
        if function is not None and not any(
            STATIC_LOCATION.search(dies[o][2].get("location", "")) for o in offsets
        ):
            while function is not None and dies[function][0] != "DW_TAG_subprogram":
                function = dies[function][1]
            linkage = dwarf_text(dwarf.attr(dwarf.origin(function), "linkage_name"))
            name = dwarf_text(attrs.get("name"))
            if not linkage.startswith("_Z") or not name:
                continue
            if statics is None:
                statics = local_statics(library)
            local = f"Z{linkage[2:]}E{len(name)}{name}"
            if not any(s == local or s.startswith(local + "_") for s in statics):
                continue
        if any("const_expr" in dies[o][2] for o in offsets):
            continue
        kind = dwarf_ref(attrs.get("type"))
        if plain(dwarf, kind) or constant(dwarf, kind):
            continue
        defined = next(
            (o for o in offsets if "decl_line" in dies[o][2] and o != variable), variable
        )
        path, line = dwarf.place(defined, variable)
        name = dwarf_text(attrs.get("name")) or (
            "an anonymous union"
            if dies.get(kind, ("",))[0] == "DW_TAG_union_type"
            else "a structured binding"
        )
        found.append([path, line, name, dwarf.type_name(kind), dwarf.python(kind)])
    return found


# What to do with C++ state of static storage, by its type: a lock or a once-flag cannot be made
# constant, and a once-flag's work is what kept<T> does once per module.
ADVICE = [
    (
        re.compile(r"\bstd::once_flag\b"),
        (
            "make what it guards once per module with kept<T>(make) of py_core.hpp, which makes "
            "the module's struct on first use, or as a function-local static constant, which C++ "
            "makes once; a flag for the whole process outlives the module's state"
        ),
    ),
    (
        re.compile(
            r"\bstd::(?:recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b"
            r"|\bstd::condition_variable"
        ),
        (
            "keep it in the module's state beside what it guards, as kept<T> does (a mutable "
            "member of the struct, which kept<T> hands out const)"
        ),
    ),
]
CPP_STATE = (
    "keep it in the module's state, as kept<T> does, or make it a constant (constexpr, or const of "
    "a type whose value cannot change through it)"
)


def storage_problems(places):
    """The findings of {(path, line): {variable: (type, whether it holds a Python object)}}: one line
    for the Python objects of a place, one for its C++ state."""
    found = []
    for (rel, line), variables in sorted(places.items()):
        objects = [f"{v}, of type {k}" for v, (k, python) in variables.items() if python]
        if objects:
            found.append(f"{rel}:{line}: {OBJECT_KEPT}: {'; '.join(objects)}")
        if len(objects) < len(variables):
            kinds = list(dict.fromkeys(k for k, python in variables.values() if not python))
            names = ", ".join(v for v, (_, python) in variables.items() if not python)
            advice = dict.fromkeys(
                next((a for pattern, a in ADVICE if pattern.search(k)), CPP_STATE) for k in kinds
            )
            found.append(
                f"{rel}:{line}: C++ state of static storage ({', '.join(kinds)}): {names} "
                f"({'; '.join(advice)})"
            )
    return found
