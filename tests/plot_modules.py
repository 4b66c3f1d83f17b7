"""The plot's own modules, for the tests that read benchmark names as the
plot does."""

import importlib.util
import os
import sys


def load(plot, module):
    """One of the plot's modules that import nothing of the plot's (names,
    paired, ranktest), beside PLOT (bench/copybench-plot in this source
    tree, or an installed one), loaded by its path."""
    path = os.path.join(os.path.dirname(os.path.abspath(plot)), "copybench_plot", f"{module}.py")
    sys.dont_write_bytecode = True  # no byte code left beside them
    location = importlib.util.spec_from_file_location(f"copybench_plot_{module}", path)
    loaded = importlib.util.module_from_spec(location)
    location.loader.exec_module(loaded)
    return loaded


def package_module(plot, module):
    """One of the plot's modules that imports others of the plot's (groups,
    model), from the copybench_plot package beside PLOT, imported as the
    plot imports it."""
    sys.dont_write_bytecode = True  # no byte code left beside them
    sys.path.insert(0, os.path.dirname(os.path.abspath(plot)))
    return importlib.import_module(f"copybench_plot.{module}")


def names(plot):
    """The plot's reading of benchmark names."""
    return load(plot, "names")
