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


# What ends a run, held off while the images are put in place.
ENDING: set[signal.Signals] = {getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")
                               if hasattr(signal, name)}


@contextlib.contextmanager
def interrupts_held() -> Iterator[None]:
    """The signals that end a run held off inside: each takes effect (SIGINT
    raised as KeyboardInterrupt) when the block is over."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def interrupted() -> bool:
    """Whether a signal that ends the run came while they were held off."""
    return hasattr(signal, "sigpending") and bool(ENDING & signal.sigpending())


def target(path: str) -> str:
    """The file path names: a symbolic link's target, replaced with the link
    kept, as the sweep's and the tracer's files are."""
    return os.path.realpath(path) if os.path.islink(path) else path


def in_place(st: os.stat_result | None) -> bool:
    """Whether a file there is written into, not replaced: a device or a
    pipe, which no file renamed over it could stand for."""
    return st is not None and not stat.S_ISREG(st.st_mode)


def stat_of(path: str) -> os.stat_result | None:
    """What is at path, or None where nothing is."""
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


def what_it_is(mode: int) -> str:
    return "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "a pipe" if stat.S_ISFIFO(mode) else "a socket"


def may_name_images(name: str) -> None:
    """Refuses a device or pipe given as the images' name: the images are
    NAME.png and NAME.svg, files of their own, never written into NAME (an
    image that is a device itself is written in place)."""
    try:
        st = stat_of(name)
    except OSError:
        return  # nothing there to take for a device: the images' own checks say why not
    if st is not None and not stat.S_ISREG(st.st_mode) and not stat.S_ISDIR(st.st_mode):
        raise Refusal(f"cannot write {name}: it is {what_it_is(st.st_mode)}, and -o names two images,"
                      f" {name}.png and {name}.svg")


def may_write(path: str) -> None:
    """Refuses path, before anything is drawn, where the image could not be
    put there: a directory; a file this user may not write, even where its
    directory would let it be replaced, as cp and the shell refuse it; a
    directory in which no file can be made."""
    real = target(path)
    try:
        st = stat_of(real)
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise Refusal(f"cannot write {path}: it is a directory")
        if st is not None:  # opened for writing and closed: no byte is written
            os.close(os.open(real, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC))
        if not in_place(st):
            fd, tmp = tempfile.mkstemp(prefix=".copybench-plot-", dir=os.path.dirname(os.path.abspath(real)))
            os.close(fd)
            os.unlink(tmp)
    except OSError as e:
        raise Refusal(f"cannot write {path}: {e.strerror}")


def keep_owner_and_mode(made: str, was: os.stat_result) -> None:
    """Gives made the mode of the file it replaces, and its owner and group
    as far as this process may (owner first: a change of owner clears
    set-id bits)."""
    for uid, gid in ((was.st_uid, was.st_gid), (-1, was.st_gid)):
        try:
            os.chown(made, uid, gid)
            break
        except OSError:
            continue
    os.chmod(made, stat.S_IMODE(was.st_mode))


def write_into(path: str, data: bytes) -> None:
    """data written whole into the device or pipe at path."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def write_together(files: list[tuple[str, bytes]]) -> None:
    """Puts each (path, bytes) in place, all of them or none: each is
    written in full to a temporary file beside it, and only then are they
    renamed, the earlier ones put back if a later one cannot be.  A device
    or pipe is written into, after the renames, as nothing written there
    can be taken back.  The signals that end a run come before the first
    rename or after the last write.  A link is followed, its target
    replaced, as the sweep's and the tracer's files."""
    for path, _ in files:
        if os.path.isdir(path):
            raise Refusal(f"cannot write {path}: it is a directory")
    given = {target(path): path for path, _ in files}
    files = [(target(path), data) for path, data in files]
    umask = os.umask(0)
    os.umask(umask)
    temps: list[str] = []
    placed: list[tuple[str, str | None]] = []  # (path, hard link to what it replaced, or None)
    path = files[0][0]
    with interrupts_held():
        try:
            was = {path: stat_of(path) for path, _ in files}
            for path, data in files:
                if in_place(was[path]):
                    continue
                fd, tmp = tempfile.mkstemp(prefix=".copybench-plot-", dir=os.path.dirname(os.path.abspath(path)))
                temps.append(tmp)
                with os.fdopen(fd, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                kept = was[path]
                if kept is not None:  # replaced, it keeps what it had
                    keep_owner_and_mode(tmp, kept)
                else:
                    os.chmod(tmp, 0o666 & ~umask)  # mkstemp made it private
            if interrupted():
                return  # interrupted while writing: nothing is replaced
            for (path, _), tmp in zip([f for f in files if not in_place(was[f[0]])], temps):
                old: str | None = None
                if was[path] is not None:
                    old = tmp + ".old"
                    try:
                        os.link(path, old)
                    except OSError:
                        old = None  # no hard links here: it cannot be put back
                os.replace(tmp, path)
                placed.append((path, old))
            for path, data in files:
                if in_place(was[path]):
                    write_into(path, data)
        except OSError as e:
            for done, kept_link in placed:
                with contextlib.suppress(OSError):
                    if kept_link:
                        os.replace(kept_link, done)
                    elif was[done] is None:  # made by this run: neither image stays
                        os.unlink(done)
            raise Refusal(f"cannot write {given.get(path, path)}: {e.strerror}")
        finally:
            for tmp in temps + [kept_link for _, kept_link in placed if kept_link]:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
