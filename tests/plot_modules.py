"""The plot's own modules, for the tests that read benchmark names as the
plot does."""

import importlib.util
import os
import sys


def names(plot):
    """names.py of the plot's modules beside PLOT (bench/copybench-plot in
    this source tree, or an installed one), loaded by its path."""
    path = os.path.join(os.path.dirname(os.path.abspath(plot)), "copybench_plot", "names.py")
    sys.dont_write_bytecode = True  # no byte code left beside them
    location = importlib.util.spec_from_file_location("copybench_plot_names", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module
