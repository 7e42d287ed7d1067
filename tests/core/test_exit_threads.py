"""Daemon threads still inside one of our calls when the interpreter exits.

Such a thread is ended by a forced unwinding as soon as it asks for the GIL again (its blocking call
returns, the evaluation loop hands the GIL over). Whatever the call was doing, the process must end
as a plain Python program would: exit status 0, no fatal error, no crash while unwinding.
"""

import pathlib
import shutil
import subprocess
import sysconfig

import pytest

from tests.child import run_python
from tests.utils.test_webclient import start_server, stop_server

RUNS = 4

# The child keeps the interpreter busy in its teardown (Linger) long enough for the daemon thread's
# blocking call to return while the interpreter finalises. {first} may make a subinterpreter first:
# once one has been made, 3.11's PyGILState_Check answers 1 on every thread.
CHILD = """
{first}
import sys, threading, time
{setup}

def run():
    while True:
        {step}

threading.Thread(target=run, daemon=True).start()

class Linger:
    def __del__(self):
        time.sleep(0.8)

sys.linger = Linger()
time.sleep(0.3)
print("done")
"""

WEB_SETUP = """
from valtrix.nimbra.utils.webclient import WebClient
client = WebClient("http://127.0.0.1:{port}")
client.no_run_quit()
"""

CASES = {
    # the answer of a direct request arrives during the teardown
    "get": (WEB_SETUP + "client.shutdown()", 'client.get("/slow", params={{"delay": "0.01"}})'),
    "post": (WEB_SETUP + "client.shutdown()", 'client.post("/slow?delay=0.01", json={{"a": 1}})'),
    # the shutdown waits on the worker's loop while the main thread leaves
    "shutdown": (WEB_SETUP, "client.shutdown()"),
    # the web client's own worker is in the middle of a queued post; the client's at-exit hook, which
    # would wait a minute for the batch to end, is taken out
    "background post": (
        WEB_SETUP + "import atexit\natexit._clear()",
        'client.submit_request("/slow?delay=0.05", json={{"a": 1}}); time.sleep(0.02)',
    ),
    # a data function whose service call (Python) sleeps, and so gives the GIL up, on every call
    "data function": (
        """
import valtrix
from valtrix.nimbra.datac.services.calendar import get_trading_dates

def slow(*args, **kwargs):
    time.sleep(0.05)
    valtrix.zlink.clear_replies()
    reply = valtrix.zlink.trade_calendar(*args, **kwargs)
    valtrix.zlink.set_reply("trade_calendar", slow)
    return reply

valtrix.zlink.set_reply("trade_calendar", slow)
""",
        'get_trading_dates("2024-01-01", "2024-12-31")',
    ),
}


@pytest.fixture(scope="module")
def port():
    proc, port = start_server()
    yield port
    stop_server(proc)


# What runs before anything else in the child.
FIRST = {
    "plain": "",
    "after a subinterpreter": "import _xxsubinterpreters as s; s.destroy(s.create())",
}


@pytest.mark.parametrize("first", list(FIRST))
@pytest.mark.parametrize("case", list(CASES))
def test_daemon_thread_inside_a_call_at_interpreter_exit(case, first, port):
    setup, step = CASES[case]
    code = CHILD.format(first=FIRST[first], setup=setup.format(port=port), step=step.format())
    for run in range(RUNS):
        proc = run_python(code, timeout=90)
        assert "Fatal Python error" not in proc.stderr, (run, proc.stderr[-2000:])
        assert proc.returncode == 0, (run, proc.returncode, proc.stderr[-2000:])
        assert proc.stdout.strip() == "done"


# A frame of C with a clean-up, compiled with -fexceptions, names the C runtime's personality routine,
# as the clean-up-only frames of our modules do when GCC optimises across translation units. Linked
# into a module with the glue, it must get the package's routine too: the thread is parked there and
# the clean-up, which would run without the GIL, never runs.
C_FRAME = r"""
#include <Python.h>
#include <unistd.h>

static void on_unwind(int* returned) {
  static const char text[] = "clean-up ran\n";
  if (!*returned && write(2, text, sizeof text - 1) < 0) return;
}

int probe_c_frame(PyObject* callback) {
  int returned __attribute__((cleanup(on_unwind))) = 0;
  PyObject* r = PyObject_CallNoArgs(callback);
  Py_XDECREF(r);
  returned = 1;
  return r ? 0 : -1;
}
"""
PROBE_MODULE = """
#include "nimbra/module.hpp"

extern "C" int probe_c_frame(PyObject* callback);

NIMBRA_MODULE(exitprobe, m) {
  m.def("run", [](nimbra::py::object callback) {
    if (probe_c_frame(callback.ptr()) < 0) throw nimbra::py::error_already_set();
  });
}
"""


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    import pybind11

    where = tmp_path_factory.mktemp("exitprobe")
    (where / "frame.c").write_text(C_FRAME)
    (where / "probe.cpp").write_text(PROBE_MODULE)
    python = sysconfig.get_paths()["include"]
    include = pathlib.Path(__file__).resolve().parents[2] / "include"
    cc = shutil.which("cc") or "gcc"
    cxx = shutil.which("c++") or "g++"
    frame = where / "frame.o"
    subprocess.run(
        [
            cc,
            "-fexceptions",
            "-fPIC",
            "-O1",
            f"-I{python}",
            "-c",
            str(where / "frame.c"),
            "-o",
            str(frame),
        ],
        check=True,
    )
    library = where / ("exitprobe" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [
            cxx,
            "-std=c++20",
            "-O1",
            "-fPIC",
            "-fvisibility=hidden",
            "-shared",
            f"-I{include}",
            f"-I{pybind11.get_include()}",
            f"-I{python}",
            str(where / "probe.cpp"),
            str(frame),
            "-o",
            str(library),
        ],
        check=True,
    )
    return where


@pytest.mark.parametrize("first", list(FIRST))
def test_daemon_thread_inside_a_c_frame_at_interpreter_exit(first, probe_dir):
    setup = f"sys.path.insert(0, {str(probe_dir)!r})\nimport exitprobe"
    code = CHILD.format(
        first=FIRST[first], setup=setup, step="exitprobe.run(lambda: time.sleep(0.05))"
    )
    for run in range(RUNS):
        proc = run_python(code, timeout=90)
        assert "clean-up ran" not in proc.stderr, run
        assert "Fatal Python error" not in proc.stderr, (run, proc.stderr[-2000:])
        assert proc.returncode == 0, (run, proc.returncode, proc.stderr[-2000:])
        assert proc.stdout.strip() == "done"
