"""Run every benchmark script in this folder (bench_*.py), each in its own interpreter."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
failed = 0
for script in sorted(here.glob("bench_*.py")):
    proc = subprocess.run([sys.executable, str(script)], cwd=here, check=False)
    failed |= proc.returncode != 0
sys.exit(1 if failed else 0)
