"""gnuplot's language and the image's measure, for every chart the plot
draws: the canvas and its fonts, how much room a text takes, string
literals and comments that run nothing, inline data, tics, and the frames
of a multiplot."""

import math
from dataclasses import dataclass, field

from .model import size_name

# The image the layout below is made for; at any other size text and lines
# scale with the image's narrower proportion, so they never take more of it.
BASE = (1400, 900)
# Text as the layout reckons it, in em: the least advance it gives a
# character (room for a sans wider than the one below), the room kept clear
# at each end of a text, and the line from ascent to descent.
CHAR, PAD, LINE = 0.6, 0.3, 1.0
# The advances of DejaVu Sans, the terminals' sans, from the space to the
# tilde, rounded up: written out, as the plot takes no font library; any
# other character is given a whole em, more than DejaVu's widest.
ADVANCES = (0.318, 0.401, 0.46, 0.838, 0.637, 0.951, 0.78, 0.275, 0.391, 0.391, 0.5, 0.838, 0.318, 0.361, 0.318,
            0.337, 0.637, 0.637, 0.637, 0.637, 0.637, 0.637, 0.637, 0.637, 0.637, 0.637, 0.337, 0.337, 0.838, 0.838,
            0.838, 0.531, 1.0, 0.685, 0.687, 0.699, 0.771, 0.632, 0.576, 0.775, 0.752, 0.295, 0.295, 0.656, 0.558,
            0.863, 0.749, 0.788, 0.604, 0.788, 0.695, 0.635, 0.611, 0.732, 0.685, 0.989, 0.686, 0.611, 0.686, 0.391,
            0.337, 0.391, 0.838, 0.5, 0.5, 0.613, 0.635, 0.55, 0.635, 0.616, 0.353, 0.635, 0.634, 0.278, 0.278, 0.58,
            0.278, 0.975, 0.634, 0.612, 0.635, 0.635, 0.412, 0.521, 0.393, 0.634, 0.592, 0.818, 0.592, 0.592, 0.525,
            0.637, 0.337, 0.637, 0.838)
# Pixels to a point: the cairo terminals set type at 96 dots to the inch,
# the svg terminal's sizes are pixels, so that one is given 4/3 the points.
PX = 4 / 3


@dataclass(frozen=True)
class Canvas:
    """The image a script draws: gnuplot's terminal for it and its size in
    pixels."""
    terminal: str  # pngcairo or svg
    width: int
    height: int

    @property
    def scale(self) -> float:
        # the text and lines as large against the chart at any size as at BASE
        return max(0.4, min(self.width / BASE[0], self.height / BASE[1]))

    def size(self, points: float) -> str:
        # Sized here rather than by the terminal's fontscale, which gnuplot's
        # svg terminal applies to the letters but not to the character cell
        # that spaces offsets, tic labels and the key.
        return f"{points * self.scale * (PX if self.terminal == 'svg' else 1):.4g}"

    def font(self, points: float) -> str:
        return f"font ',{self.size(points)}'"

    def command(self) -> str:
        # points as large against the chart as text (the svg terminal has no
        # such option: its points keep their size)
        fixed = " fixed" if self.terminal == "svg" else f" pointscale {self.scale!r}"
        return (f"set terminal {self.terminal} size {self.width},{self.height}{fixed} "
                f"font 'sans,{self.size(10)}' linewidth {self.scale!r} noenhanced")


def advance(text: str) -> float:
    """How far text runs in em: DejaVu Sans's advances, and at least CHAR
    a character."""
    found = sum(ADVANCES[ord(c) - 32] if 32 <= ord(c) < 127 else 1.0 for c in text)
    return max(found, CHAR * len(text))


def text_width(text: str, points: float) -> float:
    """How much of the image's width text takes at the size the layout is
    made for, with the room kept at its ends."""
    return (advance(text) + 2 * PAD) * points * PX / BASE[0]


def reach(text: str, points: float) -> float:
    """How far right of where it is set a left-aligned text reaches, with
    the room kept at its end."""
    return text_width(text, points) - PAD * points * PX / BASE[0]


def text_height(points: float, lines: float = 1) -> float:
    """How much of the image's height that many lines of text take."""
    return LINE * lines * points * PX / BASE[1]


def above(y: float, points: float) -> float:
    """Where a label goes to stand clear above y.  Terminals set a label's
    text differently about its point: the svg terminal on its baseline,
    the cairo ones centred on it; this clears y by PAD in both."""
    return y + text_height(points, PAD + 0.5)


def top_of(at: float, points: float) -> float:
    """The highest a label set at `at` reaches, in either terminal."""
    return at + text_height(points, 0.8)


@dataclass
class Script:
    """A script being written for a canvas: its lines, and how many inline
    data blocks they hold."""
    canvas: Canvas
    lines: list[str] = field(default_factory=list)
    blocks: int = 0

    def font(self, points: float) -> str:
        return self.canvas.font(points)

    def data(self, rows: list[list[float]], what: str) -> str:
        """Adds rows of figures as a data block, said in a comment to be
        what, and gives its name."""
        name = f"$d{self.blocks}"
        self.blocks += 1
        self.lines += [f"# {comment(what)}", f"{name} << EOD"]
        self.lines += [" ".join(repr(float(x)) for x in r) for r in rows] + ["EOD"]
        return name


def comment(text: str) -> str:
    # a comment ends at the line's end: nothing else in it is read
    return "".join(" " if ord(c) < 32 or ord(c) == 127 else c for c in text)


def gp_text(text: str) -> str:
    """text as a gnuplot string literal that is drawn exactly as written:
    single-quoted, so that no backquote or macro in it is expanded, with
    its quotes doubled and every control character, which could end the
    command, made a space."""
    return "'" + comment(str(text)).replace("'", "''") + "'"


TIC_POINTS = 8  # the size of the tic labels


# How far below its axis gnuplot sets a tic label, in em of the label.
TIC_GAP = 1.0


def size_layout(lo: float, hi: float, width: float) -> tuple[list[int], bool]:
    """The tics of a size axis from lo to hi, width of the image wide, and
    whether their labels stand upright: a tic at every power of two, its
    label level where every label fits between its neighbours, upright
    (reading upwards, right under its tic) where not, and at every other
    power only where even upright ones would not fit."""
    powers = [1 << e for e in range(63) if lo <= 1 << e <= hi]
    octave = width / math.log2(hi / lo)
    upright = LINE * TIC_POINTS * PX / BASE[0]
    tics = powers if upright <= octave or len(powers) < 3 else [n for n in powers if n.bit_length() % 2 == 1]
    longest = max(text_width(size_name(n), TIC_POINTS) for n in tics)
    return tics, longest > octave * len(powers) / len(tics)


def size_depth(lo: float, hi: float, width: float) -> float:
    """How much of the image's height a size axis's labels take below it."""
    tics, upright = size_layout(lo, hi, width)
    along = max(advance(size_name(n)) for n in tics) + 2 * PAD if upright else LINE
    return text_height(TIC_POINTS, TIC_GAP + along)


def size_tics(script: Script, lo: float, hi: float, width: float, labelled: bool = True) -> str:
    """The set xtics command of a size axis, as size_layout lays it out."""
    tics, upright = size_layout(lo, hi, width)
    labels = ", ".join(f"{gp_text(size_name(n) if labelled else '')} {n}" for n in tics)
    return f"set xtics ({labels}){' rotate by 90 right' if upright else ''} {script.font(TIC_POINTS)}"


def linear_step(hi: float, height: float) -> float:
    """The step of tics from 0 to hi on an axis height of the image high: the
    least of 1, 2 and 5 times a power of ten that keeps their labels a line
    and a half apart."""
    room = height / text_height(TIC_POINTS, 1.5)  # the most labels that fit
    step = 10.0 ** math.floor(math.log10(hi / max(room, 1)))
    return next(step * m for m in (1, 2, 5, 10) if hi / (step * m) <= room)


def log_tics(lo: float, hi: float) -> str:
    """Tics for a logarithmic axis from lo to hi, at least three where a
    range so narrow holds no more than two: at the powers of ten, or also at
    2 and 5 times them, or at every digit, or finer still."""
    steps = [[1.0], [1.0, 2.0, 5.0], [float(m) for m in range(1, 10)],
             [1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]]
    tics: list[float] = []
    for mantissas in steps:
        tics = [m * 10.0 ** e for e in range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1)
                for m in mantissas if lo <= m * 10.0 ** e <= hi]
        if len(tics) >= 3:
            break
    return ", ".join(f"'{t:g}' {t!r}" for t in tics)


def log_range(values: list[float], pad: float) -> tuple[float, float]:
    lo, hi = min(values), max(values)
    return lo / pad, hi * pad


def opening(title: str, canvas: Canvas) -> list[str]:
    return [
        canvas.command(),
        "set encoding utf8",
        "set errorbars small",
        "unset key",
        f"set multiplot title {gp_text(title)}",
    ]


def area(left: float, right: float, bottom: float, top: float) -> list[str]:
    """The next plot's frame, at these places on the image."""
    return [f"set lmargin at screen {left!r}", f"set rmargin at screen {right!r}",
            f"set bmargin at screen {bottom!r}", f"set tmargin at screen {top!r}"]


def reset() -> list[str]:
    return ["unset arrow", "unset label", "unset object", "unset title", "unset xlabel", "unset ylabel",
            "unset logscale", "unset grid", "set border", "set tics", "set format x '%g'", "set format y '%g'"]


def spread(wanted: list[float], widths: list[float]) -> list[float]:
    """Centres as near the wanted ones, in order, as texts of these widths
    can be without overlapping: each run of texts that would overlap is set
    side by side around the mean of its wanted centres."""
    runs: list[tuple[float, list[int]]] = []  # (first text's left edge, the texts)
    for i, at in enumerate(wanted):
        runs.append((at - widths[i] / 2, [i]))
        while len(runs) > 1 and runs[-2][0] + sum(widths[j] for j in runs[-2][1]) > runs[-1][0]:
            (_, a), (_, b) = runs.pop(-2), runs.pop()
            members = a + b
            total = sum(widths[j] for j in members)
            runs.append((sum(wanted[j] for j in members) / len(members) - total / 2, members))
    centres = [0.0] * len(wanted)
    for left, members in runs:
        for j in members:
            centres[j] = left + widths[j] / 2
            left += widths[j]
    return centres


def plot(clauses: list[str]) -> str:
    # a panel with nothing to draw keeps its frame: a range of its own
    # stands in for the data's
    return "plot " + ", \\\n     ".join(clauses or ["[] [1:2] NaN notitle"])
