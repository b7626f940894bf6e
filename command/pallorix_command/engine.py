"""GNU parallel as the engine: its command line, its process, and the
processes it leaves behind.

parallel runs in a session of its own, so that the terminal's signals
(Ctrl-C, a closed terminal) reach only the command, which decides; it
dies with the command (the parent-death signal), and whatever it leaves
behind comes back to the command (a child subreaper), which ends it. Units
are fed on its standard input as the plan is cut, and it tells each end
through its job log, a pipe here, which is never kept on disk.
"""
import collections
import ctypes
import errno
import fcntl
import os
import re
import signal
import subprocess
import sys
import time

INSTALL = 'apt-get update && apt-get install -y parallel'
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# The environment the command hands on to its units; the rest of
# PARALLEL_* would change what parallel does, and so what runs.
KEPT_PARALLEL = ('PARALLEL_SSH',)
UNIT_ENV = ('PYTHONPATH', 'OPENBLAS_NUM_THREADS', 'OPENCV_FOR_THREADS_NUM', 'GLIBC_TUNABLES')
# glibc's heap as its own dynamic thresholds would end up after a large
# picture, from the first file on: images up to 32 MB from the heap, and up
# to 64 MB of free heap kept. Otherwise each photo's buffers are mapped,
# faulted in and handed back anew (a fifth of a JPEG's time).
KEPT_HEAP = 'glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864'
FORK_SERVER_ENV = 'PALLORIX_FORKSERVER'
# Under --hosts a unit travels in its connection's data, not in a command
# line that parallel wraps anew for every job at a cost that grows with it
# (and that any local user can read): sshwrap.py finds job PARALLEL_SEQ's
# plan reference in the round's feed file and sends that part of the plan.
FEED_ENV = 'PALLORIX_FEED'
PLAN_ENV = 'PALLORIX_PLAN'
FEED_ENTRY = 40

_libc = None
_unsafe = re.compile(r'[^\w@%+=:,./-]').search


def quote(text):
    """text as one word of the shell, as pipes.quote gives it (whose
    module would load tempfile and random on every run)."""
    if text and not _unsafe(text):
        return text
    return "'" + text.replace("'", "'\"'\"'") + "'"


def libc():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc


def find_parallel():
    for folder in os.environ.get('PATH', os.defpath).split(os.pathsep):
        path = os.path.join(folder or '.', 'parallel')
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def is_gnu_parallel(path):
    """GNU parallel is a perl script that names itself; moreutils' parallel
    is a small binary that does not."""
    try:
        with open(path, 'rb') as f:
            head = f.read(1 << 16)
    except IOError:
        return False
    return head.startswith('#!') and 'GNU parallel' in head


def become_subreaper():
    libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def unit_environment(extra_names=()):
    """Our environment for parallel and its units: this package importable
    (appended: what PYTHONPATH already finds keeps its precedence), one
    BLAS and one OpenCV thread unless the user asked for more, glibc's heap
    kept between files unless the user tuned it, and none of parallel's own
    settings but the ssh command."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith('PARALLEL') and name not in KEPT_PARALLEL:
            del env[name]
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p]
    if here not in paths:
        env['PYTHONPATH'] = os.pathsep.join(paths + [here])
    env.pop(FORK_SERVER_ENV, None)  # ours alone say where a server is
    env.setdefault('OPENBLAS_NUM_THREADS', '1')
    env.setdefault('OPENCV_FOR_THREADS_NUM', '1')
    env.setdefault('GLIBC_TUNABLES', KEPT_HEAP)  # the user's own settings win
    return env


def with_ssh(env, ssh):
    """The environment for parallel under --hosts: the ssh command for
    the wrapper that dies with parallel (sshwrap.py)."""
    env = dict(env)
    env['PALLORIX_SSH'] = ssh or env.get('PARALLEL_SSH') or 'ssh'
    return env


def passed_names(env, extra):
    """The variables the units get on other machines, where a login starts
    with an environment of its own."""
    return [name for name in list(UNIT_ENV) + list(extra) if name in env]


def unit_command(plan_path=None, forked=False, sent=False):
    if forked:
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'forkclient.py')
        command = quote(sys.executable) + ' -S ' + quote(client)
    else:
        command = quote(sys.executable) + ' -m pallorix_command.unit'
    if plan_path is not None:
        command += ' --plan ' + quote(plan_path)
    if sent:
        command += ' --sent'
    return command


def feed_entry(ref):
    """The feed file's entry for a plan reference OFFSET+LENGTH."""
    offset, length = ref.split('+')
    return '%019d+%019d\n' % (int(offset), int(length))


def parallel_command(jobs, joblog, hosts=None, env_names=(), plan_path=None, forked=False):
    command = ['parallel', '--plain', '--will-cite', '--joblog', joblog]
    if jobs is not None:
        command += ['--jobs', str(jobs)]
    # The outputs of concurrent jobs come through as they are written: each
    # unit writes whole records under PIPE_BUF, and over ssh sshwrap.py
    # writes whole lines so (parallel's --line-buffer would poll for them).
    command.append('--ungroup')
    if hosts is not None:
        command += ['--slf', hosts]
        for name in env_names:
            command += ['--env', name]
        command += ['--ssh', quote(sys.executable) + ' -m pallorix_command.sshwrap']
    command.append(unit_command(plan_path, forked, sent=hosts is not None))
    return command


def _start_in_own_session():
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
                stdin=control_read, env=env, close_fds=False, preexec_fn=_start_in_own_session)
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


class Parallel(object):
    """A running parallel: feed() lines of units, read its outputs, end().

    Its input is written only as far as its pipe takes it (write_input,
    when select says the pipe has room): parallel blocks writing its job
    log and its output, which only we read, so a blocking write of ours
    could wait for ever on a parallel that waits for us."""

    def __init__(self, command, env):
        read_end, write_end = os.pipe()
        set_cloexec(read_end)
        command = [c.replace('{joblog}', '/dev/fd/%d' % write_end) for c in command]
        try:
            self.child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=env, close_fds=False,
                                          preexec_fn=_start_in_own_session)
        finally:
            os.close(write_end)
        self.joblog = read_end
        for f in (self.child.stdin, self.child.stdout, self.child.stderr):
            set_cloexec(f.fileno())
        self.input = self.child.stdin.fileno()
        fcntl.fcntl(self.input, fcntl.F_SETFL, fcntl.fcntl(self.input, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.unwritten = collections.deque()
        self.stdin_open = True
        self.closing = False

    def feed(self, line):
        """Queues a line for parallel's input; nothing here waits."""
        if self.stdin_open and not self.closing:
            self.unwritten.append(line + '\n')
            self.write_input()

    @property
    def input_waiting(self):
        """True while queued input waits for room in the pipe."""
        return self.stdin_open and bool(self.unwritten)

    def write_input(self):
        """Writes what the pipe takes now, and closes it once all is out
        if that was asked for."""
        while self.stdin_open and self.unwritten:
            data = self.unwritten[0]
            try:
                written = os.write(self.input, data)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EINTR):
                    return
                if e.errno != errno.EPIPE:
                    raise
                self.unwritten.clear()
                self._close()
                return
            if written < len(data):
                self.unwritten[0] = data[written:]
                return
            self.unwritten.popleft()
        if self.closing:
            self._close()

    def close_input(self, drop=False):
        """No more lines: the pipe is closed once what is queued is out,
        or at once with `drop` (what is queued is never started)."""
        self.closing = True
        if drop:
            self.unwritten.clear()
        self.write_input()

    def _close(self):
        if self.stdin_open:
            try:
                self.child.stdin.close()
            except IOError:
                pass
            self.stdin_open = False

    def hang_up(self):
        """parallel starts no more jobs and waits for the running ones."""
        self._signal(signal.SIGHUP)

    def terminate(self):
        """parallel ends its jobs by its termination sequence and exits."""
        self._signal(signal.SIGTERM)

    def _signal(self, signum):
        if self.child.poll() is None:
            try:
                self.child.send_signal(signum)
            except OSError:
                pass

    def wait(self, timeout):
        return wait_or_kill(self.child, timeout)

    def job_processes(self, seq):
        """The processes parallel started for job `seq`."""
        found = []
        for pid in children(self.child.pid):
            try:
                with open('/proc/%d/environ' % pid) as f:
                    env = f.read().split('\0')
            except IOError:
                continue
            if 'PARALLEL_SEQ=%d' % seq in env:
                found.append(pid)
        return found


def wait_or_kill(child, timeout):
    """child's exit status, killing it if it has not ended in time."""
    deadline = time.time() + timeout
    pause = 0.001
    while child.poll() is None and time.time() < deadline:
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
    deadline = time.time() + grace
    signum = signal.SIGTERM
    while True:
        reap()
        left = [pid for pid in children(me) if pid not in spare]
        if not left:
            return
        for pid in left:
            kill_group(pid, signum)
        if time.time() >= deadline:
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
