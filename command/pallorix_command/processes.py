"""The command's child processes: each engine's in a session of its own
that dies with the command (the parent-death signal), the warm
interpreter local units fork from, and whatever comes back to the command
as their subreaper, which it ends."""
import ctypes
import fcntl
import os
import signal
import subprocess
import sys
import time

from pallorix_command.clock import monotonic

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
FORK_SERVER_ENV = 'PALLORIX_FORKSERVER'

_libc = None


def libc():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc


def become_subreaper():
    libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def start_in_own_session():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    os.setsid()
    libc().prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class ForkServer(object):
    """The warm interpreter local units fork from (forkserver.py): up
    while parallel starts, so that no unit waits for numpy and cv2. The
    listening socket is made here, before parallel exists, so that a job
    never finds it missing; a job that cannot reach it runs the unit in an
    interpreter of its own."""

    def __init__(self, env):
        import _socket
        import binascii
        self.address = 'pallorix-%d-%s' % (os.getpid(), binascii.hexlify(os.urandom(8)))
        listener = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        control_read, control_write = os.pipe()
        set_cloexec(control_write)  # the server sees its end only if it alone reads it
        try:
            listener.bind('\0' + self.address)
            listener.listen(256)
            self.child = subprocess.Popen(
                [sys.executable, '-m', 'pallorix_command.forkserver', str(listener.fileno())],
                stdin=control_read, env=env, close_fds=False, preexec_fn=start_in_own_session)
        except BaseException:
            os.close(control_write)
            raise
        finally:
            os.close(control_read)
            listener.close()
        self.control = control_write

    @property
    def pid(self):
        return self.child.pid

    def environment(self, env):
        env = dict(env)
        env[FORK_SERVER_ENV] = self.address
        return env

    def stop(self):
        """Ends the server (and any unit still forked from it)."""
        if self.control is not None:
            os.close(self.control)
            self.control = None
        wait_or_kill(self.child, 2)


def start_fork_server(env):
    """A fork server for local units, where one BLAS and one OpenCV thread
    make forking safe; else None, and each unit starts its own."""
    from pallorix_command import unit
    if not unit.one_thread(env):
        return None
    try:
        return ForkServer(env)
    except (OSError, IOError):
        return None


def wait_or_kill(child, timeout):
    """child's exit status, killing it if it has not ended in time."""
    deadline = monotonic() + timeout
    pause = 0.001
    while child.poll() is None and monotonic() < deadline:
        time.sleep(pause)
        pause = min(pause * 2, 0.02)
    if child.poll() is None:
        child.kill()
        child.wait()
    return child.returncode


def set_cloexec(fd):
    fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.fcntl(fd, fcntl.F_GETFD) | fcntl.FD_CLOEXEC)


def children(parent):
    """The children of parent: the kernel's list of each of its threads,
    else a scan of every process."""
    try:
        found = []
        for task in os.listdir('/proc/%d/task' % parent):
            with open('/proc/%d/task/%s/children' % (parent, task)) as f:
                found.extend(int(pid) for pid in f.read().split())
        return found
    except (IOError, OSError):
        pass
    found = []
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                stat = f.read()
        except IOError:
            continue
        fields = stat[stat.rfind(')') + 2:].split()
        if int(fields[1]) == parent:
            found.append(int(name))
    return found


def kill_group(pid, signum):
    """Signals the process group of pid, and pid itself."""
    for how in (lambda: os.killpg(os.getpgid(pid), signum), lambda: os.kill(pid, signum)):
        try:
            how()
        except OSError:
            pass


def end_leftovers(grace=2.0, spare=()):
    """Ends every process that came back to us but those to spare: jobs
    whose parallel was killed, and their own children. TERM first, then
    KILL."""
    me = os.getpid()
    deadline = monotonic() + grace
    signum = signal.SIGTERM
    while True:
        reap()
        left = [pid for pid in children(me) if pid not in spare]
        if not left:
            return
        for pid in left:
            kill_group(pid, signum)
        if monotonic() >= deadline:
            signum = signal.SIGKILL
        time.sleep(0.05)


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except OSError:
            return
        if pid == 0:
            return
