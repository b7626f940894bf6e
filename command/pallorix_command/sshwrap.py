"""python -m pallorix_command.sshwrap ARGS...: the ssh that GNU parallel
runs for --hosts. It is $PALLORIX_SSH (the user's ssh command, else ssh)
with three differences:

- it dies with parallel. A parallel killed by SIGKILL leaves its ssh
  children running, and a remote unit goes on as long as its connection
  stays open; parallel's remote side ends the unit once the connection is
  gone.
- it sends on the connection's standard input what no command line may
  show: first the units' environment, the variables $PALLORIX_SENT_ENV
  names (PALLORIX_ENV's and the thread settings: forkclient.py sets them
  before the unit runner starts); then, for a unit's job, the unit and its
  attempt's token: job PARALLEL_SEQ's plan reference and token are entry
  SEQ of the round's feed file ($PALLORIX_FEED), and that part of the plan
  ($PALLORIX_PLAN) goes to the remote unit, led by a line naming its place
  and the token. The command line carries only the reference, so
  parallel's cost of wrapping it for ssh does not grow with the unit, and
  no other user reads the names, the values or the token.
- its output comes out in whole lines (relay), so that parallel can hand
  it on as it comes, without the polling that keeping lines whole costs it.
"""
import ctypes
import errno
import fcntl
import os
import signal
import sys

from pallorix_command import records

PR_SET_PDEATHSIG = 1
F_SETPIPE_SZ = 1031
PIPE_BUF = 4096
# The names of the variables sent ahead, comma-separated.
SENT_ENV = 'PALLORIX_SENT_ENV'
# The longest line held whole; a longer one is no record anyway.
LINE_MAX = 1 << 20


def sent_environment(env):
    """The units' environment as forkclient.py reads it."""
    names = [name for name in env.get(SENT_ENV, '').split(',') if name in env]
    data = ''.join('%s=%s\0' % (name, env[name]) for name in names)
    return '%s%d\n' % (records.SENT_ENV_HEADER, len(data)) + data


def unit_data(env):
    """What to send for this job: the units' environment, then for a
    unit's job its header and the unit."""
    sent = sent_environment(env)
    feed, plan, seq = env.get(records.FEED_ENV), env.get('PALLORIX_PLAN'), \
        env.get('PARALLEL_SEQ')
    if not feed or not plan or not seq or not seq.isdigit() or int(seq) < 1:
        return sent
    ref, token = records.read_feed_entry(feed, int(seq))
    offset, length = [int(n) for n in ref.split('+')]
    with open(plan, 'rb') as f:
        f.seek(offset)
        data = f.read(length)
    if len(data) != length:
        raise IOError('the plan is shorter than its feed entry')
    return sent + '%s%s %s\n' % (records.SENT_HEADER, ref, token) + data


def stdin_of(data):
    """A pipe holding data as our standard input, for ssh to send on. A
    unit fits a pipe made large enough; one that does not is written by a
    child that dies with us."""
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, F_SETPIPE_SZ, max(len(data), 1 << 16))
    except IOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
    try:
        written = os.write(write_end, data)
    except OSError:
        written = 0
    if written < len(data) and os.fork() == 0:
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        try:
            records.write_all(write_end, data[written:])
        finally:
            os._exit(0)
    os.close(write_end)
    os.dup2(read_end, 0)
    os.close(read_end)


def relay(source, out=1):
    """Copies source to out in whole lines, each write at most PIPE_BUF
    where the lines allow: parallel hands our output on as it comes
    (--ungroup), so that the command reads the records of several
    connections at once, and ssh delivers a unit's writes in pieces of its
    own. A line longer than LINE_MAX goes out in pieces."""
    held, size = [], 0
    while True:
        try:
            data = os.read(source, 1 << 16)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            raise
        if not data:
            break
        cut = data.rfind('\n') + 1
        if not cut and size + len(data) <= LINE_MAX:
            held.append(data)
            size += len(data)
            continue
        if not cut:
            cut = len(data)
        write_lines(out, ''.join(held) + data[:cut])
        held, size = ([data[cut:]], len(data) - cut) if cut < len(data) else ([], 0)
    if held:
        # Ended, so that the next connection's line does not run into it.
        write_lines(out, ''.join(held) + '\n')


def write_lines(out, text):
    """text in writes of whole lines of at most PIPE_BUF together."""
    start = 0
    while start < len(text):
        end = start + PIPE_BUF
        if end < len(text):
            cut = text.rfind('\n', start, end) + 1
            end = cut if cut > start else text.find('\n', end) + 1 or len(text)
        records.write_all(out, text[start:end])
        start = end


def run_ssh(real, args):
    """ssh as a child whose output we relay; our status is its own."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(write_end, 1)
        os.close(write_end)
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        os.execv('/bin/sh', ['/bin/sh', '-c', 'exec %s "$@"' % real, 'ssh'] + args)
    os.close(write_end)
    try:
        relay(read_end)
    except OSError:
        pass  # our output is gone: ssh's status still tells
    while True:
        try:
            status = os.waitpid(pid, 0)[1]
            break
        except OSError as e:
            if e.errno != errno.EINTR:
                raise
    if os.WIFSIGNALED(status):
        # Ended as ssh was; SIGKILL and SIGSTOP have no handler to reset.
        if os.WTERMSIG(status) not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    return os.WEXITSTATUS(status)


def main(argv):
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() == 1:
        return 255  # parallel is gone already
    try:
        data = unit_data(os.environ)
    except (IOError, OSError, ValueError) as e:
        sys.stderr.write('pallorix: cannot read the unit to send: %s\n' % e)
        return 255
    stdin_of(data)
    real = os.environ.get('PALLORIX_SSH') or 'ssh'
    # The command is the user's own, words and all, as parallel's --ssh.
    return run_ssh(real, argv[1:])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
