#!/usr/bin/env python3
"""The plot laid out as installed loads its own modules and no others, and
says where it looked when they are missing.

    plot_installed_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import glob
import os
import shutil
import subprocess
import sys

import plot_check as check
from plot_check import Scratch, plot


class Modules(Scratch):
    """The plot's modules come from beside it or, installed, from
    ../share/copybench: never from the environment or the current
    directory."""

    def installed(self):
        """The plot laid out as installed, in bin/ and share/copybench/."""
        entry = os.path.join(self.dir.name, "usr", "bin", "copybench-plot")
        os.makedirs(os.path.dirname(entry))
        shutil.copy(check.PLOT, entry)
        shutil.copytree(os.path.join(os.path.dirname(check.PLOT), "copybench_plot"),
                        os.path.join(self.dir.name, "usr", "share", "copybench", "copybench_plot"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        return entry

    def test_a_package_of_the_same_name_elsewhere_is_never_loaded(self):
        entry = self.installed()
        decoy = os.path.join(self.dir.name, "decoy", "copybench_plot")
        os.makedirs(decoy)
        for module in glob.glob("*.py", root_dir=os.path.join(os.path.dirname(check.PLOT), "copybench_plot")):
            with open(os.path.join(decoy, module), "w") as f:
                f.write("raise SystemExit('the decoy was loaded')\n")
        expected = plot("--summary", check.FIXTURE).stdout
        run = subprocess.run([sys.executable, entry, "--summary", check.FIXTURE], capture_output=True, text=True,
                             timeout=120, cwd=os.path.dirname(decoy),
                             env=dict(os.environ, PYTHONPATH=os.path.dirname(decoy)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, expected)
        self.assertEqual([d for _, dirs, _ in os.walk(self.dir.name) for d in dirs if d == "__pycache__"], [])

    def test_without_its_modules_it_says_where_it_looked(self):
        entry = self.installed()
        shutil.rmtree(os.path.join(self.dir.name, "usr", "share"))
        run = subprocess.run([sys.executable, entry, "--summary", check.FIXTURE], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 1)
        share = os.path.join(self.dir.name, "usr", "share", "copybench")
        self.assertEqual(run.stderr.splitlines(),
                         [f"copybench-plot: its modules, copybench_plot, are neither beside it nor in {share}"])


if __name__ == "__main__":
    check.main()
