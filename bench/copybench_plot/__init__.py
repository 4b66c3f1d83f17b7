"""copybench-plot's modules, which bench/copybench-plot loads from beside
itself or from the installed share directory:

    names     the sweep's benchmark names, the one reading of them
    sweep     reading the sweep's JSON: each benchmark's measure, or why not
    model     the chart's model, from which the images and summary are made
    paired    the paired estimate of a lead, its interval and verdict
    groups    the contest of a group's ways, timed in the same rounds
    analysis  the summary's facts: groups, size bands, each way's crossovers
    ranktest  the rank test, for one way's thread counts
    summary   the summary as text, JSON or CSV
    recorded  the verdicts the sweep's file records as data, checked
    pooled    several runs of one machine, build and options read as one
    compare   two runs of one machine: each way's change, and the leaders
    host      how the host's speed moved over a run, by its reference copy
    gnuplot   gnuplot's language and the image's measure, for every chart
    script    the gnuplot script that draws the model
    scaling   a run with threads: each way's throughput by thread count
    scaling_chart  the gnuplot script that draws it
    output    gnuplot run, and both images put in place together
    cli       the command line
"""


class Refusal(Exception):
    """What stops the run, said in one line."""
