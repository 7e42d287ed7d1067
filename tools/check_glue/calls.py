"""The glue's rules read from what a built module calls, inlined or not, however the source names it
(an alias, a using-declaration, a macro): a pybind11 class, enum or exception type, a function made
outside the package's one function type, a type made outside build_type, module_::import outside
module.hpp, getattr with a default, and a shared pointer made to hold a Python object that no
collector is shown."""

import re

from check_glue.dwarf import SCOPES_OF_CODE, WRAPPING_TYPES, dwarf_number, dwarf_ref, dwarf_text
from check_glue.report import GETATTR, IMPORT, OBJECT_KEPT, PYBIND_CLASS

# {kind: (what is found, the files of the glue where it belongs)}.
CALLED = {
    "class": (PYBIND_CLASS, set()),
    "pybind type": (
        (
            "a Python type made by pybind11 (native_enum, register_exception, exception): make the "
            "class on its Python base (enum.Enum, an exception type) with make_class of py_class.hpp"
        ),
        set(),
    ),
    "function": (
        (
            "a Python function made outside the package's one function type (pybind11's module_::def "
            "or cpp_function): bind a module function with publish of publish.hpp, make one with "
            "make_function or make_closure of py_function.hpp, a method with make_class's method"
        ),
        set(),
    ),
    "c function": (
        (
            "a function or method made by the C interface (PyCFunction_New, PyCMethod_New, "
            "PyDescr_New...) outside the package's one function type: use publish, make_function or "
            "make_closure"
        ),
        {"include/nimbra/detail/function_type.hpp"},
    ),
    "type": (
        (
            "a type made outside build_type (nimbra/detail/type_tables.hpp), the one way a "
            "type of ours is made with PyType_FromSpec: use cpp_class<T> of py_cpp_class.hpp for a "
            "class holding C++ state, make_class of py_class.hpp on Python bases"
        ),
        {"include/nimbra/detail/type_tables.hpp"},
    ),
    "import": (IMPORT, {"include/nimbra/module.hpp"}),
    "getattr": (GETATTR, set()),
    "shared": (OBJECT_KEPT, set()),
}
CALLS = ("DW_TAG_inlined_subroutine", "DW_TAG_call_site", "DW_TAG_GNU_call_site")
# The interpreter's calls that make a type or a function.
C_TYPES = {
    "PyType_FromSpec", "PyType_FromSpecWithBases", "PyType_FromModuleAndSpec",
    "PyType_FromMetaclass", "PyType_Ready", "PyStructSequence_NewType",
    "PyStructSequence_InitType", "PyStructSequence_InitType2",
}  # fmt: skip
C_FUNCTIONS = {
    "PyCFunction_New", "PyCFunction_NewEx", "PyCMethod_New", "PyDescr_NewMethod",
    "PyDescr_NewClassMethod", "PyInstanceMethod_New",
}  # fmt: skip
STRUCTS = ("DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type")


def called_kind(dwarf, callee):
    """Which kind of CALLED a function is, or None: a member of a pybind11 class template (class_,
    and so classh and enum_, whose constructors are class_'s too), of native_enum or exception,
    register_exception, a member of cpp_function or module_::def, the interpreter's calls that make
    a type or a function, module_::import, getattr with a default, or a shared pointer made to hold
    a Python object or a struct holding one (make_shared, allocate_shared or a shared_ptr
    constructor whose type is a pybind11 type, a PyObject, or a container or struct holding one);
    "shared?" where the struct's name decides (see shown_to_the_collector)."""
    declared = dwarf.origin(callee)
    if dwarf.dies[declared][0] != "DW_TAG_subprogram":
        return None
    name = dwarf_text(dwarf.attr(declared, "name"))
    scope = dwarf.scope(declared)
    if not scope:
        if name in C_TYPES:
            return "type"
        return "c function" if name in C_FUNCTIONS else None
    if re.match(r"pybind11::(?:class_|enum_)<", scope):
        return "class"
    if re.match(r"pybind11::(?:native_enum|exception)<", scope) or (
        scope == "pybind11" and re.match(r"register_(?:local_)?exception<", name)
    ):
        return "pybind type"
    if scope == "pybind11::cpp_function" or (
        scope == "pybind11::module_" and re.match(r"def(?:<|$)", name)
    ):
        return "function"
    if scope == "pybind11::module_" and name == "import":
        return "import"
    if scope == "pybind11" and name == "getattr":
        return "getattr" if len(dwarf.kids(declared, "DW_TAG_formal_parameter")) == 3 else None
    held = shared_type(dwarf, callee)
    if held is None or not dwarf.python(held):
        return None
    return "shared" if dwarf.python(held, deep=False) else "shared?"


def shared_type(dwarf, callee):
    """The type a shared pointer is made to hold, where `callee` makes one (make_shared,
    allocate_shared, a shared_ptr constructor), or None."""
    declared = dwarf.origin(callee)
    name = dwarf_text(dwarf.attr(declared, "name"))
    scope = dwarf.scope(declared)
    params = None
    if scope == "std" and re.match(r"(?:make|allocate)_shared<", name):
        params = dwarf.type_params(callee)
    elif re.fullmatch(r"std::(?:__)?shared_ptr<.*>", scope) and name.endswith("shared_ptr"):
        params = dwarf.type_params(dwarf.dies[declared][1])
    return params[0] if params else None


def shown_to_the_collector(dwarf):
    """The types (named with their scope) that the value of a class holding C++ state holds, through
    its members, bases, pointers and containers: cpp_class<T>'s instances show the collector every
    object their value holds (T::each_object), so a struct kept by shared pointers there is seen."""
    dies, by_name = dwarf.dies, {}
    for offset, (tag, _, attrs, _) in dies.items():
        if tag in STRUCTS and "declaration" not in attrs and "name" in attrs:
            by_name.setdefault(dwarf_text(attrs["name"]), []).append(offset)
    todo = [
        t
        for n, offsets in by_name.items()
        if n.startswith("CppInstance<")
        for o in offsets
        if dwarf.scope(o) == "nimbra::detail"
        for t in dwarf.type_params(o)
    ]
    held, seen = set(), set()
    while todo:
        offset = todo.pop()
        if offset is None or offset in seen or offset not in dies:
            continue
        seen.add(offset)
        tag, _, attrs, _ = dies[offset]
        if tag in WRAPPING_TYPES:
            todo.append(dwarf_ref(attrs.get("type")))
            continue
        if tag not in STRUCTS:
            continue
        name = dwarf.qualified(offset)
        if name is not None:
            held.add(name)
        # a declaration here is complete in another unit of the module
        copies = [offset]
        if "declaration" in attrs:
            raw = dwarf_text(attrs.get("name"))
            copies += [o for o in by_name.get(raw, []) if dwarf.qualified(o) == name]
        for at in copies:
            todo += dwarf.type_params(at)
            todo += [
                dwarf_ref(dwarf.attr(part, "type"))
                for part in dwarf.kids(at, "DW_TAG_member", "DW_TAG_inheritance")
                if "external" not in dies[part][2]
            ]
    return held


def calls_in_build(dwarf):
    """Each call of a CALLED kind that the module makes: [path, line, kind]. An inlined call has
    its own place; an out-of-line one the place of the function that makes it. Whether the place
    is a file of ours is left to the caller: a call that pybind11 makes of its own is not ours."""
    kinds, found, shown = {}, [], None
    for offset, (tag, parent, attrs, _) in dwarf.dies.items():
        callee = dwarf_ref(attrs.get("origin"))
        if tag not in CALLS or callee not in dwarf.dies:
            continue
        if callee not in kinds:
            kind = called_kind(dwarf, callee)
            if kind == "shared?":
                if shown is None:
                    shown = shown_to_the_collector(dwarf)
                kind = None if dwarf.qualified(shared_type(dwarf, callee)) in shown else "shared"
            kinds[callee] = kind
        if kinds[callee] is None:
            continue
        if tag == "DW_TAG_inlined_subroutine":
            line = dwarf_number(attrs.get("call_line"))
            found.append([dwarf.path(offset, "call_file"), line, kinds[callee]])
            continue
        while parent is not None and dwarf.dies[parent][0] not in SCOPES_OF_CODE - {
            "DW_TAG_lexical_block"
        }:
            parent = dwarf.dies[parent][1]
        declared = (
            next((at for at in dwarf.chain(parent) if "decl_file" in dwarf.dies[at][2]), None)
            if parent is not None
            else None
        )
        if declared is not None:
            line = dwarf_number(dwarf.attr(declared, "decl_line"))
            found.append([dwarf.path(declared, "decl_file"), line, kinds[callee]])
    return [list(f) for f in dict.fromkeys(tuple(f) for f in found)]
