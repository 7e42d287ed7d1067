"""The run: the text rules on every file of ours, then, given a stage, the build's rules."""

import os
import pathlib
import sys
import traceback

from check_glue.build import Build
from check_glue.code import read_pybind_names
from check_glue.report import notes, problems, top
from check_glue.sources import Sources, module_list, need_binutils
from check_glue.text_rules import ENTRY, header_problems, module_code_problems


def run(argv):
    stage = pathlib.Path(os.path.realpath(argv[0])) if argv else None
    if stage is not None:
        need_binutils()
    modules = module_list()
    build = Build(stage, modules) if stage is not None else None
    sources = Sources(
        modules,
        generated=build.dir / "generated" if build else None,
        extra=build.extra_sources if build else (),
    )
    for name, files in sources.modules.items():
        stem = name.rpartition(".")[2]
        codes = [sources.module_code.get(f) for f in files]
        entries = [e for c in codes if c and c.rel.endswith(".cpp") for e in ENTRY.findall(c.code)]
        if entries != [stem]:
            where = sources.roots[name].relative_to(top).as_posix()
            problems.append(
                f"{where}: one NIMBRA_MODULE({stem}, m) entry expected, found {entries}"
            )
    read_pybind_names([code for _, code in sources.codes()])
    for code in sources.module_code.values():
        module_code_problems(code)
    for stray in sources.strays:
        problems.append(
            f"{stray.relative_to(top)}: a header that no module includes (include it by its quoted "
            "name from the module's source beside it)"
        )
    for code, home in sources.headers.values():
        header_problems(code, home)
    if build is not None:
        build.check()


def main(argv):
    try:
        run(argv)
    except Exception as failed:  # noqa: BLE001 (a fault of the checks: said in a line, not a traceback)
        frame = traceback.extract_tb(failed.__traceback__)[-1]
        print(
            f"tools/check-glue: could not finish ({type(failed).__name__}: {failed}, at "
            f"{pathlib.Path(frame.filename).name}:{frame.lineno})",
            file=sys.stderr,
        )
        return 2
    for note in dict.fromkeys(notes):
        print(f"note: {note}")
    if problems:
        print("glue checks failed:")
        print("\n".join("  " + p for p in dict.fromkeys(problems)))
        return 1
    return 0
