"""A module whose C++ runtime offers no personality routine to hand exceptions on to (a C++ runtime
linked statically leaves none to find) is refused at import, instead of failing at its first
exception."""

import os
import shutil
import subprocess
import sys

# A stand-in for the dynamic linker's lookup that finds no __gxx_personality_v0 and everything else
# as the real one does.
HIDE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlsym(void* handle, const char* name) {
  static void* (*real)(void*, const char*);
  if (!real) real = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (!real) real = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
  if (name && strcmp(name, "__gxx_personality_v0") == 0) return 0;
  return real(handle, name);
}
"""


def test_a_missing_runtime_routine_refuses_the_import(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    assert cc, "no C compiler: the package cannot be built here either"
    source = tmp_path / "hide.c"
    source.write_text(HIDE)
    library = tmp_path / "libhide.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    env = dict(os.environ, LD_PRELOAD=preload)
    proc = subprocess.run(
        [sys.executable, "-c", "from valtrix.nimbra.utils import code_mapper"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        check=False,
    )
    assert proc.returncode == 1
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: code_mapper cannot hand C++ exceptions on"), proc.stderr
