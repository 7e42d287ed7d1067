"""The glue checks on a copy of the sources: the tree as it is passes, and each way of keeping a
Python object outside a module's state, of making a class outside make_class, of importing outside
the one form, of swallowing a forced unwinding, and the rest, is found with the file and line that
hold it; what a comment or a literal says is not code and passes."""

import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
# A module of the copied tree's own, so that whatever is found in it comes from the test's lines.
PROBE = "src/valtrix/nimbra/utils/probe.cpp"
PROBE_HEAD = '#include "nimbra/module.hpp"\n\nnamespace nimbra::probe {\n'
PROBE_TAIL = "\n}  // namespace nimbra::probe\n\nNIMBRA_MODULE(probe, m) {}\n"
FIRST_LINE = PROBE_HEAD.count("\n") + 1


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("glue")
    for part in ("src", "include"):
        shutil.copytree(
            TOP / part, root / part, ignore=shutil.ignore_patterns("*.so", "__pycache__")
        )
    for part in ("cmake/modules.cmake", "tools/check-glue"):
        (root / part).parent.mkdir(exist_ok=True)
        shutil.copy2(TOP / part, root / part)
    copy_checks(root)
    return root


def copy_checks(root):
    """The checks' own files beside the entry script, as the checkout holds them."""
    shutil.copytree(
        TOP / "tools" / "check_glue",
        root / "tools" / "check_glue",
        ignore=shutil.ignore_patterns("__pycache__"),
    )


def check(root, *args):
    result = subprocess.run(
        [sys.executable, str(root / "tools" / "check-glue"), *args],
        capture_output=True,
        text=True,
        check=False,
    )
    return result.returncode, result.stdout + result.stderr


@contextlib.contextmanager
def placed(root, files):
    """The given files written into the tree for the block, then the tree as it was."""
    saved = {}
    for rel, text in files.items():
        path = root / rel
        saved[path] = path.read_text() if path.exists() else None
        path.write_text(text)
    try:
        yield
    finally:
        for path, text in saved.items():
            if text is None:
                path.unlink()
            else:
                path.write_text(text)


def check_probe(root, lines, **more):
    """The checks' findings with `lines` placed in the probe module, starting at FIRST_LINE."""
    with placed(root, {PROBE: PROBE_HEAD + lines + PROBE_TAIL, **more}):
        return check(root)


def findings_at(output, rel, line):
    return [f for f in output.splitlines() if f.strip().startswith(f"{rel}:{line}:")]


# In a case of several lines, the one the finding belongs to ends with this comment (which the
# checks do not read); otherwise it is the first.
HERE = "// <- here"


def marked(lines, first=FIRST_LINE):
    at = [i for i, text in enumerate(lines.splitlines()) if text.endswith(HERE)]
    return first + (at[0] if at else 0)


def test_the_tree_as_it_is_passes(tree):
    status, output = check(tree)
    assert status == 0, output


# Ways of keeping an object that the sources show whatever the build makes of them (the variables
# of static or thread storage are read from the built modules, below).
@pytest.mark.parametrize(
    "line",
    [
        "PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;",
        "auto slot = std::make_shared<py::object>();",
        'auto f = [hook](ArgsOf<kDeepUpdate> a) { return hook(a["from_dict"]); };',
        "namespace p = pybind11;\nauto slot = std::make_shared<p::object>();  // <- here",
    ],
)
def test_an_object_kept_outside_the_state_is_found(tree, line):
    status, output = check_probe(tree, line)
    assert status == 1
    assert any("state" in f for f in findings_at(output, PROBE, marked(line))), output


@pytest.mark.parametrize(
    "line, words",
    [
        ('void bind(py::module_& m) { py::class_<Thing>(m, "Thing"); }', "make_class"),
        ('void f() { auto json = py::module_::import("json"); }', "import_names"),
        ('void f() { auto json = pybind11::module::import("json"); }', "import_names"),
        ('m.attr("json") = py::module_::import("json");', "import_as"),
        ('PyObject* json = PyImport_ImportModule("json");', "raw import"),
        ("PyObject* json = PyImport_Import(name);", "raw import"),
        ('auto print = import_names("builtins", {"print"})[0];', "builtins"),
        ('auto print = import_names(R"(builtins)", {"print"})[0];', "builtins"),
        ('auto print = import_bound("builtins").attr("print");', "builtins"),
        ('void f() { auto json = py::module_::import("json"); }', "import_bound"),
        ('py::object print = py::module_::import("builtins").attr("print");', "builtins"),
        ('void body(py::module_& m) { import_from(m, "builtins", {"print"}); }', "builtins"),
        ("py::handle t(reinterpret_cast<PyObject*>(&PyLong_Type));", "builtin_type"),
        ("py::handle t((PyObject*)&PyLong_Type);", "builtin_type"),
        ("f((PyObject *) (&PyFloat_Type));", "builtin_type"),
        ('void bind(py::module_& m) { pybind11::class_<Thing>(m, "Thing"); }', "make_class"),
        ('py::object v = py::getattr(obj, "name", py::none());', "get_optional"),
        ("auto v = pybind11::getattr(obj, name, f(a, b));", "get_optional"),
        (
            'auto v = py::reinterpret_steal<py::object>(PyObject_GetAttrString(o, "x"));',
            "steal_or_throw",
        ),
        (
            'py::str s = pybind11::reinterpret_steal<py::str>(::PyUnicode_FromString("x"));',
            "steal_or_throw",
        ),
        ("f(reinterpret_cast<PyObject *>( & PySuper_Type ));", "builtin_type"),
        ('py::object name = intern("name");', "interned"),
        ('py::object name = nimbra::intern(std::string("name"));', "interned"),
        ('PyObject* name = PyUnicode_InternFromString("name");', "interned"),
        ("coro::Ref r = coro::call(f, {});", "raw call layer"),
        ("using coro::Ref;", "raw call layer"),
        ('auto r = coro::call_method(o, "send", {x});', "raw call layer"),
        # pybind11 through a namespace alias or a using-declaration, and a bare getattr, which
        # argument-dependent lookup finds for an object argument
        (
            'namespace p = pybind11;\nauto v = p::getattr(obj, "name", p::none());  // <- here',
            "get_optional",
        ),
        (
            "namespace p = py;\nauto v = p::getattr(obj, name, fallback);  // <- here",
            "get_optional",
        ),
        (
            'using pybind11::getattr;\nauto v = getattr(obj, "name", fallback);  // <- here',
            "get_optional",
        ),
        (
            'using namespace py;\nvoid f() { auto v = getattr(obj, "x", none()); }  // <- here',
            "get_optional",
        ),
        ('void f(py::handle o) { auto v = getattr(o, "x", py::none()); }', "get_optional"),
        (
            'namespace p = pybind11;\nvoid bind(py::module_& m) { p::class_<Thing>(m, "T"); }  // <- here',
            "make_class",
        ),
        ("using Bound = py::class_<Thing>;", "make_class"),
        (
            'using pybind11::class_;  // <- here\nvoid bind(py::module_& m) { class_<Thing>(m, "T"); }',
            "make_class",
        ),
        (
            'using namespace pybind11;\nvoid bind(module_& m) { class_<Thing>(m, "T"); }  // <- here',
            "make_class",
        ),
        (
            'namespace p = pybind11;\nvoid f() { auto j = p::module_::import("json"); }  // <- here',
            "import_names",
        ),
        # a raw call's new reference stolen in a later statement
        (
            (
                'void f(py::handle o) {\n  PyObject* r = PyObject_GetAttrString(o.ptr(), "x");\n'
                "  auto v = py::reinterpret_steal<py::object>(r);  // <- here\n}"
            ),
            "steal_or_throw",
        ),
        (
            (
                "py::object f(py::handle o) {\n  PyObject* r = PyObject_Str(o.ptr());\n"
                "  if (!r) throw py::error_already_set();\n"
                "  return py::reinterpret_steal<py::object>(r);  // <- here\n}"
            ),
            "steal_or_throw",
        ),
        (
            (
                "namespace p = pybind11;\nvoid f(py::handle o) {\n  PyObject* s;\n"
                "  s = PyObject_Repr(o.ptr());\n  if (s == nullptr) {\n    throw p::error_already_set();\n"
                "  }\n  p::str text = p::reinterpret_steal<p::str>(s);  // <- here\n}"
            ),
            "steal_or_throw",
        ),
        (
            (
                "void f(py::handle o) {\n  PyObject* r{PyNumber_Long(o.ptr())};\n"
                "  auto v = py::steal<py::object>(r);  // <- here\n}"
            ),
            "steal_or_throw",
        ),
        ("void f() { try { g(); } catch (...) {} }", "catch (...)"),
        ("void f() { try { g(); } catch (...) { /* throw; */ } }", "catch (...)"),
        ('void f() { try { g(); } catch (...) { log("throw;"); } }', "catch (...)"),
        (
            "void f() { try { g(); } catch (abi::__forced_unwind&) {} catch (...) {} }",
            "catch (...)",
        ),
        (
            (
                "void f() {\n  try {\n    g();\n  } catch (py::error_already_set&) {\n    throw;\n"
                "  } catch (...) {  // <- here\n    PyErr_Clear();\n  }\n}"
            ),
            "catch (...)",
        ),
        ("constexpr std::int64_t kDay = 86'400'000'000'000;", "kNsPerDay"),
        ("constexpr std::int64_t kDay = 86400 * 1000000000;", "kNsPerDay"),
        ('m.attr("f") = make_function<kSig>(f);', "publish"),
        ("bind_decorated(m, f);", "publish"),
        ("bool b = PyObject_IsInstance(o, t) == 1;", "py_ops.hpp"),
        ('#include "nimbra/detail/function_type.hpp"', "detail"),
        ("#include <nimbra/detail/coroutine_type.hpp>", "detail"),
        ("PYBIND11_MODULE(other, m) {}", "PYBIND11_MODULE"),
        ('extern "C" PyObject* PyInit_other() { return nullptr; }', "PyInit_"),
    ],
)
def test_another_way_than_the_one_way_is_found(tree, line, words):
    status, output = check_probe(tree, line)
    assert status == 1
    assert any(words in f for f in findings_at(output, PROBE, marked(line))), output


@pytest.mark.parametrize(
    "lines",
    [
        '// static py::object cached; py::module_::import("json"); intern("x"); catch (...) {}',
        '/* static py::object cached;\n   PyImport_ImportModule("json"); bind_decorated */',
        'constexpr const char* kDoc = "static py::object x; intern(\\"a\\") catch (...) {}";',
        'constexpr auto kRaw = R"doc(say "hi) static py::object x; intern(")doc";',
        'constexpr const char* kText = u8"PyImport_Import(x) coro::Ref";',
        "static py::object helper(py::handle value) { return py::str(value); }",
        "static py::object helper(py::handle value);",
        "static PyObject* call(PyObject* self, PyObject* const* argv, size_t n, PyObject* kw);",
        "static py::object make();",
        "static py::object operator()(py::handle x) { return py::none(); }",
        'static constexpr auto kSig = signature(arg_made("d", [] { return py::object(); }));',
        "static int calls = 0;",
        "static constexpr std::int64_t kDays = 7 * 24;",
        "static_assert(sizeof(py::object) == sizeof(void*));",
        "void f() { try { g(); } catch (...) { set_python_error(); } }",
        "void f() { try { g(); } catch (...) { cleanup(); throw; } }",
        "void f() { try { g(); } catch (abi::__forced_unwind&) { throw; } catch (...) {} }",
        'void f() { py::handle name = kept_name("name"); }',
        'void f() { std::vector<py::object> json = import_names("json", {"dumps"}); }',
        'void body(py::module_& m) { import_as(m, "json"); }',
        'void f() { py::object table = text_tuple({"builtins"}); }',
        'void f() { py::object print = builtin("print"); }',
        "void f() { py::object n = builtin_type(PyLong_Type)(text); }",
        "constexpr std::int64_t kDay = dates::kNsPerDay;",
        'void f() { auto out = coro::make_coroutine("q", "q", body); }',
        '// #include "nimbra/detail/function_type.hpp"',
        # another namespace's getattr, and a raw call whose null is not always an error
        'namespace cal = nimbra::calendar;\nvoid f() { auto v = cal::getattr(a, "b", c); }',
        'void f() { auto v = other::getattr(a, "b", c); auto w = obj.getattr(a, b, c); }',
        (
            "py::object f(py::handle o) {\n  PyObject* v = PyObject_GetAttr(o.ptr(), name);\n"
            "  if (v != nullptr) return py::reinterpret_steal<py::object>(v);\n"
            "  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();\n"
            "  PyErr_Clear();\n  return py::object();\n}"
        ),
        (
            "py::object f(py::handle it) {\n  PyObject* item = PyIter_Next(it.ptr());\n"
            "  if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();\n"
            "  return py::reinterpret_steal<py::object>(item);\n}"
        ),
        "py::object f(PyObject* made) { return py::reinterpret_steal<py::object>(made); }",
        # declarations of functions are not variables, unnamed class-type parameters included
        "static void f(py::handle);",
        "static py::object g(py::handle, PyObject*, const py::str&);",
        # a shared pointer to a struct of ours, where a file brings a pybind11 name in unqualified
        "using pybind11::getattr;\nstruct Copy {\n  int x;\n};\nauto c = std::make_shared<Copy>();",
        "using py::module_;\nstd::shared_ptr<const std::vector<int>> made;",
        "py::object helper(py::handle value);",
        "void f(py::handle);",
        "namespace {\nint helper(int x) { return x; }\nconstexpr int kLimit = 3;\n}",
        "struct Names {\n  py::handle a;\n  static py::object make(py::handle);\n};",
        "template <class T>\nconcept Plain = std::is_integral_v<T>;",
        # constexpr, and the short list of plain types
        'constexpr const char* kName = "x";',
        'const char* const kNames[] = {"a", "b"};',
        'static const char* const kPairs[][2] = {{"a", "b"}};',
        "inline std::atomic<bool> ready{false};",
        "static std::atomic<std::int64_t> calls{0};",
        "thread_local const std::uintptr_t floor = 0;",
        "static bool wants = false;",
        "unsigned long long seen = 0;",
        'static auto kText = "literal";',
        "static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};",
        'static PyType_Spec spec = {"x.y", 0, 0, 0, nullptr};',
        "using Hook = void (*)(int);\ninline Hook hook = nullptr;",
        "using Field = py::handle Names::*;\nconstexpr Field kFields[] = {nullptr};",
        # the one way of an optional read and of a raw call's new reference
        'void f() { py::object v = py::getattr(obj, "name"); }',
        'void f() { py::object v = get_optional(obj, "name"); }',
        'void f() { auto v = steal_or_throw(PyObject_GetAttrString(o, "x")); }',
        "void f() { auto v = py::reinterpret_steal<py::object>(made.release()); }",
    ],
)
def test_what_is_not_code_or_is_the_one_way_passes(tree, lines):
    _, output = check_probe(tree, lines)
    assert PROBE not in output, output


def test_a_header_beside_a_single_file_module_is_checked_as_its_code(tree):
    header = "src/valtrix/nimbra/utils/probe_text.hpp"
    status, output = check_probe(
        tree,
        '#include "probe_text.hpp"',
        **{header: '#pragma once\n\nauto v = py::getattr(o, "name", py::none());\n'},
    )
    assert status == 1
    assert any("get_optional" in f for f in findings_at(output, header, 3)), output


def test_a_header_no_module_includes_is_found(tree):
    stray = "src/valtrix/nimbra/utils/probe_text.hpp"
    status, output = check_probe(tree, "", **{stray: "#pragma once\n"})
    assert status == 1
    assert f"{stray}: a header that no module includes" in output


RAW_ISINSTANCE = (
    "inline bool f(PyObject* o, PyObject* t) {\n  return PyObject_IsInstance(o, t);  // <- here\n}"
)


@pytest.mark.parametrize(
    "header, line, found",
    [
        (
            "include/nimbra/probe.hpp",
            'inline void f() { auto j = py::module_::import("json"); }',
            True,
        ),
        (
            "include/nimbra/module.hpp",
            'inline void f() { auto j = py::module_::import("json"); }',
            False,
        ),
        ("include/nimbra/probe.hpp", RAW_ISINSTANCE, True),
        ("include/nimbra/py_ops.hpp", RAW_ISINSTANCE, False),
        ("include/nimbra/probe.hpp", 'auto v = py::getattr(o, "name", py::none());', True),
        ("include/nimbra/py_core.hpp", 'auto v = py::getattr(o, "name", py::none());', True),
        ("include/nimbra/probe.hpp", "inline void f() { try { g(); } catch (...) {} }", True),
        ("include/nimbra/probe.hpp", 'm.attr("f") = make_function<kSig>(f);', False),
        # a header of ours whatever its suffix or folder, and no folder but include/nimbra is a home
        ("include/nimbra/probe.h", "inline void f() { try { g(); } catch (...) {} }", True),
        ("include/nimbra/probe.hh", "inline void f() { try { g(); } catch (...) {} }", True),
        ("include/nimbra/probe.inc", "inline void f() { try { g(); } catch (...) {} }", True),
        ("include/nimbra/detail/probe.h", RAW_ISINSTANCE, True),
        ("include/other/probe.hpp", "inline void f() { try { g(); } catch (...) {} }", True),
        ("include/other/py_ops.hpp", RAW_ISINSTANCE, True),
        ("include/probe.hpp", 'auto v = py::getattr(o, "name", py::none());', True),
    ],
)
def test_headers_are_held_to_the_checks_but_where_the_raw_form_belongs(tree, header, line, found):
    path = tree / header
    path.parent.mkdir(exist_ok=True)
    before = path.read_text() if path.exists() else ""
    if before and not before.endswith("\n"):
        before += "\n"
    with placed(tree, {header: before + line + "\n"}):
        _, output = check(tree)
    assert "Traceback" not in output
    assert bool(findings_at(output, header, marked(line, before.count("\n") + 1))) == found, output


@pytest.mark.parametrize(
    "header",
    [
        # a folder module's header of any suffix serves that module
        "src/valtrix/nimbra/utils/webclient/probe.h",
        "src/valtrix/nimbra/utils/webclient/probe.inc",
        # a header beside single-file modules, of any suffix, whether or not one includes it
        "src/valtrix/nimbra/utils/probe_part.h",
    ],
)
def test_a_module_header_of_any_suffix_is_held_to_the_checks(tree, header):
    line = "inline void f() { try { g(); } catch (...) {} }"
    with placed(tree, {header: line + "\n"}):
        status, output = check(tree)
    assert status == 1
    assert any("catch (...)" in f for f in findings_at(output, header, 1)), output


def test_a_header_that_is_no_text_fails_with_a_message(tree):
    header = "include/nimbra/probe.hpp"
    (tree / header).write_bytes(b"#pragma once\n// \xff\xfe\n")
    try:
        status, output = check(tree)
    finally:
        (tree / header).unlink()
    assert status == 1
    assert f"{header}: cannot be read as UTF-8 text" in output
    assert "Traceback" not in output


@pytest.mark.parametrize(
    "entry",
    ["", "// NIMBRA_MODULE(probe, m) {}", "NIMBRA_MODULE(other, m) {}"],
)
def test_a_module_without_its_one_entry_is_found(tree, entry):
    text = PROBE_HEAD + "}\n" + entry + "\n"
    with placed(tree, {PROBE: text}):
        status, output = check(tree)
    assert status == 1
    assert "src/valtrix/nimbra/utils/probe: one NIMBRA_MODULE(probe, m) entry expected" in output


# Sources of a built probe module. A C++ frame with a destructor to run names the C++ routine; a C
# frame with a clean-up, compiled with -fexceptions, names the C one (as GCC gives clean-up-only
# frames when it optimises across translation units). OURS defines both, hidden, as py_core.hpp does.
CXX_FRAME = ("probe.cpp", "struct A { ~A(); };\nvoid g();\nvoid f() { A a; g(); }\n")
C_FRAME = (
    "probe_c.c",
    (
        "void done(int* p);\nvoid g(void);\n"
        "void h(void) { int x __attribute__((cleanup(done))) = 0; g(); }\n"
    ),
)


def ours(*routines):
    """A source that defines the given routines as py_core.hpp does: hidden, inline."""
    return "#include <unwind.h>\n" + "".join(
        f'extern "C" [[gnu::visibility("hidden"), gnu::used]] inline _Unwind_Reason_Code {routine}(\n'
        "    int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*, _Unwind_Context*) {\n"
        "  return _URC_FATAL_PHASE1_ERROR;\n}\n"
        for routine in routines
    )


BOTH = ("__gxx_personality_v0", "__gcc_personality_v0")
OURS = ("probe_ours.cpp", ours(*BOTH))
ONLY_CXX_OF_OURS = ("probe_ours.cpp", ours("__gxx_personality_v0"))


def build_probe(tmp_path, sources, debug=True, named_as=None, described=("targets", "commands")):
    """A probe module linked from `sources` into a stage, its objects in the build tree beside it,
    with debug information as the lint's build has it (or without), which names the sources as
    files of the folder `named_as` (or where they are, outside any tree). The tree describes itself
    as CMake's does (`described`): its targets in a reply of CMake's file API, its compile commands."""
    build = tmp_path / "build"
    target = "valtrix_nimbra_utils_probe"
    objects = build / "CMakeFiles" / f"{target}.dir"
    objects.mkdir(parents=True)
    library = (
        build / "stage" / "valtrix" / "nimbra" / "utils" / "probe.cpython-311-x86_64-linux-gnu.so"
    )
    library.parent.mkdir(parents=True)
    cxx = shutil.which("c++") or "g++"
    built, commands = [], []
    for name, text in sources:
        source = tmp_path / name
        source.write_text(text)
        obj = objects / f"{name}.o"
        flags = ["-x", "c", "-fexceptions"] if name.endswith(".c") else ["-std=c++20"]
        flags += ["-g"] if debug else []
        flags += [f"-fdebug-prefix-map={tmp_path}={named_as}"] if named_as else []
        command = [cxx, *flags, "-fPIC", "-c", str(source), "-o", str(obj)]
        subprocess.run(command, check=True)
        built.append(str(obj))
        commands.append(
            {"directory": str(build), "arguments": command, "file": str(source), "output": str(obj)}
        )
    subprocess.run([cxx, "-shared", *built, "-o", str(library)], check=True)
    if "targets" in described:
        describe_targets(build, tmp_path, {target: (library, [tmp_path / n for n, _ in sources])})
    if "commands" in described:
        (build / "compile_commands.json").write_text(json.dumps(commands))
    return build / "stage", library


def describe_targets(build, source, targets):
    """A reply of CMake's file API in the build tree listing `targets` ({name: (library, sources)})."""
    reply = build / ".cmake" / "api" / "v1" / "reply"
    reply.mkdir(parents=True)
    listed = []
    for name, (library, sources) in targets.items():
        described = {
            "name": name,
            "type": "MODULE_LIBRARY",
            "artifacts": [{"path": str(library.relative_to(build))}],
            "sources": [{"path": str(s.relative_to(source))} for s in sources],
        }
        (reply / f"target-{name}.json").write_text(json.dumps(described))
        listed.append({"name": name, "jsonFile": f"target-{name}.json"})
    model = {
        "paths": {"source": str(source), "build": str(build)},
        "configurations": [{"name": "Release", "targets": listed}],
    }
    (reply / "codemodel-v2-probe.json").write_text(json.dumps(model))
    index = {"reply": {"codemodel-v2": {"jsonFile": "codemodel-v2-probe.json"}}}
    (reply / "index-probe.json").write_text(json.dumps(index))


@pytest.mark.parametrize(
    "sources, words",
    [
        ([CXX_FRAME], ["__gxx_personality_v0 bound directly", "probe.cpp defines no"]),
        ([C_FRAME], ["__gcc_personality_v0 bound directly", "probe_c.c defines no"]),
        (
            [CXX_FRAME, C_FRAME],
            ["the runtime's __gxx_personality_v0 and __gcc_personality_v0 bound directly"],
        ),
        # ours bind every frame, but an object without them would bind the runtime's in another link
        ([OURS, CXX_FRAME, C_FRAME], ["probe.cpp defines no", "probe_c.c defines no"]),
        ([ONLY_CXX_OF_OURS], ["probe_ours.cpp defines no __gcc_personality_v0"]),
    ],
)
def test_a_module_bound_to_a_runtime_personality_is_found_with_what_to_do(
    tree, tmp_path, sources, words
):
    stage, library = build_probe(tmp_path, sources, named_as=tree / "include/nimbra")
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(tree, str(stage))
    assert status == 1
    found = [f for f in output.splitlines() if str(library) in f]
    assert len(found) == 1, output
    for expected in ("py_core.hpp", "every translation unit", "-fvisibility", "statically", *words):
        assert expected in found[0]
    if "bound directly" not in " ".join(words):
        assert "bound directly" not in found[0]
    # and the modules of the sources that the stage lacks are named
    assert "valtrix.nimbra.utils.webclient was not built" in output


def test_a_module_whose_every_object_binds_both_routines_of_ours_passes(tree, tmp_path):
    # each object defines both, as every translation unit that includes py_core.hpp does
    frames = [(name, ours(*BOTH) + text) for name, text in (CXX_FRAME, ("probe_c.cpp", C_FRAME[1]))]
    stage, library = build_probe(tmp_path, frames, named_as=tree / "include/nimbra")
    relocations = subprocess.run(
        ["readelf", "-W", "--relocs", str(library)], capture_output=True, text=True, check=True
    ).stdout
    assert "personality" not in relocations
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        _, output = check(tree, str(stage))
    assert str(library) not in output, output


def test_a_stage_module_that_no_target_makes_is_named_stale_not_checked(tree, tmp_path):
    stage, library = build_probe(tmp_path, [OURS], named_as=tree / "include/nimbra")
    gone = stage / "valtrix" / "nimbra" / "utils" / "gone.cpython-311-x86_64-linux-gnu.so"
    shutil.copy2(library, gone)
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        _, output = check(tree, str(stage))
    assert "not a module of the sources" not in output, output
    assert f"note: {gone}: stale, not checked" in output, output
    assert not [f for f in output.splitlines() if f.strip().startswith(str(gone))], output


@pytest.mark.parametrize(
    "described, words",
    [
        (("commands",), "the build's list of targets cannot be read"),
        (("targets",), "the build's compile commands cannot be read"),
    ],
)
def test_a_build_that_does_not_describe_itself_is_found_not_passed(
    tree, tmp_path, described, words
):
    stage, _ = build_probe(tmp_path, [OURS], named_as=tree / "include/nimbra", described=described)
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(tree, str(stage))
    assert status == 1
    found = [f for f in output.splitlines() if words in f]
    assert found and "as tools/lint does" in found[0], output
    assert "Traceback" not in output


def test_a_module_without_debug_information_is_found_not_passed(tree, tmp_path):
    frames = [
        ("probe.cpp", ours(*BOTH) + "static int calls = 0;\nint count() { return ++calls; }\n")
    ]
    stage, library = build_probe(tmp_path, frames, debug=False)
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(tree, str(stage))
    assert status == 1
    assert f"{library}: no debug information" in output, output
    assert "NIMBRA_DEBUG_INFO=ON" in output


def test_what_a_module_keeps_is_read_through_a_symbolic_link_to_the_checkout(tree, tmp_path):
    # the debug information names the files by the link's path, the tool resolves its own
    link = tmp_path / "link"
    link.symlink_to(tree)
    text = ours(*BOTH) + "struct _object;\nstruct _object* kept = nullptr;\n"
    stage, _ = build_probe(tmp_path, [("probe.cpp", text)], named_as=link / "include/nimbra")
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(link, str(stage))
    assert status == 1
    found = findings_at(output, "include/nimbra/probe.cpp", text.count("\n"))
    assert any("a Python object kept" in f and "kept, of type" in f for f in found), output


def test_a_module_whose_debug_information_names_no_file_of_ours_is_found(tree, tmp_path):
    stage, library = build_probe(tmp_path, [OURS])
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(tree, str(stage))
    assert status == 1
    assert f"{library}: its debug information names no file of this checkout" in output, output


def test_a_module_without_its_object_files_is_found(tree, tmp_path):
    stage, library = build_probe(tmp_path, [OURS], named_as=tree / "include/nimbra")
    shutil.rmtree(stage.parent / "CMakeFiles")
    with placed(tree, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(tree, str(stage))
    assert status == 1
    assert f"{library}: no object files of the module" in output, output


@pytest.mark.parametrize("missing, present", [("readelf", "nm"), ("nm", "readelf")])
def test_the_built_modules_are_not_passed_without_readelf_or_nm(tree, tmp_path, missing, present):
    stage, _ = build_probe(tmp_path, [OURS], named_as=tree / "include/nimbra")
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("cmake", present):
        (tools / tool).symlink_to(shutil.which(tool))
    result = subprocess.run(
        [sys.executable, str(tree / "tools" / "check-glue"), str(stage)],
        capture_output=True,
        text=True,
        env={**os.environ, "PATH": str(tools)},
        check=False,
    )
    output = result.stdout + result.stderr
    assert result.returncode == 2, output
    assert f"{missing} is missing" in output
    assert "Traceback" not in output


# ---- The whole lint, its build included: what the built modules keep in static storage ----------

# Each case is compiled into the probe module in a namespace of its own; the names after it are its
# functions, which the module entry keeps (a function nothing reaches is not in the built module,
# and neither is a static inside it).
KEPT_IN_STORAGE = [
    ("static py::object cached_loads;",),
    ("static const py::dict& table = make_table();",),
    ("static PyObject* last_seen = nullptr;",),
    ("thread_local py::object per_thread;",),
    ('static auto json = py::module_::import("json");',),
    ("static std::optional<py::object> last;",),
    ("static std::vector<py::object> seen;",),
    ('static const py::str key("a");',),
    ("static std::unique_ptr<py::object> held;",),
    ("static py::handle cached_type{};",),
    ("inline static thread_local py::object per_thread_cache;",),
    ("static auto& table = *new py::dict();",),
    ('static auto dumps = import_names("json", {"dumps"});',),
    ('static auto loads = json_module().attr("loads");',),
    ('static auto loads = [] { return import_names("json", {"loads"})[0]; }();',),
    ('void f() {\n  static auto name = kept_name("x");  // <- here\n}', "f"),
    ("static std::map<std::string, py::object> by_name;",),
    ('constexpr char kQuote = \'"\'; static py::object after_quote; auto s = "";',),
    ('constexpr auto kRaw = R"x(a " b)x"; static py::object after_raw; auto s = "";',),
    ("py::object at_namespace_scope;",),
    ("namespace {\nPyObject* cached = nullptr;  // <- here\n}",),
    ("namespace inner {\nnamespace {\npy::dict table;  // <- here\n}\n}",),
    ("inline py::object in_a_header;",),
    ("extern py::object defined_here;\npy::object defined_here;  // <- here",),
    ("using Obj = py::object;\nstatic Obj held;  // <- here",),
    ("typedef py::object Obj;\nObj held;  // <- here",),
    ("struct Cache {\n  py::object value;\n};\nstatic Cache cache;  // <- here",),
    ("struct Cache {\n  py::object value;\n} cache;  // <- here",),
    ("static struct {\n  py::object value;\n} cache;  // <- here",),
    ('void f(ArgsOf<kSig> a) {\n  static auto pd = a.g("pd");  // <- here\n}', "f"),
    ("thread_local auto per_thread = make();",),
    ("std::atomic<PyObject*> last{nullptr};",),
    (
        "template <class T>\ninline py::object per_type;  // <- here\npy::object& use() { return per_type<int>; }",
        "use",
    ),
    ("inline std::vector<py::handle> handles;",),
    ("const Names names = make_names();",),
    ("struct Holder {\n  static py::object member;\n};\npy::object Holder::member;  // <- here",),
    ("struct Holder {\n  static inline py::object member;  // <- here\n};",),
    # the spellings that a reading of the text passed
    ("py::object static after_the_type;",),
    ("void f() {\n  static py::int_ made(other::kValue);  // <- here\n}", "f"),
    ("decltype(make()) deduced;",),
    ("auto [first, second] = make_pair();",),
    ("void f() {\n  static auto [first, second] = make_pair();  // <- here\n}", "f"),
    ("static union {  // <- here\n  PyObject* object;\n  long bits;\n};",),
    ('extern "C" {\nPyObject* in_c_block;  // <- here\n}',),
    ("#define KEEP(name) static py::object name\nKEEP(macro_kept);  // <- here",),
]
# C++ state that holds no Python object, reported as what it is: (lines, the type named, words of
# the advice, words it must not hold). No lock or once-flag can be constexpr and still be taken.
CPP_STATE = [
    ("static std::string last_name;", "std::string", ["make it a constant"], []),
    ("static std::mutex guard;", "std::mutex", ["beside what it guards"], ["constexpr"]),
    ("static std::once_flag loaded;", "std::once_flag", ["kept<T>(make)", "once"], ["constexpr"]),
    (
        "static std::chrono::seconds wait{5};",
        "std::chrono::seconds",
        ["make it a constant"],
        [],
    ),
]
NOT_KEPT = [
    # constant texts and a lambda, used so that the build keeps them
    (
        (
            'const std::string_view kWord = "word";\nstatic const std::string_view kWords[] = {"a", "b"};\n'
            "const auto kPlusOne = [](std::size_t x) { return x + 1; };\n"
            "std::size_t use() { return kPlusOne(kWord.size() + kWords[1].size()); }"
        ),
        "use",
    ),
    # declarations of functions are not variables, whatever their parameters
    (
        "struct Thing {};\nstatic void f(Thing);\nusing Alias = Thing;\nvoid g(Alias);\nstatic py::object h(Thing, Alias);",
    ),
    ("static void f(py::handle);\nstatic py::object g(py::handle, PyObject*, const py::str&);",),
    ("typedef py::object Obj;\nObj make_obj(Obj);\nstatic Obj (*maker)(Obj) = nullptr;",),
    # constexpr, and the short list of plain types
    ('static constexpr auto kSig2 = signature(arg_made("d", [] { return py::object(); }));',),
    ("static int calls = 0;\nstatic constexpr std::int64_t kDays = 7 * 24;",),
    ('constexpr const char* kName = "x";\nconst char* const kNames[] = {"a", "b"};',),
    ('static const char* const kPairs[][2] = {{"a", "b"}};\nstatic auto kText = "literal";',),
    ("inline std::atomic<bool> ready{false};\nstatic std::atomic<std::int64_t> calls{0};",),
    (
        "thread_local const std::uintptr_t floor = 0;\nstatic bool wants = false;\nunsigned long long seen = 0;",
    ),
    ("static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};",),
    ('static PyType_Spec spec = {"x.y", 0, 0, 0, nullptr};',),
    ("using Hook = void (*)(int);\ninline Hook hook = nullptr;",),
    ("using Field = py::handle Names::*;\nconstexpr Field kFields[] = {nullptr};",),
    ("enum class Mode { a, b };\nstatic Mode mode = Mode::a;",),
    ("struct Table {\n  static constexpr int kSize = 3;\n  py::object value;\n};",),
    # constants: const, holding no Python object, nothing in them can change
    (
        (
            'const std::array<std::string_view, 2> kWords = {"a", "b"};\n'
            "struct Pair {\n  const char* name;\n  int value;\n};\n"
            'static const Pair kPairs[] = {{"a", 1}, {"b", 2}};\n'
            'static const std::string kText = "text";\n'
            "const std::chrono::seconds kWait{5};\n"
            'static const std::vector<std::string> kNamesList = {"a", "b"};\n'
            "std::size_t use() {\n"
            "  return kWords[1].size() + kPairs[1].value + kText.size() + kWait.count() +\n"
            "         kNamesList.size();\n}"
        ),
        "use",
    ),
    # an atomic flag is an atomic of a flag, as std::atomic<bool> is
    (
        "static std::atomic_flag warned = ATOMIC_FLAG_INIT;\nbool once() { return !warned.test_and_set(); }",
        "once",
    ),
    # a struct holding objects, kept by shared pointers in the value of a class holding C++ state,
    # whose instances show the collector every object it holds
    (
        (
            "struct Copy {\n  py::object value;\n};\n"
            "struct Shelf {\n  std::vector<std::shared_ptr<Copy>> copies;\n"
            "  template <class F>\n  void each_object(F&& visit) const {\n"
            "    for (const auto& c : copies) visit(c->value);\n  }\n"
            "  void clear() { release_held(*this); }\n};\n"
            "std::shared_ptr<Copy> add(Shelf& s) {\n  auto made = std::make_shared<Copy>();\n"
            "  s.copies.push_back(made);\n  return made;\n}\n"
            'py::object kind(py::module_& m) { return cpp_class<Shelf>(m, "_Shelf"); }'
        ),
        "add",
        "kind",
    ),
    # what a function holds for a call
    (
        "void f() {\n  py::object local = make();\n  auto [first, second] = make_pair();\n  static int count = 0;\n}",
        "f",
    ),
]
# Each way of reaching pybind11's other forms that a reading of the text missed: (lines, the words of
# the finding, whether the built module alone shows it, the functions the module entry keeps).
SPELLINGS = [
    (
        'py::object f(Holder* p) { return py::getattr(p->obj, "x", py::none()); }',
        "get_optional",
        True,
        "f",
    ),
    (
        'using py::module_;\npy::object f() { return module_::import("json"); }  // <- here',
        "import_names",
        True,
        "f",
    ),
    (
        'using Mod = py::module_;\npy::object f() { return Mod::import("csv"); }  // <- here',
        "import_names",
        True,
        "f",
    ),
    ('void f(py::module_& m) { py::classh<Thing>(m, "Thing"); }', "make_class", True, "f"),
    ('void f(py::module_& m) { py::enum_<Mode>(m, "Mode"); }', "make_class", True, "f"),
    ("auto f() { return std::make_shared<std::vector<py::object>>(); }", "state", True, "f"),
    ("auto f() { return std::make_shared<const py::object>(); }", "state", True, "f"),
    (
        (
            "py::object f(py::handle o) {\n  PyObject* r = PyObject_Str(o.ptr());\n"
            "  if (r == NULL) throw py::error_already_set();\n"
            "  return py::reinterpret_steal<py::object>(r);  // <- here\n}"
        ),
        "steal_or_throw",
        False,
        "f",
    ),
    (
        (
            "struct Made : py::object {\n  explicit Made(py::handle o)\n"
            "      : py::object(PyObject_Repr(o.ptr()), py::object::stolen_t{}) {}  // <- here\n};\n"
            "py::object f(py::handle o) { return Made(o); }"
        ),
        "steal_or_throw",
        False,
        "f",
    ),
    # a catch-all is read from the build's units too, as the preprocessor expands them
    (
        (
            "void f(bool again) {\n  try {\n    g();\n  } catch (...) {  // <- here\n"
            "    if (again) throw;\n  }\n}"
        ),
        "catch (...)",
        True,
        "f",
    ),
    (
        (
            "void f(bool done) {\n  try {\n    g();\n  } catch (...) {  // <- here\n"
            "    if (done) return;\n    throw;\n  }\n}"
        ),
        "catch (...)",
        True,
        "f",
    ),
    (
        "#define CATCH_ALL catch (...)\nvoid f() {\n  try {\n    g();\n  } CATCH_ALL {}  // <- here\n}",
        "catch (...)",
        True,
        "f",
    ),
    # every way to make a function or a type but the package's function type and build_type
    (
        'void f(py::module_& m) { m.def("twice", [](int x) { return 2 * x; }); }',
        "publish",
        True,
        "f",
    ),
    (
        "py::object f() { return py::cpp_function([](int x) { return x; }); }",
        "make_closure",
        True,
        "f",
    ),
    (
        (
            "enum class Side { buy, sell };\nvoid f(py::module_& m) {\n"
            '  py::native_enum<Side>(m, "Side", "enum.Enum").value("buy", Side::buy).finalize();'
            "  // <- here\n}"
        ),
        "make_class",
        True,
        "f",
    ),
    (
        (
            "struct Failure : std::exception {};\n"
            'void f(py::module_& m) { py::register_exception<Failure>(m, "Failure"); }  // <- here'
        ),
        "make_class",
        True,
        "f",
    ),
    ("PyObject* f(PyType_Spec* spec) { return PyType_FromSpec(spec); }", "build_type", True, "f"),
    (
        "struct Held {\n  py::object value;\n};\nauto f() { return std::make_shared<Held>(); }  // <- here",
        "state",
        True,
        "f",
    ),
]
BUILT_HEAD = """#include <pybind11/native_enum.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/probe_kept.hpp"
#include "nimbra/py_cpp_class.hpp"
#include "nimbra/py_function.hpp"

#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"

namespace other {
constexpr int kValue = 3;
}

namespace nimbra::probe {

struct Names {
  py::handle a;
};
Names make_names();
py::dict make_table();
py::object make();
py::object json_module();
std::pair<py::object, py::object> make_pair();
struct Holder {
  py::object obj;
};
struct Thing {
  int x;
};
enum class Mode { a, b };
void g();
constexpr auto kSig = signature(arg("x"));
inline volatile std::uintptr_t sink = 0;
template <class F>
void reach(F* f) {
  sink = reinterpret_cast<std::uintptr_t>(f);
}
"""
# A header of the glue that the probe includes, and one line added to py_core.hpp.
KEPT_HEADER = (
    "include/nimbra/probe_kept.hpp",
    "#pragma once\n\n#include <pybind11/pybind11.h>\n\nstatic pybind11::object in_a_header;\n",
    5,
)
KEPT_IN_CORE = "inline pybind11::object in_the_core;"


# A module that CMakeLists.txt adds by hand, outside the rule of cmake/modules.cmake: built, and
# checked as every module is.
BY_HAND = (
    "extra/by_hand.cpp",
    (
        '#include "nimbra/module.hpp"\n\nnimbra::py::object kept_by_hand;\n\n'
        "NIMBRA_MODULE(by_hand, m) { (void)m; }\n"
    ),
    3,
)
BY_HAND_RULE = (
    "\npybind11_add_module(by_hand MODULE extra/by_hand.cpp)\n"
    'target_include_directories(by_hand PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/include")\n'
)
CPP_STATE_CASES = [(lines,) for lines, *_ in CPP_STATE]
SPELLING_CASES = [(lines, *functions) for lines, _, _, *functions in SPELLINGS]


def lay_out(cases):
    """The probe's source, and for each case the lines it takes (first, last) and its marked line."""
    text, places, keeps = BUILT_HEAD, [], []
    for i, (lines, *functions) in enumerate(cases):
        text += f"\nnamespace c{i} {{\n"
        first = text.count("\n") + 1
        text += lines + "\n"
        places.append((first, text.count("\n"), marked(lines, first)))
        text += f"}}  // namespace c{i}\n"
        keeps += [f"  nimbra::probe::reach(&nimbra::probe::c{i}::{f});\n" for f in functions]
    text += "\n}  // namespace nimbra::probe\n\nNIMBRA_MODULE(probe, m) {\n  (void)m;\n"
    return text + "".join(keeps) + "}\n", places


@pytest.fixture(scope="module")
def linted(tmp_path_factory):
    """The whole lint (its glue checks and its build) run on a tree whose one module is the probe
    holding every case above: (its status, its output, the places of the cases)."""
    root = tmp_path_factory.mktemp("lint")
    for part in ("include", "cmake"):
        shutil.copytree(TOP / part, root / part)
    for part in (
        "CMakeLists.txt",
        "tools/lint",
        "tools/check-glue",
        "tools/build-progress",
        "tools/requirements",
    ):
        (root / part).parent.mkdir(exist_ok=True)
        shutil.copy2(TOP / part, root / part)
    copy_checks(root)
    (root / "platform").mkdir()
    rules = root / "CMakeLists.txt"
    added_at = rules.read_text().count("\n") + 2
    rules.write_text(rules.read_text() + BY_HAND_RULE)
    (root / BY_HAND[0]).parent.mkdir()
    (root / BY_HAND[0]).write_text(BY_HAND[1])
    source, places = lay_out(KEPT_IN_STORAGE + CPP_STATE_CASES + SPELLING_CASES + NOT_KEPT)
    (root / PROBE).parent.mkdir(parents=True)
    (root / PROBE).write_text(source)
    header, text, _ = KEPT_HEADER
    (root / header).write_text(text)
    core = root / "include/nimbra/py_core.hpp"
    core_text = core.read_text()
    core.write_text(core_text + KEPT_IN_CORE + "\n")
    env = {
        **os.environ,
        "PATH": f"{pathlib.Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}",
    }
    # through a symbolic link to the checkout, whose paths the lint and its tools resolve
    link = tmp_path_factory.mktemp("link") / "checkout"
    link.symlink_to(root)
    run = subprocess.run(
        [str(link / "tools" / "lint"), "glue", "build"],
        cwd=link,
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    output = run.stdout + run.stderr
    return run.returncode, output, places, core_text.count("\n") + 1, root, added_at


def test_the_whole_lint_reports_each_variable_kept_in_storage_where_it_is_declared(linted):
    status, output, places, core_line, *_ = linted
    assert status == 1, output
    assert "was not built" not in output, output
    missed = [
        (cases[0], line)
        for cases, (_, _, line) in zip(KEPT_IN_STORAGE, places)
        if not any("state" in f for f in findings_at(output, PROBE, line))
    ]
    assert not missed, output
    for _, _, line in places[: len(KEPT_IN_STORAGE)]:
        assert any("a Python object kept" in f for f in findings_at(output, PROBE, line)), output
    header, _, line = KEPT_HEADER
    assert any("in_a_header" in f for f in findings_at(output, header, line)), output
    assert any(
        "in_the_core" in f for f in findings_at(output, "include/nimbra/py_core.hpp", core_line)
    ), output


def cases_of(places, table):
    """The places of the cases of `table`, laid out in the order the fixture lays them."""
    order = [KEPT_IN_STORAGE, CPP_STATE_CASES, SPELLING_CASES, NOT_KEPT]
    first = sum(len(t) for t in order[: order.index(table)])
    return places[first : first + len(table)]


@pytest.mark.parametrize("case", range(len(CPP_STATE)))
def test_the_whole_lint_reports_cpp_state_as_cpp_state(linted, case):
    _, output, places, *_ = linted
    _, _, line = cases_of(places, CPP_STATE_CASES)[case]
    found = findings_at(output, PROBE, line)
    assert any(f"C++ state of static storage ({CPP_STATE[case][1]})" in f for f in found), output
    assert not any("Python object" in f for f in found), output


@pytest.mark.parametrize("case", range(len(SPELLINGS)))
def test_the_whole_lint_finds_each_spelling_of_another_way(linted, case):
    _, output, places, *_ = linted
    _, _, line = cases_of(places, SPELLING_CASES)[case]
    assert any(SPELLINGS[case][1] in f for f in findings_at(output, PROBE, line)), output


@pytest.mark.parametrize("case", range(len(CPP_STATE)))
def test_the_whole_lint_gives_advice_that_fits_the_state(linted, case):
    _, output, places, *_ = linted
    _, _, line = cases_of(places, CPP_STATE_CASES)[case]
    _, kind, words, not_words = CPP_STATE[case]
    found = [f for f in findings_at(output, PROBE, line) if "C++ state" in f]
    assert len(found) == 1, output
    advice = found[0].partition(kind)[2]
    assert all(w in advice for w in words), found
    assert not any(w in advice for w in not_words), found


def test_the_whole_lint_finds_a_module_added_by_hand_and_checks_it(linted):
    status, output, *_, added_at = linted
    assert status == 1
    rel, _, line = BY_HAND
    added = findings_at(output, "CMakeLists.txt", added_at)
    assert any("by_hand" in f and "outside cmake/modules.cmake's rule" in f for f in added), output
    assert any(rel in f for f in added), output
    # built, and checked as the rule's modules are
    assert any("kept_by_hand" in f for f in findings_at(output, rel, line)), output


def test_the_built_module_alone_shows_what_it_calls_of_pybind11(linted):
    # the probe's sources emptied: what is found at the cases' lines now comes from the build
    _, _, places, _, root, _ = linted
    with placed(root, {PROBE: PROBE_HEAD + PROBE_TAIL}):
        status, output = check(root, str(root / "build" / "lint" / "stage"))
    assert status == 1
    for (lines, words, built, *_), (_, _, line) in zip(SPELLINGS, cases_of(places, SPELLING_CASES)):
        found = any(words in f for f in findings_at(output, PROBE, line))
        assert found == built, (lines, output)


def test_the_whole_lint_passes_what_keeps_no_object_in_storage(linted):
    _, output, places, core_line, *_ = linted
    found = [
        f
        for first, last, _ in cases_of(places, NOT_KEPT)
        for line in range(first, last + 1)
        for f in findings_at(output, PROBE, line)
    ]
    assert not found, output
    # the module's own entry and the glue's own statics (the state's pointers) are not reported
    # either: in the glue's headers, only the two lines put there
    in_glue = {
        f.split(":")[0] + ":" + f.split(":")[1] for f in output.split() if f.startswith("include/")
    }
    assert in_glue == {
        f"{KEPT_HEADER[0]}:{KEPT_HEADER[2]}",
        f"include/nimbra/py_core.hpp:{core_line}",
    }, output
