"""Reading the build: its own list of targets (CMake's file API), so that a module built outside the
rule of cmake/modules.cmake is found and checked too and a stage module that no target makes any more
is told apart; each module's objects (its personality routines) and debug information (what it keeps
in storage, what it calls); and each translation unit as the preprocessor expands it, so that a
catch-all spelled through a macro is read as the compiler reads it. What a module or a unit gave is
kept beside the build tree until it is built again."""

import concurrent.futures
import functools
import hashlib
import json
import multiprocessing
import os
import pathlib
import re
import shlex
import subprocess

from check_glue import calls, storage
from check_glue.code import Code
from check_glue.dwarf import Dwarf
from check_glue.report import notes, problems, top
from check_glue.text_rules import swallowing_catch_alls

FILE_API = pathlib.Path(".cmake") / "api" / "v1"
BUILT_KINDS = {"MODULE_LIBRARY", "SHARED_LIBRARY", "STATIC_LIBRARY", "OBJECT_LIBRARY", "EXECUTABLE"}
RULE_FILES = sorted(pathlib.Path(__file__).parent.glob("*.py"))


def rule_key():
    """What the findings kept beside the build depend on besides the module: the checks themselves
    and the checkout's place."""
    digest = hashlib.sha1(str(top).encode())
    for path in RULE_FILES:
        digest.update(path.read_bytes())
    return digest.hexdigest()


def real(path):
    return pathlib.Path(os.path.realpath(path))


class Target:
    """A target of the build as CMake's file API describes it."""

    def __init__(self, data, source, build, graph):
        self.name = data["name"]
        self.kind = data["type"]
        self.artifacts = [real(build / a["path"]) for a in data.get("artifacts", [])]
        self.sources = [real(source / s["path"]) for s in data.get("sources", [])]
        self.added = None  # "file:line" of the outermost command that adds it: CMakeLists.txt's
        node = data.get("backtrace")
        while node is not None and graph:
            frame = graph["nodes"][node]
            path = real(source / graph["files"][frame["file"]])
            if "line" in frame:
                where = path.relative_to(top).as_posix() if path.is_relative_to(top) else path
                self.added = f"{where}:{frame['line']}"
            node = frame.get("parent")


def read_targets(build):
    """The build's targets of code ([Target]), or the reason they cannot be read."""
    reply = build / FILE_API / "reply"
    indexes = sorted(reply.glob("index-*.json"))
    if not indexes:
        return "no reply of CMake's file API"
    try:
        index = json.loads(indexes[-1].read_text())
        model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
        source, tree = pathlib.Path(model["paths"]["source"]), pathlib.Path(model["paths"]["build"])
        targets = []
        for entry in model["configurations"][0]["targets"]:
            data = json.loads((reply / entry["jsonFile"]).read_text())
            if data["type"] in BUILT_KINDS:
                targets.append(Target(data, source, tree, data.get("backtraceGraph")))
        return targets
    except (OSError, ValueError, KeyError, IndexError, TypeError) as failed:
        return f"CMake's file API reply cannot be read: {type(failed).__name__}: {failed}"


OWN_FILES = set()  # the sources of a target built outside the rule, wherever they are


@functools.cache
def own_file(path, build):
    """The path under the top of a file of the package's own (src/, include/, the build's generated
    headers, a source of a target built outside the rule), or None. Both sides are resolved: a
    checkout reached through a symbolic link is compiled under the link's path or the target's, as
    the build was started."""
    if path is None:
        return None
    path = real(path)
    if any(
        path.is_relative_to(root) for root in (top / "src", top / "include", build / "generated")
    ):
        return path.relative_to(top).as_posix() if path.is_relative_to(top) else str(path)
    if path in OWN_FILES:
        return path.relative_to(top).as_posix() if path.is_relative_to(top) else str(path)
    return None


class Build:
    """The build tree beside `stage`: its targets, and which of them are the rule's modules."""

    def __init__(self, stage, modules):
        self.stage = stage
        self.dir = stage.parent
        self.modules = modules
        self.built = {}  # {module or target: (target, library)}
        self.extra_sources = []  # of targets built outside the rule
        targets = read_targets(self.dir)
        if isinstance(targets, str):
            problems.append(
                f"{self.dir}: the build's list of targets cannot be read ({targets}), so no "
                "module built outside cmake/modules.cmake's rule could be found: configure the "
                f"tree as tools/lint does, with the query {FILE_API / 'query' / 'codemodel-v2'}"
            )
            for library in sorted(stage.rglob("*.so")):
                rel = library.relative_to(stage)
                name = ".".join((*rel.parent.parts, rel.name.split(".")[0]))
                self.built[name] = (name.replace(".", "_"), library)
            for name in sorted(set(modules) - set(self.built)):
                problems.append(f"{stage}: {name} was not built")
            return
        rule = {name.replace(".", "_"): name for name in modules}
        made = set()
        for target in targets:
            libraries = [a for a in target.artifacts if ".so" in a.suffixes]
            made.update(libraries)
            built = [a for a in libraries if a.is_file()]
            if target.name in rule:
                if built:
                    self.built[rule[target.name]] = (target.name, built[0])
                continue
            ours = [s for s in target.sources if s.is_relative_to(top)]
            self.extra_sources += ours
            OWN_FILES.update(ours)
            listed = ", ".join(s.relative_to(top).as_posix() for s in ours) or "no file of ours"
            problems.append(
                f"{target.added or self.dir}: {target.name} ({target.kind.lower()}, from "
                f"{listed}) is built outside cmake/modules.cmake's rule, which no other check "
                "knows: make it a module of the rule (a source under src/, or a folder of sources "
                "one of which holds the module entry named for the folder) instead of adding it "
                "by hand"
            )
            for library in built:
                self.built[target.name] = (target.name, library)
        for name in sorted(set(modules) - set(self.built)):
            problems.append(f"{stage}: {name} was not built")
        for library in sorted(stage.rglob("*.so")):
            if real(library) not in made:
                notes.append(
                    f"{library}: stale, not checked: no target of the build makes it any more "
                    "(its sources are gone; tools/lint removes what the build no longer makes)"
                )

    def check(self):
        for target, library in self.built.values():
            personality_problems(self.stage, target, library)
        built_problems({name: library for name, (_, library) in self.built.items()}, self.dir)
        expanded_problems(self.dir)


# ---- The personality routines -------------------------------------------------------------------

# The two routines a frame may name: the C++ one, and the C one, which GCC gives frames with
# clean-ups only when it optimises across translation units. py_core.hpp defines both, hidden.
ROUTINES = ("__gxx_personality_v0", "__gcc_personality_v0")
PERSONALITY = (
    "not bound to the package's routines of include/nimbra/py_core.hpp alone (its hidden "
    "__gxx_personality_v0 and __gcc_personality_v0, which park a thread ended at interpreter exit "
    "before any clean-up of ours runs): a frame bound to the runtime's routine would run this "
    "module's destructors without the GIL on such a thread. Include a glue header (py_core.hpp, or "
    "one that includes it) in every translation unit of the module, and check the link (readelf -W "
    "--relocs shows no relocation against either routine once it is right); building with another "
    "-fvisibility, or linking the C++ runtime statically, changes which routine the frames bind"
)


def objects_without_ours(build, target):
    """{object file: the routines it does not define, or why nm could not read it} for the objects
    of `target` in the build tree; None when there are none to read."""
    objects = sorted((build / "CMakeFiles" / f"{target}.dir").rglob("*.o"))
    if not objects:
        return None
    found = {}
    for obj in objects:
        run = subprocess.run(
            ["nm", "--defined-only", str(obj)], capture_output=True, text=True, check=False
        )
        if run.returncode != 0 or not run.stdout.strip():
            found[obj.name.removesuffix(".o")] = f"nm cannot read it: {run.stderr.strip()[:200]}"
            continue
        missing = [r for r in ROUTINES if not re.search(rf"\s{r}$", run.stdout, re.MULTILINE)]
        if missing:
            found[obj.name.removesuffix(".o")] = f"defines no {' nor '.join(missing)}"
    return found


def personality_problems(stage, target, library):
    relocs = subprocess.run(
        ["readelf", "-W", "--relocs", str(library)], capture_output=True, text=True, check=False
    )
    if relocs.returncode != 0:
        problems.append(f"{library}: readelf cannot read it: {relocs.stderr.strip()[:400]}")
        return
    bound = [r for r in ROUTINES if re.search(rf"\b{r}\b", relocs.stdout)]
    lacking = objects_without_ours(stage.parent, target)
    if lacking is None:
        problems.append(
            f"{library}: no object files of the module in {stage.parent / 'CMakeFiles'} to "
            "check its personality routines in (check the stage of a build tree, as tools/lint "
            "does)"
        )
    if bound or lacking:
        what = [f"the runtime's {' and '.join(bound)} bound directly"] if bound else []
        what += [f"{obj} {why}" for obj, why in lacking.items()] if lacking else []
        problems.append(f"{library}: {PERSONALITY} ({'; '.join(what)})")


# ---- What each module keeps and calls, from its debug information -------------------------------


def read_built(library):
    """What check-glue reads of a built module: {"kept": kept_in_storage, "calls": calls_in_build,
    "files": every file its line tables name}; None for a library without debug information, or
    {"error": text} where readelf could not read it."""
    try:
        dwarf = Dwarf(library)
    except subprocess.CalledProcessError as failed:
        return {"error": f"readelf failed: {failed.stderr.strip()[:400]}"}
    if not dwarf.dies:
        return None
    files = sorted({path for table in dwarf.files.values() for path in table.values()})
    return {
        "kept": storage.kept_in_storage(dwarf, library),
        "calls": calls.calls_in_build(dwarf),
        "files": files,
    }


def kept_or_made(items, folder, key_of, make):
    """{name: what make(item) gives} for each (name, item), read from `folder` where the key that
    key_of(item) gives is the one it was kept under, else made (four at a time) and kept."""
    folder.mkdir(parents=True, exist_ok=True)
    read, todo = {}, []
    for name, item in items:
        key = key_of(item)
        saved = folder / f"{name}.json"
        try:
            data = json.loads(saved.read_text())
            if data["key"] == key:
                read[name] = data["found"]
                continue
        except (OSError, ValueError, KeyError):
            pass
        todo.append((name, item, saved, key))
    if todo:
        workers = min(len(todo), os.cpu_count() or 1, 4)
        with concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("fork")
        ) as pool:
            for (name, _, saved, key), found in zip(todo, pool.map(make, [t[1] for t in todo])):
                if found is None or "error" not in found:
                    saved.write_text(json.dumps({"key": key, "found": found}))
                read[name] = found
    return read


def built_problems(built, build):
    """Reports what each module keeps in storage and calls of pybind11's other ways, reading each
    module's debug information anew only when the module changed since the last run."""
    rule = rule_key()

    def key_of(library):
        stat = library.stat()
        return [stat.st_mtime_ns, stat.st_size, rule]

    read = kept_or_made(built.items(), build / "check-glue", key_of, read_built)
    places = {}  # one finding per line (a structured binding's names are variables too)
    for name in sorted(read):
        found, library = read[name], built[name]
        if found is None:
            problems.append(
                f"{library}: no debug information to read its variables of static storage and its "
                "calls from (build as tools/lint does: -DNIMBRA_DEBUG_INFO=ON)"
            )
            continue
        if "error" in found:
            problems.append(f"{library}: {found['error']}")
            continue
        if not any(own_file(path, build) for path in found["files"]):
            problems.append(
                f"{library}: its debug information names no file of this checkout ({top}/src, "
                f"{top}/include), so nothing it keeps or calls can be told as ours: build it from "
                "this checkout, as tools/lint does"
            )
            continue
        for path, line, variable, kind, python in found["kept"]:
            rel = own_file(path, build)
            if rel is None or ((rel, variable) in storage.STATE_POINTERS and kind.endswith("*")):
                continue
            places.setdefault((rel, line), {})[variable] = (kind, python)
        for path, line, kind in found["calls"]:
            rel = own_file(path, build)
            what, homes = calls.CALLED[kind]
            if rel is not None and rel not in homes:
                problems.append(f"{rel}:{line}: {what}")
    problems.extend(storage.storage_problems(places))


# ---- Each translation unit as the preprocessor expands it ---------------------------------------

MARKER = re.compile(r'# (\d+) "((?:[^"\\]|\\.)*)"')
# What a compile command says that a run of the preprocessor alone must not: its output files and
# its dependency files, link-time optimisation.
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = re.compile(r"-c|-MD|-MMD|-flto(?:=.*)?|-fno-fat-lto-objects")


def preprocessing(entry):
    """The command that preprocesses a compile command's unit, to standard output."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif not DROPPED.fullmatch(arg):
            kept.append(arg)
    return [args[0], "-E", *kept]


def expanded_catch_alls(job):
    """The catch-alls of ours that end a forced unwinding in one unit as the preprocessor expands it
    (a macro that spells `catch (...)` included): {"found": [finding]}, or {"error": text}. Each file
    of ours is rebuilt from the unit's lines at their own line numbers, macros expanded."""
    entry, build = job
    run = subprocess.run(
        preprocessing(entry), cwd=entry["directory"], capture_output=True, text=True, check=False
    )
    if run.returncode != 0:
        return {"error": f"the preprocessor failed on {entry['file']}: {run.stderr.strip()[:400]}"}
    files, ours, current, line = {}, {}, None, 0
    for text in run.stdout.splitlines():
        marker = MARKER.match(text)
        if marker is not None:
            line = int(marker.group(1))
            name = re.sub(r"\\(.)", r"\1", marker.group(2))
            if name not in ours:
                rel = None if name.startswith("<") else own_file(name, build)
                ours[name] = rel
            current = ours[name]
            continue
        if current is not None:
            files.setdefault(current, {})[line] = text
        line += 1
    start = len(problems)
    for rel, lines in files.items():
        code = Code(rel, "\n".join(lines.get(n, "") for n in range(1, max(lines) + 1)))
        swallowing_catch_alls(code)
    return {"found": problems[start:]}


def expanded_problems(build):
    """Reports the catch-alls of every unit of the build as the preprocessor expands it, from the
    build's compile commands."""
    commands = build / "compile_commands.json"
    try:
        entries = json.loads(commands.read_text())
    except (OSError, ValueError) as failed:
        problems.append(
            f"{commands}: the build's compile commands cannot be read ({type(failed).__name__}), "
            "so a catch-all spelled through a macro would pass: configure the tree as tools/lint "
            "does (-DCMAKE_EXPORT_COMPILE_COMMANDS=ON)"
        )
        return
    rule = rule_key()

    def key_of(job):
        entry, _ = job
        output = pathlib.Path(entry["directory"], entry.get("output", ""))
        stat = output.stat() if entry.get("output") and output.is_file() else None
        made = [stat.st_mtime_ns, stat.st_size] if stat else None
        return [made, entry.get("command", entry.get("arguments")), rule]

    jobs = [
        (hashlib.sha1(f"{e['directory']}\0{e['file']}\0{e.get('output')}".encode()).hexdigest(),)
        + ((e, build),)
        for e in entries
    ]
    read = kept_or_made(jobs, build / "check-glue" / "expanded", key_of, expanded_catch_alls)
    for name, _ in jobs:
        found = read[name]
        if "error" in found:
            problems.append(found["error"])
        else:
            problems.extend(found["found"])
