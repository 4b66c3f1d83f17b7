"""gnuplot run on a script, and the images it draws put in place together:
both replaced or neither, whatever stops the run."""

import contextlib
import os
import signal
import stat
import subprocess
import tempfile
from collections.abc import Iterator

from . import Refusal


def render(gnuplot: str, script: str) -> bytes:
    """The image gnuplot draws from script, from its standard output."""
    # -d: no initialisation file of the user's or the system's changes the chart.
    try:
        run = subprocess.Popen([gnuplot, "-d"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise Refusal(f"cannot run {gnuplot}: {e.strerror}")
    with run:
        try:
            out, err = run.communicate(script.encode("utf-8"))
        except BaseException:  # interrupted: gnuplot goes too, and is gone before this does
            run.kill()
            run.wait()
            raise
    if run.returncode != 0 or not out:
        raise Refusal("gnuplot failed: " + " ".join(err.decode("utf-8", "replace").split()))
    return out


@contextlib.contextmanager
def interrupts_held() -> Iterator[None]:
    """SIGINT held off inside: it is raised, as KeyboardInterrupt, when the
    block is over."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def may_write(path: str) -> None:
    """Refuses path where this user may not write it: a file of its that is
    read-only to them, or a directory they may not add to."""
    place = os.path.dirname(os.path.abspath(path))
    if os.path.exists(path) and not os.path.isdir(path) and not os.access(path, os.W_OK) or (
            os.path.isdir(place) and not os.access(place, os.W_OK | os.X_OK)):
        raise Refusal(f"cannot write {path}: Permission denied")


def keep_owner_and_mode(made: str, of: str) -> None:
    """Gives made the mode of the file of, and its owner and group as far as
    this process may (owner first: a change of owner clears set-id bits)."""
    was = os.stat(of)
    for uid, gid in ((was.st_uid, was.st_gid), (-1, was.st_gid)):
        try:
            os.chown(made, uid, gid)
            break
        except OSError:
            continue
    os.chmod(made, stat.S_IMODE(was.st_mode))


def write_together(files: list[tuple[str, bytes]]) -> None:
    """Puts each (path, bytes) in place, all of them or none: each is
    written in full to a temporary file beside it, and only then are they
    renamed, the earlier ones put back if a later one cannot be.  An
    interrupt comes before the first rename or after the last.  A link is
    followed, its target replaced, as the sweep's and the tracer's files."""
    for path, _ in files:
        if os.path.isdir(path):
            raise Refusal(f"cannot write {path}: it is a directory")
    given = {os.path.realpath(path) if os.path.islink(path) else path: path for path, _ in files}
    files = [(os.path.realpath(path) if os.path.islink(path) else path, data) for path, data in files]
    umask = os.umask(0)
    os.umask(umask)
    temps: list[str] = []
    placed: list[tuple[str, str | None]] = []  # (path, hard link to what it replaced, or None)
    path = files[0][0]
    with interrupts_held():
        try:
            for path, data in files:
                fd, tmp = tempfile.mkstemp(prefix=".copybench-plot-", dir=os.path.dirname(os.path.abspath(path)))
                temps.append(tmp)
                with os.fdopen(fd, "wb") as f:
                    f.write(data)
                if os.path.exists(path):  # replaced, it keeps what it had
                    keep_owner_and_mode(tmp, path)
                else:
                    os.chmod(tmp, 0o666 & ~umask)  # mkstemp made it private
            if hasattr(signal, "sigpending") and signal.SIGINT in signal.sigpending():
                return  # interrupted while writing: nothing is replaced
            for (path, _), tmp in zip(files, temps):
                old: str | None = None
                if os.path.exists(path):
                    old = tmp + ".old"
                    try:
                        os.link(path, old)
                    except OSError:
                        old = None  # no hard links here: it cannot be put back
                os.replace(tmp, path)
                placed.append((path, old))
        except OSError as e:
            for done, kept in placed:
                if kept:
                    with contextlib.suppress(OSError):
                        os.replace(kept, done)
            raise Refusal(f"cannot write {given.get(path, path)}: {e.strerror}")
        finally:
            for tmp in temps + [kept for _, kept in placed if kept]:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
