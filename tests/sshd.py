"""A real OpenSSH server on this machine for the --hosts tests.

One daemon serves the whole session: it listens on 127.0.0.1 and 127.0.0.2
on a free port, with a host key and a client key of its own in a scratch
folder. Its client config names two machines, hostA (127.0.0.1) and hostB
(127.0.0.2), so that GNU parallel sees two sshlogins:

    def test_x(sshd):
        subprocess.call(['parallel', '--ssh', sshd.ssh, '-S', '1/hostA,1/hostB', ...])

sshd.ssh is a small ssh of its own (the real one with that config), fit
for --ssh and for PARALLEL_SSH. The fixtures are registered in conftest.py
for every test module.

A remote session starts with an environment of its own. The client sends,
and the daemon accepts, the sanitizer settings of `make asan` (LD_PRELOAD,
ASAN_OPTIONS, UBSAN_OPTIONS) when they are set, so that a remote unit runs
as a local one would; the daemon itself runs without them. Anything else a
unit needs (PYTHONPATH) goes the way it goes to a real machine: in the
connection's data (sshwrap.py).

The `faults` fixture drives tests/fixtures/fault_ssh, GNU parallel's --ssh
command that injects a machine fault for one host (see that file).
"""
import ctypes
import errno
import os
import pipes
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

SSHD = '/usr/sbin/sshd'
HERE = os.path.dirname(os.path.abspath(__file__))
FAULT_SSH = os.path.join(HERE, 'fixtures', 'fault_ssh')
ADDRESSES = [('hostA', '127.0.0.1'), ('hostB', '127.0.0.2')]
HOSTS = [name for name, _ in ADDRESSES]
# What a remote unit under `make asan` needs from the test's environment.
SANITIZER_ENV = ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS']
START_SECONDS = 10


def daemon_environment():
    """Our environment without the sanitizer's preload and settings: the
    daemon and its key generator are not ours to check, and a report of
    theirs would land among the suite's."""
    return dict((k, v) for k, v in os.environ.items()
                if k != 'LD_PRELOAD' and not k.split('_')[0].endswith('SAN'))


def free_port():
    """A port free on both addresses just now. sshd may still lose it to
    another program before it binds; start() tries again then."""
    port = None
    while port is None:
        probes = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in ADDRESSES]
        try:
            probes[0].bind((ADDRESSES[0][1], 0))
            port = probes[0].getsockname()[1]
            for probe, (_, address) in zip(probes[1:], ADDRESSES[1:]):
                probe.bind((address, port))
        except socket.error as e:
            if e.errno != errno.EADDRINUSE:
                raise
            port = None
        finally:
            for probe in probes:
                probe.close()
    return port


def processes():
    """(pid, argv, environment) of every process we can read, this moment."""
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/cmdline' % entry) as f:
                argv = f.read().split('\0')[:-1]
            with open('/proc/%s/environ' % entry) as f:
                env = dict(item.split('=', 1) for item in f.read().split('\0') if '=' in item)
        except (IOError, OSError):
            continue    # gone, or a kernel thread
        yield int(entry), argv, env


def kill_and_wait(pids, seconds=5):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.time() + seconds
    while time.time() < deadline and any(os.path.exists('/proc/%d' % p) and not zombie(p)
                                         for p in pids):
        time.sleep(0.02)


def zombie(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except (IOError, OSError):
        return True


class Sshd(object):
    """The running daemon and what a test needs to log in to it."""

    # Before every client command that the fixture itself runs (the network
    # namespace that reaches the machines).
    client_prefix = []

    def __init__(self, scratch, addresses=ADDRESSES, port=None):
        self.scratch = scratch
        self.addresses = list(addresses)
        self.fixed_port = port
        self.sshd_config = os.path.join(scratch, 'sshd_config')
        self.config = os.path.join(scratch, 'ssh_config')
        self.log_path = os.path.join(scratch, 'sshd.log')
        self.hosts = [name for name, _ in self.addresses]
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.port = None
        self.process = None
        # One word, as PARALLEL_SSH and --ssh take it.
        self.ssh = os.path.join(scratch, 'ssh')

    # ---- for tests ----

    def sshlogins(self, jobs=1):
        """The machines as sshlogins with `jobs` slots each, so that parallel
        does not log in first to count the cores."""
        return ['%d/%s' % (jobs, host) for host in self.hosts]

    def ssh_command(self, host, command):
        """argv of `ssh HOST COMMAND` through the test client config."""
        return [self.ssh, host, command]

    def remote_processes(self):
        """(pid, argv) of every process that a session of this daemon
        started and that is still alive, on whichever parent it ended up.
        They are known by the session's SSH_CONNECTION, which names our
        port; a process that cleared its environment is not found."""
        found = []
        for pid, argv, env in processes():
            fields = env.get('SSH_CONNECTION', '').split()
            if len(fields) == 4 and self.served(pid, fields) and not zombie(pid):
                found.append((pid, argv))
        return found

    def served(self, pid, connection):
        """Whether the process of that SSH_CONNECTION is a session of ours."""
        return connection[3] == str(self.port)

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except IOError:
            return ''

    def end_sessions(self):
        """Kills what a test left behind: our ssh clients and every process
        of a session of the daemon (the daemon's own per-connection
        processes end with their connections)."""
        stray = [pid for pid, argv, _ in processes()
                 if pid != os.getpid() and self.config in argv]
        stray += [pid for pid, _ in self.remote_processes()]
        kill_and_wait(stray)

    # ---- set-up ----

    def start(self):
        if not os.access(SSHD, os.X_OK):
            pytest.fail('%s is missing: the --hosts tests need Debian\'s openssh-server '
                        '(make test installs it as root)' % SSHD, pytrace=False)
        self.make_keys()
        if os.geteuid() == 0 and not os.path.isdir('/run/sshd'):
            # Run by root, its privilege-separated children chroot there.
            try:
                os.makedirs('/run/sshd', 0o755)
            except OSError as e:
                self.fail('cannot make /run/sshd: %s' % e.strerror)
        for _ in range(5):
            self.port = self.fixed_port or free_port()
            self.write_configs()
            if self.spawn():
                break
        else:
            self.fail('sshd did not start')
        self.check_login()

    def make_keys(self):
        for name in ('host_key', 'client_key'):
            path = os.path.join(self.scratch, name)
            self.run_quietly(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C',
                              'pallorix-test-' + name, '-f', path], 'ssh-keygen')
        shutil.copy(os.path.join(self.scratch, 'client_key.pub'),
                    os.path.join(self.scratch, 'authorized_keys'))

    def write_configs(self):
        s = self.scratch
        lines = self.listen_lines() + [
            'HostKey %s/host_key' % s,
            'PidFile %s/sshd.pid' % s,
            'AuthorizedKeysFile %s/authorized_keys' % s,
            # The keys live in a scratch folder that no one vouches for.
            'StrictModes no',
            'AllowUsers %s' % self.user,
            'PermitRootLogin prohibit-password',
            'PubkeyAuthentication yes',
            'PasswordAuthentication no',
            'KbdInteractiveAuthentication no',
            'UsePAM no',
            'AcceptEnv %s' % ' '.join(SANITIZER_ENV),
            # bash reads ~/.bashrc for a command over ssh only at shell level
            # 1. This machine's runs pyenv's rehash, whose lock a test that
            # kills a session can leave behind, and every later login waited
            # a minute on it; the units need nothing from it.
            'SetEnv SHLVL=1',
            # parallel opens a connection per job, many at once.
            'MaxStartups 200',
            'MaxSessions 200',
            'UseDNS no',
            'PrintMotd no',
            'PrintLastLog no',
            'LogLevel VERBOSE',
        ]
        write(self.sshd_config, lines)
        with open(os.path.join(s, 'host_key.pub')) as f:
            key = ' '.join(f.read().split()[:2])
        # ssh names a host on port 22 by its address alone.
        names = ','.join(address if self.port == 22 else '[%s]:%d' % (address, self.port)
                         for _, address in self.addresses)
        write(os.path.join(s, 'known_hosts'), ['%s %s' % (names, key)])
        lines = []
        for name, address in self.addresses:
            lines += ['Host %s' % name, '    HostName %s' % address]
        lines += [
            'Host *',
            '    Port %d' % self.port,
            '    User %s' % self.user,
            '    IdentityFile %s/client_key' % s,
            '    IdentitiesOnly yes',
            # The one host key we made, checked: no first-use trust.
            '    UserKnownHostsFile %s/known_hosts' % s,
            '    GlobalKnownHostsFile /dev/null',
            '    StrictHostKeyChecking yes',
            '    BatchMode yes',
            '    LogLevel ERROR',
            '    ControlPath none',
            '    SendEnv %s' % ' '.join(SANITIZER_ENV),
        ]
        write(self.config, lines)
        write(self.ssh, ['#!/bin/sh', 'exec ssh -F %s "$@"' % pipes.quote(self.config)])
        os.chmod(self.ssh, 0o755)

    def listen_lines(self):
        return ['ListenAddress %s:%d' % (address, self.port) for _, address in self.addresses]

    def spawn(self):
        """Starts the daemon; True once it answers on every address, False
        when it lost its port to someone else."""
        with open(self.log_path, 'w') as log:
            self.process = subprocess.Popen(
                [SSHD, '-D', '-e', '-f', self.sshd_config], stdin=open(os.devnull),
                stdout=log, stderr=subprocess.STDOUT, env=daemon_environment(),
                close_fds=True, preexec_fn=die_with_parent)
        deadline = time.time() + START_SECONDS
        waiting = [address for _, address in self.addresses]
        while waiting:
            if self.process.poll() is not None:
                if 'Address already in use' in self.log():
                    return False
                self.fail('sshd exited with status %d' % self.process.returncode)
            if time.time() > deadline:
                self.fail('sshd did not answer on %s within %d s'
                          % (', '.join(waiting), START_SECONDS))
            if banner(waiting[0], self.port).startswith('SSH-'):
                waiting.pop(0)
            else:
                time.sleep(0.05)
        return True

    def check_login(self):
        for host in self.hosts:
            proc = subprocess.Popen(self.client_prefix + self.ssh_command(host, 'echo in'),
                                    stdin=open(os.devnull),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
            if (proc.returncode, out) != (0, 'in\n'):
                self.fail('sshd runs, but `ssh %s echo in` gives status %d: %s'
                          % (host, proc.returncode, (out + err).strip()))

    def stop(self):
        if self.process is not None and self.process.returncode is None:
            self.end_sessions()
            self.process.terminate()
            deadline = time.time() + 5
            while self.process.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_quietly(self, argv, what):
        proc = subprocess.Popen(argv, stdin=open(os.devnull), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=daemon_environment())
        out = proc.communicate()[0]
        if proc.returncode != 0:
            self.fail('%s failed with status %d: %s' % (what, proc.returncode, out.strip()))

    def fail(self, reason):
        log = self.log()
        self.stop()
        pytest.fail('the test OpenSSH server: %s\n--- its log ---\n%s' % (reason, log),
                    pytrace=False)


def die_with_parent():
    """A daemon that outlives a test run killed by force would hold its
    port and its scratch folder: the kernel ends it with us."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        os.write(2, 'prctl(PR_SET_PDEATHSIG): %s\n' % os.strerror(ctypes.get_errno()))
        os._exit(127)


PR_SET_PDEATHSIG = 1


def write(path, lines):
    with open(path, 'w') as f:
        f.write(''.join(line + '\n' for line in lines))


def banner(address, port):
    try:
        s = socket.create_connection((address, port), timeout=2)
    except socket.error:
        return ''
    try:
        return s.recv(64)
    except socket.error:
        return ''
    finally:
        s.close()


@pytest.fixture(scope='session')
def sshd_server():
    """The daemon of the whole session, started on first use. When it cannot
    start, every test that needs it fails with the reason (pytest keeps the
    failure: it is not tried again)."""
    # No blanks in the path: parallel splits --ssh on them.
    daemon = Sshd(tempfile.mkdtemp(prefix='pallorix-sshd-'))
    try:
        daemon.start()
        yield daemon
    finally:
        daemon.stop()


@pytest.fixture
def sshd(sshd_server):
    """The session's daemon for one test: what the test leaves running
    through it is killed after the test."""
    if sshd_server.process.poll() is not None:
        pytest.fail('the test OpenSSH server exited with status %d during the run\n'
                    '--- its log ---\n%s' % (sshd_server.process.returncode, sshd_server.log()),
                    pytrace=False)
    yield sshd_server
    sshd_server.end_sessions()


class Faults(object):
    """tests/fixtures/fault_ssh for one test: its environment and its record."""

    ssh = FAULT_SSH

    def __init__(self, server, folder):
        self.server = server
        self.folder = folder
        self.log_path = os.path.join(folder, 'calls')
        # fault_ssh's lock over its count
        self.lock_path = os.path.join(folder, 'lock')

    def env(self, host, mode, after=1, hide=None, drop_after=None, drop_at=None):
        """The environment that makes fault_ssh inject `mode` into every
        connection to `host` after its first `after` ones. `hide` is the
        folder for nolist and empty; a drop comes `drop_after` seconds into
        the connection, or once the file `drop_at` exists."""
        env = {'FAULT_SSH_CONFIG': self.server.config, 'FAULT_HOST': host,
               'FAULT_MODE': mode, 'FAULT_AFTER': str(after), 'FAULT_DIR': self.folder,
               'FAULT_LOG': self.log_path}
        if hide is not None:
            env['FAULT_HIDE'] = hide
        if drop_after is not None:
            env['FAULT_DROP_AFTER'] = str(drop_after)
        if drop_at is not None:
            env['FAULT_DROP_AT'] = drop_at
        return env

    def calls(self):
        """[(host, what it met)] in call order; what it met is `ssh` for a
        connection left alone, else the injected mode."""
        try:
            with open(self.log_path) as f:
                return [tuple(line.split()) for line in f]
        except IOError:
            return []

    def kill_leftovers(self):
        """A hanging call outlives a parallel that was killed: end it."""
        kill_and_wait([pid for pid, _, env in processes()
                       if env.get('FAULT_DIR') == self.folder and pid != os.getpid()])


@pytest.fixture
def faults(sshd, tmpdir):
    f = Faults(sshd, str(tmpdir.mkdir('faults')))
    yield f
    f.kill_leftovers()
