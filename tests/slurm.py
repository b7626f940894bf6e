"""A real one-node Slurm cluster on this machine for the --slurm tests.

One cluster serves the whole session: its own munged (key, socket, pid and
log in a scratch folder), and slurmctld and slurmd in the foreground as our
children, on free ports, with private state, spool, pid and log files. The
node is this machine at 127.0.0.1 with more CPUs than it has (a throttle
must be seen while every task could run); its defaults are lowered so that
the tests do not wait out a real cluster's patience (a requeue waits out
the credential lifetime, a node that went quiet is marked down only after
SlurmdTimeout, a task past its time limit gets KillWait to end).

    def test_x(slurm):
        subprocess.call(['sbatch', ...], env=slurm.env())

slurm.env() is the environment for the client commands and the command:
SLURM_CONF names the cluster's config. The daemons run without the
sanitizer's preload and settings; the tasks get what the submitter had
(sbatch exports it), so that under `make asan` a task runs as a local
unit would.

Run as a script it starts the cluster and waits, printing SLURM_CONF, for
trying things by hand (arguments are more lines of slurm.conf):
    python tests/slurm.py [MaxJobCount=5 ...]
"""
import getpass
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from sshd import daemon_environment, die_with_parent, kill_and_wait, processes

MUNGED = '/usr/sbin/munged'
SLURMCTLD = '/usr/sbin/slurmctld'
SLURMD = '/usr/sbin/slurmd'
NODE = 'pallorix-node'
PARTITION = 'pallorix'
START_SECONDS = 30
# What the command's tests can rely on: enough slots for any throttle to
# show, and a small MaxArraySize, so that a plan of a few dozen units must
# be fitted to it.
NODE_CPUS = max(16, 2 * multiprocessing.cpu_count())
MAX_ARRAY_SIZE = 40
MISSING = 'the --slurm tests need Debian\'s slurm-wlm and munge (make test installs them as root)'


def free_ports(count):
    """Ports free on loopback just now; start() tries again when a daemon
    lost one to another program."""
    probes = []
    try:
        for _ in range(count):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probes.append(probe)
            probe.bind(('127.0.0.1', 0))
        return [p.getsockname()[1] for p in probes]
    finally:
        for probe in probes:
            probe.close()


class Cluster(object):
    def __init__(self, scratch, extra_conf=()):
        self.scratch = scratch
        self.extra_conf = list(extra_conf)
        self.conf = os.path.join(scratch, 'slurm.conf')
        self.munge_socket = os.path.join(scratch, 'munge', 'munge.socket.2')
        self.node = NODE
        self.partition = PARTITION
        self.cpus = NODE_CPUS
        self.max_array_size = MAX_ARRAY_SIZE
        self.daemons = {}
        self.logs = {name: os.path.join(scratch, 'log', name + '.log')
                     for name in ('munged', 'slurmctld', 'slurmd')}

    # ---- for tests ----

    def env(self, extra=None):
        env = dict(os.environ, SLURM_CONF=self.conf)
        env.update(extra or {})
        return env

    def run(self, argv, check=True):
        """Runs a client command against the cluster; returns its output."""
        proc = subprocess.Popen(argv, stdin=open(os.devnull), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=daemon_environment_with(self.conf))
        out, err = proc.communicate()
        if check and proc.returncode != 0:
            raise AssertionError('%s: status %d: %s' % (' '.join(argv), proc.returncode,
                                                       (out + err).strip()))
        return out + err if not check else out

    def queue(self):
        """[(job id of the task, state)] of everything queued or running."""
        out = self.run(['squeue', '--noheader', '--array', '--format=%i %T'])
        return [tuple(line.split()) for line in out.splitlines() if line.strip()]

    def node_state(self):
        return self.run(['sinfo', '--noheader', '--nodes', self.node, '--format=%T']).strip()

    def set_node(self, state, reason='pallorix test'):
        argv = ['scontrol', 'update', 'nodename=' + self.node, 'state=' + state]
        if state.lower() in ('down', 'drain'):
            argv.append('reason=' + reason)
        self.run(argv)

    def log(self, name):
        try:
            with open(self.logs[name]) as f:
                return f.read()
        except IOError:
            return ''

    def clean(self):
        """Cancels what a test left queued or running, and waits for it to end."""
        self.run(['scancel', '--user', getpass.getuser()], check=False)
        deadline = time.time() + 30
        while self.queue() and time.time() < deadline:
            time.sleep(0.2)
        if self.node_state() not in ('idle',):
            self.set_node('resume')
            self.wait_idle()

    def wait_idle(self, seconds=START_SECONDS):
        deadline = time.time() + seconds
        while True:
            state = self.run(['sinfo', '--noheader', '--nodes', self.node, '--format=%T'],
                             check=False).strip()
            if state == 'idle':
                return
            for name, process in self.daemons.items():
                if process.poll() is not None:
                    self.fail('%s exited with status %d' % (name, process.returncode))
            if time.time() > deadline:
                self.fail('the node is not idle after %d s (sinfo says %r)' % (seconds, state))
            time.sleep(0.1)

    # ---- set-up ----

    def start(self):
        for program in (MUNGED, SLURMCTLD, SLURMD):
            if not os.access(program, os.X_OK):
                pytest.fail('%s is missing: %s' % (program, MISSING), pytrace=False)
        # munged wants its socket's folders open to all (execute).
        os.chmod(self.scratch, 0o711)
        for sub in ('munge', 'log', 'ctld', 'spool', 'run'):
            os.mkdir(os.path.join(self.scratch, sub), 0o711 if sub == 'munge' else 0o700)
        self.start_munged()
        for _ in range(5):
            self.ports = free_ports(2)
            self.write_conf()
            if self.start_slurm():
                return
        self.fail('slurmctld and slurmd lost their ports five times')

    def start_munged(self):
        key = os.path.join(self.scratch, 'munge', 'munge.key')
        self.quietly(['mungekey', '--create', '--keyfile', key], 'mungekey')
        os.chmod(key, 0o400)
        s = os.path.join(self.scratch, 'munge')
        self.spawn('munged', [MUNGED, '--foreground', '--socket', self.munge_socket,
                              '--key-file', key, '--pid-file', os.path.join(s, 'munged.pid'),
                              '--seed-file', os.path.join(s, 'munged.seed'),
                              '--log-file', self.logs['munged']])
        deadline = time.time() + START_SECONDS
        while not os.path.exists(self.munge_socket):
            if self.daemons['munged'].poll() is not None:
                self.fail('munged exited with status %d' % self.daemons['munged'].returncode)
            if time.time() > deadline:
                self.fail('munged made no socket within %d s' % START_SECONDS)
            time.sleep(0.05)

    def write_conf(self):
        s = self.scratch
        user = getpass.getuser()
        lines = [
            'ClusterName=pallorix',
            'SlurmctldHost=%s(127.0.0.1)' % socket.gethostname().split('.')[0],
            'SlurmctldPort=%d' % self.ports[0],
            'SlurmdPort=%d' % self.ports[1],
            'SlurmUser=%s' % user,
            'SlurmdUser=%s' % user,
            'AuthType=auth/munge',
            'CredType=cred/munge',
            # A requeued task waits out the credential's lifetime.
            'AuthInfo=socket=%s,cred_expire=5' % self.munge_socket,
            'StateSaveLocation=%s/ctld' % s,
            'SlurmdSpoolDir=%s/spool' % s,
            'SlurmctldPidFile=%s/run/slurmctld.pid' % s,
            'SlurmdPidFile=%s/run/slurmd.pid' % s,
            'SlurmctldLogFile=%s' % self.logs['slurmctld'],
            'SlurmdLogFile=%s' % self.logs['slurmd'],
            'SlurmctldDebug=info',
            'SlurmdDebug=info',
            'SelectType=select/cons_tres',
            'SelectTypeParameters=CR_CPU',
            'ProctrackType=proctrack/linuxproc',
            'TaskPlugin=task/none',
            'JobAcctGatherType=jobacct_gather/none',
            'AccountingStorageType=accounting_storage/none',
            'JobCompType=jobcomp/none',
            'MpiDefault=none',
            'ReturnToService=1',
            'MinJobAge=2',
            'KillWait=2',
            'SlurmdTimeout=5',
            'SlurmctldTimeout=5',
            'MessageTimeout=5',
            'InactiveLimit=0',
            'MaxArraySize=%d' % self.max_array_size,
            'SchedulerType=sched/backfill',
            'SchedulerParameters=bf_interval=1,sched_min_interval=100000',
            # The node declares more CPUs than the machine has.
            'SlurmdParameters=config_overrides',
            'NodeName=%s NodeHostname=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=1000 '
            'State=UNKNOWN' % (self.node, socket.gethostname(), self.cpus),
            'PartitionName=%s Nodes=%s Default=YES MaxTime=INFINITE State=UP'
            % (self.partition, self.node),
        ] + self.extra_conf
        with open(self.conf, 'w') as f:
            f.write(''.join(line + '\n' for line in lines))

    def start_slurm(self):
        """Starts both daemons; True once the node is idle, False when one
        of them lost its port."""
        for name in ('slurmctld', 'slurmd'):
            try:
                os.unlink(self.logs[name])
            except OSError:
                pass
        self.spawn('slurmctld', [SLURMCTLD, '-D', '-i', '-f', self.conf])
        self.spawn('slurmd', [SLURMD, '-D', '-N', self.node, '-f', self.conf])
        deadline = time.time() + START_SECONDS
        while True:
            for name in ('slurmctld', 'slurmd'):
                if self.daemons[name].poll() is not None:
                    if 'Address already in use' in self.log(name):
                        self.stop_slurm()
                        return False
                    self.fail('%s exited with status %d' % (name, self.daemons[name].returncode))
            state = self.run(['sinfo', '--noheader', '--nodes', self.node, '--format=%T'],
                             check=False).strip()
            if state == 'idle':
                return True
            if time.time() > deadline:
                self.fail('the node is not idle after %d s (sinfo says %r)'
                          % (START_SECONDS, state))
            time.sleep(0.1)

    def spawn(self, name, argv):
        with open(os.path.join(self.scratch, 'log', name + '.out'), 'w') as out:
            self.daemons[name] = subprocess.Popen(
                argv, stdin=open(os.devnull), stdout=out, stderr=subprocess.STDOUT,
                env=daemon_environment_with(self.conf), close_fds=True, cwd=self.scratch,
                preexec_fn=die_with_parent)

    def quietly(self, argv, what):
        proc = subprocess.Popen(argv, stdin=open(os.devnull), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=daemon_environment())
        out = proc.communicate()[0]
        if proc.returncode != 0:
            self.fail('%s failed with status %d: %s' % (what, proc.returncode, out.strip()))

    # ---- the end ----

    def stop_slurm(self):
        for name in ('slurmd', 'slurmctld'):
            process = self.daemons.pop(name, None)
            if process is None or process.poll() is not None:
                continue
            process.terminate()
            deadline = time.time() + 10
            while process.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            if process.poll() is None:
                process.kill()
                process.wait()

    def stop(self):
        if 'slurmctld' in self.daemons and self.daemons['slurmctld'].poll() is None:
            self.run(['scancel', '--user', getpass.getuser()], check=False)
        self.stop_slurm()
        # What slurmd started (a batch script, its steps) and outlived it.
        kill_and_wait([pid for pid, _, env in processes()
                       if env.get('SLURM_CONF') == self.conf and pid != os.getpid()])
        process = self.daemons.pop('munged', None)
        if process is not None and process.poll() is None:
            process.terminate()
            process.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def fail(self, reason):
        tails = ''.join('--- the end of its %s log ---\n%s\n' % (name, tail(self.log(name)))
                        for name in ('munged', 'slurmctld', 'slurmd') if self.log(name))
        outs = ''
        for name in self.daemons:
            try:
                with open(os.path.join(self.scratch, 'log', name + '.out')) as f:
                    text = f.read().strip()
            except IOError:
                text = ''
            if text:
                outs += '--- what %s printed ---\n%s\n' % (name, tail(text))
        self.stop()
        pytest.fail('the test Slurm cluster: %s\n%s%s' % (reason, tails, outs), pytrace=False)


def tail(text, lines=25):
    return '\n'.join(text.splitlines()[-lines:])


def daemon_environment_with(conf):
    env = daemon_environment()
    env['SLURM_CONF'] = conf
    return env


def wait_for(condition, seconds=60, step=0.2):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


@pytest.fixture(scope='session')
def slurm_cluster():
    """The cluster of the whole session, started on first use. When it cannot
    start, every test that needs it fails with the reason."""
    cluster = Cluster(tempfile.mkdtemp(prefix='pallorix-slurm-'))
    try:
        cluster.start()
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture
def slurm(slurm_cluster):
    """The session's cluster for one test: what the test left queued or
    running is cancelled after it, and the node is brought back."""
    for name, process in slurm_cluster.daemons.items():
        if process.poll() is not None:
            pytest.fail('the test Slurm cluster: %s exited with status %d during the run\n%s'
                        % (name, process.returncode, tail(slurm_cluster.log(name))),
                        pytrace=False)
    yield slurm_cluster
    slurm_cluster.clean()


if __name__ == '__main__':
    class Stop(Exception):
        pass

    def fail(reason, pytrace=False):
        raise Stop(reason)
    pytest.fail = fail
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    cluster = Cluster(tempfile.mkdtemp(prefix='pallorix-slurm-'), sys.argv[1:])
    try:
        cluster.start()
        sys.stdout.write('SLURM_CONF=%s\n' % cluster.conf)
        sys.stdout.flush()
        while True:
            time.sleep(3600)
    except Stop as e:
        sys.stderr.write('%s\n' % e)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        cluster.stop()
