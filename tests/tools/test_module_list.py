"""cmake/modules.cmake, the one rule of which sources make which module, on a tree of its own: a
source file is a module, a folder whose file holds the entry named for the folder is one, and a
header beside a single-file module belongs to the modules that include it."""

import pathlib
import shutil

import pytest

from tests.modules import TOP, Module, modules

ENTRY = "NIMBRA_MODULE({}, m) {{}}\n"

TREE = {
    # single-file modules
    "src/pkg/alone.cpp": ENTRY.format("alone"),
    "src/pkg/sub/deep.cpp": ENTRY.format("deep"),
    # a folder module: every file of the folder, its private header too
    "src/pkg/web/client.cpp": ENTRY.format("web"),
    "src/pkg/web/walks.cpp": "int walk();\n",
    "src/pkg/web/internal.hpp": "#pragma once\n",
    # a folder whose files hold entries of their own names: a module each
    "src/pkg/tools/one.cpp": ENTRY.format("one"),
    "src/pkg/tools/two.cpp": ENTRY.format("two"),
    # an entry that is not at the start of a line does not make a folder a module
    "src/pkg/quoted/first.cpp": "// NIMBRA_MODULE(quoted, m)\n" + ENTRY.format("first"),
    # headers beside single-file modules: the includer's, through one another too; a glue header
    # and a header of another folder are not
    "src/pkg/sdk/profile.cpp": (
        '#include "nimbra/module.hpp"\n#include "text.hpp"\n#include "../web/internal.hpp"\n'
        + ENTRY.format("profile")
    ),
    "src/pkg/sdk/text.hpp": '#pragma once\n  #  include "quoting.hpp"\n',
    "src/pkg/sdk/quoting.hpp": "#pragma once\n",
    "src/pkg/sdk/creds.cpp": '#include <text.hpp>\n// #include "unused.hpp"\n'
    + ENTRY.format("creds"),
    "src/pkg/sdk/unused.hpp": "#pragma once\n",
}


def module(name, root, *sources):
    return Module(name, pathlib.Path(root), tuple(pathlib.Path(s) for s in sources))


@pytest.fixture(scope="module")
def listed(tmp_path_factory):
    root = tmp_path_factory.mktemp("modules")
    (root / "cmake").mkdir()
    shutil.copy2(TOP / "cmake" / "modules.cmake", root / "cmake" / "modules.cmake")
    for rel, text in TREE.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return {m.name: m for m in modules(root)}


def test_the_modules_are_the_files_and_the_folders_with_their_entry(listed):
    assert sorted(listed) == [
        "pkg.alone",
        "pkg.quoted.first",
        "pkg.sdk.creds",
        "pkg.sdk.profile",
        "pkg.sub.deep",
        "pkg.tools.one",
        "pkg.tools.two",
        "pkg.web",
    ]


@pytest.mark.parametrize(
    "expected",
    [
        module("pkg.alone", "src/pkg/alone", "src/pkg/alone.cpp"),
        module(
            "pkg.web",
            "src/pkg/web",
            "src/pkg/web/client.cpp",
            "src/pkg/web/internal.hpp",
            "src/pkg/web/walks.cpp",
        ),
        module("pkg.tools.one", "src/pkg/tools/one", "src/pkg/tools/one.cpp"),
        module(
            "pkg.sdk.profile",
            "src/pkg/sdk/profile",
            "src/pkg/sdk/profile.cpp",
            "src/pkg/sdk/quoting.hpp",
            "src/pkg/sdk/text.hpp",
        ),
        module("pkg.sdk.creds", "src/pkg/sdk/creds", "src/pkg/sdk/creds.cpp"),
    ],
    ids=lambda m: m.name,
)
def test_each_module_has_its_root_and_sources(listed, expected):
    assert listed[expected.name] == expected


def test_the_package_list_names_every_source_once():
    found = modules()
    sources = [s for m in found for s in m.sources if s.suffix == ".cpp"]
    assert sorted(sources) == sorted(p.relative_to(TOP) for p in (TOP / "src").rglob("*.cpp"))
    assert all((TOP / s).is_file() for m in found for s in m.sources)
