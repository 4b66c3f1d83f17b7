"""copybench-plot's modules, which bench/copybench-plot loads from beside
itself or from the installed share directory:

    names     the sweep's benchmark names, the one reading of them
    sweep     reading the sweep's JSON: each benchmark's measure, or why not
    model     the chart's model, from which the images and summary are made
    analysis  the summary's facts: size bands, and each way's crossovers
    ranktest  whether a lead is real: the rank test over the repetitions
    summary   the summary as text, JSON or CSV
    script    the gnuplot script that draws the model
    scaling   a run with threads: each way's throughput by thread count
    scaling_chart  the gnuplot script that draws it
    output    gnuplot run, and both images put in place together
    cli       the command line
"""


class Refusal(Exception):
    """What stops the run, said in one line."""
