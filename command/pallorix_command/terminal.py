"""The user's terminal: whether the live line shows and how wide it may be,
every write to stdout and stderr, and the live line drawn over itself and
cleared before any other line goes there."""
import errno
import os

from pallorix_command.clock import monotonic


class Output(object):
    def __init__(self, options):
        self.quiet = options.quiet
        if options.progress is not None:
            self.live = options.progress
        else:
            # Not into stdout's lines through `| tee` on the same terminal.
            self.live = os.isatty(2) and not is_pipe(1)
        self.width = terminal_width(2)


def is_pipe(fd):
    import stat
    try:
        return stat.S_ISFIFO(os.fstat(fd).st_mode)
    except OSError:
        return False


def terminal_width(fd):
    try:
        import fcntl
        import struct
        import termios
        rows, columns = struct.unpack('hh', fcntl.ioctl(fd, termios.TIOCGWINSZ, '1234'))
        if columns > 0:
            return columns
    except (IOError, OSError, ImportError):
        pass
    try:
        columns = int(os.environ.get('COLUMNS', ''))
    except ValueError:
        return 80
    # A width of nothing or less would show no live line at all.
    return columns if columns > 0 else 80


# What could not be written where: fd -> the error's words. A run that
# cannot write its progress lines stops, as the single job would.
failed = {}


def write_out(fd, data):
    """Writes all of data; a terminal that went away is not our failure.
    A file that cannot take it (a full disk) is noted in `failed`, and
    nothing more is written there."""
    while data and fd not in failed:
        try:
            data = data[os.write(fd, data):]
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            if e.errno in (errno.EIO, errno.EPIPE):
                return
            failed[fd] = e.strerror or str(e)


def say(text):
    write_out(2, 'pallorix: %s\n' % text)


class Live(object):
    """The live line on stderr. `text` callables give its words only when it
    is drawn."""

    def __init__(self, out):
        self.on = out.live if out else False
        self.width = out.width if out else 80
        self.shown = False
        self.last = 0

    def draw(self, text, force=False):
        if not self.on:
            return
        now = monotonic()
        if not force and now - self.last < 0.2:
            return
        self.last = now
        write_out(2, '\r\x1b[K' + text())
        self.shown = True

    def clear(self):
        if self.shown:
            write_out(2, '\r\x1b[K')
            self.shown = False

    def finish(self, text):
        if self.on:
            write_out(2, '\r\x1b[K' + text() + '\n')
            self.shown = False
