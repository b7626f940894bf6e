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

It is also how a unit starts on another machine (--hosts), where no
server is: with --sent, the units' environment comes first on standard
input (sshwrap.py sends it, so that no command line shows its values),
and the unit runner is started with it set, so that what only counts at
a process's start (PYTHONPATH, LD_LIBRARY_PATH, GLIBC_TUNABLES) counts.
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


# As records.SENT_ENV_HEADER: what leads the environment sent ahead.
ENV_HEADER = 'pallorix-env '
ENV_HEADER_MAX = 64


def plain_unit(args):
    """The unit in an interpreter of its own, as without a server, with
    the environment sent ahead of it where one was."""
    env = posix.environ
    if '--sent' in args:
        try:
            env = sent_environment(posix.environ)
        except ValueError as e:
            posix.write(2, 'pallorix unit: %s\n' % e)
            posix._exit(2)
    posix.execve(sys.executable, [sys.executable, '-m', 'pallorix_command.unit'] + args, env)


def read_exactly(count, line=False):
    """count bytes of standard input, or fewer at its end; with `line`, up
    to a newline, a byte at a time: what follows is the unit runner's."""
    data = ''
    while len(data) < count:
        try:
            chunk = posix.read(0, 1 if line else count - len(data))
        except OSError as e:
            if e.args[0] == errno.EINTR:
                continue
            raise ValueError('cannot read standard input: %s' % e.args[1])
        if not chunk:
            break
        data += chunk
        if line and chunk == '\n':
            break
    return data


def sent_environment(env):
    """env with the variables sshwrap.py sent: 'pallorix-env LENGTH', then
    LENGTH bytes of NAME=VALUE each ended by a NUL. Nothing on standard
    input (a job on this machine) leaves env as it is."""
    head = read_exactly(ENV_HEADER_MAX, line=True)
    if not head:
        return env
    length = head[len(ENV_HEADER):-1]
    if not head.startswith(ENV_HEADER) or not head.endswith('\n') or not length.isdigit():
        raise ValueError('not the environment of a unit on standard input')
    data = read_exactly(int(length))
    if len(data) != int(length):
        raise ValueError('the environment of a unit cut short on standard input')
    env = dict(env)
    for item in data.split('\0'):
        name, equals, value = item.partition('=')
        if name and equals:
            env[name] = value
    return env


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
