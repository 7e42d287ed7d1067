"""The sources of ours, as the build's rule makes modules of them, and every header of ours, whatever
its suffix or folder: the text rules read them all."""

import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from check_glue.code import Code
from check_glue.report import problems, stop, top

# Files of src/ and include/ that hold no C++: documentation, and a module's data file (<name>.lists,
# which the build turns into a generated header, read with the build). Any of them that a file of
# ours includes is C++ all the same.
NOT_CODE = {".md", ".rst", ".txt", ".lists"}
SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".c"}
QUOTED = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
ANGLED = re.compile(r"^[ \t]*#[ \t]*include[ \t]*<([^>]+)>", re.MULTILINE)


def cmake():
    found = shutil.which("cmake") or shutil.which("cmake", path=sysconfig.get_path("scripts"))
    if found is None:
        stop("cmake is missing (python3 -m pip install 'cmake>=3.18')")
    return found


def module_list():
    """{import name: (root, [sources])} as cmake/modules.cmake lists them, paths under the top."""
    run = subprocess.run(
        [cmake(), "-P", str(top / "cmake" / "modules.cmake")],
        capture_output=True,
        text=True,
        check=False,
    )
    if run.returncode != 0:
        stop(f"cmake/modules.cmake failed:\n{run.stderr}")
    modules = {}
    for line in run.stdout.splitlines():
        name, root, *sources = line.split("\t")
        modules[name] = (top / root, [top / s for s in sources])
    return modules


def read_code(path):
    """The file as Code, or None, with the reason reported, where it is no text."""
    rel = path.relative_to(top).as_posix() if path.is_relative_to(top) else str(path)
    try:
        return Code(rel, path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError) as failed:
        problems.append(f"{rel}: cannot be read as UTF-8 text ({failed})")
        return None


def files_under(folder):
    if not folder.is_dir():
        return []
    return sorted(
        p
        for p in folder.rglob("*")
        if p.is_file()
        and not any(
            part.startswith(".") or part == "__pycache__" for part in p.relative_to(folder).parts
        )
    )


def included(code, path, folders):
    """The files of ours that `code` (at `path`) includes: a quoted name from its own folder first,
    then from the include folders; an angled one from the include folders."""
    found = []
    for pattern, first in ((QUOTED, [path.parent]), (ANGLED, [])):
        for include in pattern.finditer(code.text):
            if not code.code[include.start() : include.end()].lstrip().startswith("#"):
                continue  # inside a comment
            for folder in [*first, *folders]:
                candidate = (folder / include.group(1)).resolve()
                if candidate.is_file():
                    found.append(candidate)
                    break
    return found


class Sources:
    """Every file the text rules read: `modules` {import name: [paths]} as the rule makes them,
    `module_code` {path: Code} (src/: module sources and the headers beside them), `headers` {path:
    (Code, home)} (include/: `home` the path under include/nimbra/, or under include/ for another
    folder), and `strays`, headers of src/ that no module takes."""

    def __init__(self, modules, generated=None, extra=()):
        self.modules = {}
        self.roots = {}
        self.module_code = {}
        self.headers = {}
        self.strays = []
        for source in extra:  # the sources of a target built outside the rule
            if source.is_file() and not source.is_relative_to(top / "include"):
                self.module_code[source] = read_code(source)
        for name, (root, files) in modules.items():
            self.roots[name] = root
            self.modules[name] = files
            for source in files:
                if source not in self.module_code:
                    self.module_code[source] = read_code(source)
        folders = {root for root in self.roots.values() if root.is_dir()}
        for path in files_under(top / "src"):
            if path in self.module_code:
                continue
            if path.suffix in SOURCE_SUFFIXES or path.suffix in NOT_CODE:
                continue  # a source no rule takes is its target's (read with the build); data
            self.module_code[path] = read_code(path)
            if path.parent not in folders:  # a folder module's files serve that module
                self.strays.append(path)
        for path in files_under(top / "include"):
            if path.suffix not in NOT_CODE:
                self.add_header(path)
        # What a file of ours includes is C++ whatever its suffix (a generated header is read whole
        # below).
        include_dirs = [top / "include"]
        todo = list(self.codes())
        while todo:
            path, code = todo.pop()
            for found in included(code, path, include_dirs):
                if found in self.module_code or found in self.headers:
                    continue
                if found.is_relative_to(top / "include"):
                    self.add_header(found)
                    more = self.headers[found][0]
                elif found.is_relative_to(top / "src"):
                    more = self.module_code[found] = read_code(found)
                else:
                    continue
                if more is not None:
                    todo.append((found, more))
        if generated is not None:
            for path in files_under(generated):
                if path not in self.module_code:
                    self.module_code[path] = read_code(path)
        self.module_code = {p: c for p, c in self.module_code.items() if c is not None}
        self.headers = {p: h for p, h in self.headers.items() if h[0] is not None}

    def add_header(self, path):
        home_root = top / "include" / "nimbra"
        home = path.relative_to(home_root if path.is_relative_to(home_root) else top / "include")
        self.headers[path] = (read_code(path), home.as_posix())

    def codes(self):
        yield from ((p, c) for p, c in self.module_code.items() if c is not None)
        yield from ((p, h[0]) for p, h in self.headers.items() if h[0] is not None)


def need_binutils():
    """The built modules are read by binutils' readelf and nm."""
    for tool in ("readelf", "nm"):
        if shutil.which(tool) is None:
            print(
                f"tools/check-glue: {tool} is missing, so the built modules cannot be checked "
                "(install binutils)",
                file=sys.stderr,
            )
            sys.exit(2)


def as_path(text):
    return pathlib.Path(text).resolve()
