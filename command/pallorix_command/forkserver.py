"""python -m pallorix_command.forkserver FD: the warm interpreter local
units start from.

A unit's own interpreter spends most of its start importing numpy and cv2,
and GNU parallel spends about as long starting before its first job. This
process imports both once, while parallel starts, and forks each unit from
itself when its job (forkclient.py) asks on the listening socket FD; only
with one BLAS and one OpenCV thread, so that no thread pool is alive at a
fork. The unit runs as unit.py runs it, on the job's own standard output
and error, in the job's folder and environment, and in a process group of
its own. The job stands for the unit: when the job is gone before the
unit's end, the unit is ended, TERM first, then KILL.

Only a peer of this user is served. The server ends when its standard
input (a pipe from the command) closes, and dies with the command.
"""
import ctypes
import errno
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import time

from pallorix_command import unit

PR_SET_PDEATHSIG = 1
SO_PEERCRED = 17
KILL_AFTER = 1.0
REQUEST_MAX = 1 << 24
REQUEST_TIMEOUT = 5.0


class Started(object):
    def __init__(self, conn, pid):
        self.conn, self.pid = conn, pid
        self.gone_at = None


def peer(conn):
    """(pid, uid) of the process at the other end."""
    pid, uid, _ = struct.unpack('3i', conn.getsockopt(socket.SOL_SOCKET, SO_PEERCRED,
                                                      struct.calcsize('3i')))
    return pid, uid


def read_request(conn):
    """(folder, arguments, environment) of a job's request, or None."""
    conn.settimeout(REQUEST_TIMEOUT)
    data = ''
    try:
        while '\n' not in data:
            chunk = conn.recv(4096)
            if not chunk or len(data) > 32:
                return None
            data += chunk
        head, data = data.split('\n', 1)
        length = int(head)
        if not 0 < length < REQUEST_MAX:
            return None
        while len(data) < length:
            chunk = conn.recv(min(1 << 16, length - len(data)))
            if not chunk:
                return None
            data += chunk
    except (socket.error, socket.timeout, ValueError):
        return None
    fields = data[:length].split('\0')
    try:
        count = int(fields[1])
    except (IndexError, ValueError):
        return None
    if not 0 < count <= len(fields) - 2:
        return None
    env = dict(item.split('=', 1) for item in fields[2 + count:] if '=' in item)
    return fields[0], fields[2:2 + count], env


def open_streams(pid):
    """The job's standard input, output and error, opened anew through
    /proc (pipes, terminals and files open so; a socket does not), or None."""
    opened = []
    try:
        for fd, how in ((0, os.O_RDONLY), (1, os.O_WRONLY), (2, os.O_WRONLY)):
            opened.append(os.open('/proc/%d/fd/%d' % (pid, fd), how))
    except OSError:
        for fd in opened:
            os.close(fd)
        return None
    return opened


def run_unit(server_pid, sockets, fds, streams, folder, args, env):
    """In the forked child: becomes the job's unit. Never returns."""
    code = 3
    try:
        signal.set_wakeup_fd(-1)
        for number in (signal.SIGCHLD, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        os.setpgid(0, 0)
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != server_pid:
            os._exit(3)
        # Through their objects, which would otherwise close the numbers
        # again once the unit has reused them.
        for sock in sockets:
            sock.close()
        for fd in fds:
            os.close(fd)
        for target, fd in enumerate(streams):
            os.dup2(fd, target)
            os.close(fd)
        os.chdir(folder)
        os.environ.clear()
        os.environ.update(env)
        code = unit.main(['unit'] + args)
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else 1
    except BaseException:
        code = 3
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(code)


class Server(object):
    def __init__(self, listener, control):
        self.listener, self.control = listener, control
        self.running = {}     # pid -> Started
        self.watched = {}     # a job's connection -> its Started
        self.me = os.getpid()
        self.wake_read, self.wake_write = os.pipe()
        for fd in (self.wake_read, self.wake_write):
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)

    def serve(self):
        signal.set_wakeup_fd(self.wake_write)
        signal.signal(signal.SIGCHLD, lambda number, frame: None)
        self.listener.setblocking(False)
        while True:
            watch = [self.listener, self.control, self.wake_read] + list(self.watched)
            try:
                ready = select.select(watch, [], [], self.timeout())[0]
            except select.error as e:
                if e.args[0] == errno.EINTR:
                    continue
                raise
            if self.control in ready and not self.read_control():
                break
            if self.wake_read in ready:
                self.drain_wake()
            self.reap()
            if self.listener in ready:
                self.accept()
            for conn in ready:
                if conn in self.watched:
                    self.job_spoke(conn)
            self.kill_late()
        self.stop_all()

    def timeout(self):
        gone = [s.gone_at for s in self.running.values() if s.gone_at is not None]
        if not gone:
            return None
        # Never a spin: a unit that KILL has not ended yet is looked at again soon.
        return max(0.05, min(gone) + KILL_AFTER - time.time())

    def read_control(self):
        try:
            return bool(os.read(self.control, 4096))
        except OSError as e:
            return e.errno == errno.EINTR

    def drain_wake(self):
        try:
            while os.read(self.wake_read, 4096):
                pass
        except OSError:
            pass

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except socket.error as e:
                if e.args[0] == errno.EINTR:
                    continue
                return
            self.start(conn)

    def start(self, conn):
        pid, uid = peer(conn)
        request = read_request(conn) if uid == os.getuid() else None
        streams = open_streams(pid) if request is not None else None
        if streams is None:
            conn.close()   # the job then runs the unit itself
            return
        try:
            child = os.fork()
        except OSError:
            # No process to be had (the user's limit): the job runs the
            # unit itself, as for any request turned down.
            for fd in streams:
                os.close(fd)
            conn.close()
            return
        if child == 0:
            run_unit(self.me, [self.listener, conn] + list(self.watched),
                     [self.control, self.wake_read, self.wake_write], streams, *request)
        for fd in streams:
            os.close(fd)
        try:
            os.setpgid(child, child)  # as the child does: whichever comes first
        except OSError:
            pass
        started = Started(conn, child)
        self.running[child] = started
        conn.settimeout(None)
        self.watched[conn] = started
        if not self.send(started, 'pid %d\n' % child):
            self.job_gone(started)

    def send(self, started, text):
        try:
            started.conn.sendall(text)
            return True
        except socket.error:
            return False

    def job_spoke(self, conn):
        """A job says nothing after its request: what comes is its end."""
        try:
            data = conn.recv(256)
        except socket.error:
            data = ''
        if not data:
            self.job_gone(self.watched[conn])

    def job_gone(self, started):
        self.watched.pop(started.conn, None)
        started.conn.close()
        if started.pid in self.running:
            started.gone_at = time.time()
            kill_group(started.pid, signal.SIGTERM)

    def reap(self):
        while self.running:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                return
            if pid == 0:
                return
            started = self.running.pop(pid, None)
            if started is not None and self.watched.pop(started.conn, None) is not None:
                self.send(started, 'exit %d\n' % status)
                started.conn.close()

    def kill_late(self):
        now = time.time()
        for started in self.running.values():
            if started.gone_at is not None and now - started.gone_at >= KILL_AFTER:
                kill_group(started.pid, signal.SIGKILL)

    def stop_all(self):
        for started in self.running.values():
            kill_group(started.pid, signal.SIGTERM)
        deadline = time.time() + KILL_AFTER
        while self.running and time.time() < deadline:
            self.reap()
            time.sleep(0.01)
        for started in self.running.values():
            kill_group(started.pid, signal.SIGKILL)


def kill_group(pid, number):
    try:
        os.killpg(pid, number)
    except OSError:
        pass


def main(argv):
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:
        return 0  # the command is gone already
    listen_fd = int(argv[1])
    listener = socket.fromfd(listen_fd, socket.AF_UNIX, socket.SOCK_STREAM)
    os.close(listen_fd)
    if unit.one_thread():
        unit.warm()
    Server(listener, sys.stdin.fileno()).serve()
    return 0


if __name__ == '__main__':
    status = main(sys.argv)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
