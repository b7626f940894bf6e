"""python -S forkclient.py [--plan FILE] ATTEMPT:REF: the job GNU parallel
runs for a local unit while a fork server is up (forkserver.py). It asks
the server for the unit and stands for it: the unit writes to this
process's own standard output and error, a signal sent here goes on to it,
and this process ends as the unit ended. Where the server cannot be
reached, or turns the unit down, this becomes the plain unit, which starts
an interpreter of its own.

It runs without site and imports only built-in modules, so that it starts
in a few milliseconds: the point is to spare each unit the start of
numpy and cv2.
"""
import errno
import posix
import signal
import sys

try:
    import _socket
except ImportError:  # an interpreter built without it: the plain unit
    _socket = None

ADDRESS_ENV = 'PALLORIX_FORKSERVER'
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def plain_unit(args):
    """The unit in an interpreter of its own, as without a server."""
    posix.execv(sys.executable, [sys.executable, '-m', 'pallorix_command.unit'] + args)


def request(args):
    """The unit, where to run it and the environment to run it in: the
    environment parallel gave this job is the unit's."""
    fields = [posix.getcwd(), str(len(args))] + args
    fields += ['%s=%s' % item for item in posix.environ.items()]
    payload = '\0'.join(fields)
    return '%d\n%s' % (len(payload), payload)


class Reader(object):
    def __init__(self, sock):
        self.sock, self.data = sock, ''

    def line(self):
        """The next line from the server, or None at its end."""
        while '\n' not in self.data:
            try:
                chunk = self.sock.recv(256)
            except _socket.error as e:
                if e.args[0] == errno.EINTR:
                    continue
                return None
            if not chunk:
                return None
            self.data += chunk
        line, self.data = self.data.split('\n', 1)
        return line


def end_as(status):
    """Ends this process as the unit ended: its exit code, or its signal."""
    if posix.WIFSIGNALED(status):
        number = posix.WTERMSIG(status)
        try:
            signal.signal(number, signal.SIG_DFL)
        except (RuntimeError, ValueError):
            pass  # KILL and STOP are never caught
        posix.kill(posix.getpid(), number)
        posix._exit(128 + number)
    if posix.WIFEXITED(status):
        posix._exit(posix.WEXITSTATUS(status))
    posix._exit(3)


def main(args):
    address = posix.environ.get(ADDRESS_ENV)
    if not address or _socket is None:
        plain_unit(args)
    sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        sock.connect('\0' + address)
        sock.sendall(request(args))
    except _socket.error:
        sock.close()
        plain_unit(args)
    reader = Reader(sock)
    answer = reader.line()
    if answer is None or not answer.startswith('pid '):
        # Turned down, or the server went before it started the unit:
        # nothing of the unit ran.
        sock.close()
        plain_unit(args)
    group = int(answer[4:])

    def forward(number, frame):
        try:
            posix.kill(-group, number)
        except OSError:
            pass
    for number in FORWARDED:
        signal.signal(number, forward)
    answer = reader.line()
    if answer is None or not answer.startswith('exit '):
        # The server went while the unit ran: its end is not known, and
        # its records tell the command what it did.
        posix._exit(3)
    end_as(int(answer[5:]))


if __name__ == '__main__':
    main(sys.argv[1:])
