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
SHORT = 'short'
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
    """The daemons; `machines` (tests/cluster.py) puts the controller and
    one node on each of its machines, else this machine is the one node."""

    def __init__(self, scratch, extra_conf=(), machines=None):
        self.scratch = scratch
        self.extra_conf = list(extra_conf)
        self.machines = machines
        self.conf = os.path.join(scratch, 'slurm.conf')
        self.munge_socket = os.path.join(scratch, 'munge', 'munge.socket.2')
        self.nodes = list(machines.names) if machines else [NODE]
        self.node = self.nodes[0]
        self.partition = PARTITION
        self.cpus = machines.cpus if machines else NODE_CPUS
        self.max_array_size = MAX_ARRAY_SIZE
        self.daemons = {}
        self.logs = {name: os.path.join(scratch, 'log', name + '.log')
                     for name in ['munged', 'slurmctld'] + self.slurmd_names()}

    @property
    def prefix(self):
        """Before the client commands and slurmctld: the controller's side."""
        return self.machines.head_prefix if self.machines else []

    def slurmd_names(self):
        return ['slurmd-' + n for n in self.nodes] if self.machines else ['slurmd']

    # ---- for tests ----

    def env(self, extra=None):
        env = dict(os.environ, SLURM_CONF=self.conf)
        env.update(extra or {})
        return env

    def command(self, argv):
        """argv run where the cluster's clients run."""
        return self.prefix + list(argv)

    def run(self, argv, check=True):
        """Runs a client command against the cluster; returns its output."""
        proc = subprocess.Popen(self.command(argv), stdin=open(os.devnull), stdout=subprocess.PIPE,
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

    def node_state(self, node=None):
        return self.run(['sinfo', '--noheader', '--nodes', node or self.node,
                         '--format=%T']).strip()

    def node_states(self, check=True):
        """{node: state} as sinfo tells it."""
        out = self.run(['sinfo', '--noheader', '--Node', '--format=%N %T'], check=check)
        return dict(line.split()[:2] for line in out.splitlines() if len(line.split()) >= 2)

    def set_node(self, state, reason='pallorix test', node=None):
        argv = ['scontrol', 'update', 'nodename=' + (node or self.node), 'state=' + state]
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
        states = self.node_states()
        for node in self.nodes:
            if states.get(node) != 'idle':
                self.run(['scontrol', 'update', 'nodename=' + node, 'state=resume'],
                         check=False)
        if any(states.get(node) != 'idle' for node in self.nodes):
            self.wait_idle()

    def wait_idle(self, seconds=START_SECONDS):
        deadline = time.time() + seconds
        while True:
            state = self.node_states(check=False)
            if all(state.get(node) == 'idle' for node in self.nodes):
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
        for node in self.nodes if self.machines else ():
            os.mkdir(os.path.join(self.scratch, 'spool', node), 0o700)
        self.start_munged()
        for _ in range(5):
            # Machines of our own: the ports are ours too.
            self.ports = [6817, 6818] if self.machines else free_ports(2)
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
        if self.machines:
            controller = '%s(%s)' % (self.machines.head_name, self.machines.head_address)
            nodes = [(m.name, m.name, m.address) for m in self.machines.nodes]
            # Every machine has a spool of its own, as a real node.
            spool, pid = '%s/spool/%%n' % s, '%s/run/slurmd-%%n.pid' % s
            log = '%s/log/slurmd-%%n.log' % s
        else:
            controller = '%s(127.0.0.1)' % socket.gethostname().split('.')[0]
            nodes = [(self.node, socket.gethostname(), '127.0.0.1')]
            spool, pid, log = '%s/spool' % s, '%s/run/slurmd.pid' % s, self.logs['slurmd']
        lines = [
            'ClusterName=pallorix',
            'SlurmctldHost=%s' % controller,
            'SlurmctldPort=%d' % self.ports[0],
            'SlurmdPort=%d' % self.ports[1],
            'SlurmUser=%s' % user,
            'SlurmdUser=%s' % user,
            'AuthType=auth/munge',
            'CredType=cred/munge',
            # A requeued task waits out the credential's lifetime.
            'AuthInfo=socket=%s,cred_expire=5' % self.munge_socket,
            'StateSaveLocation=%s/ctld' % s,
            'SlurmdSpoolDir=%s' % spool,
            'SlurmctldPidFile=%s/run/slurmctld.pid' % s,
            'SlurmdPidFile=%s' % pid,
            'SlurmctldLogFile=%s' % self.logs['slurmctld'],
            'SlurmdLogFile=%s' % log,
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
        ] + ['NodeName=%s NodeHostname=%s NodeAddr=%s CPUs=%d RealMemory=1000 State=UNKNOWN'
             % (name, host, address, self.cpus) for name, host, address in nodes] + [
            'PartitionName=%s Nodes=%s Default=YES MaxTime=INFINITE State=UP'
            % (self.partition, ','.join(self.nodes)),
            # A partition whose limit a task's --time can pass.
            'PartitionName=%s Nodes=%s MaxTime=1 State=UP' % (SHORT, ','.join(self.nodes)),
        ] + self.extra_conf
        with open(self.conf, 'w') as f:
            f.write(''.join(line + '\n' for line in lines))

    def start_slurm(self):
        """Starts both daemons; True once the node is idle, False when one
        of them lost its port."""
        for name in ['slurmctld'] + self.slurmd_names():
            try:
                os.unlink(self.logs[name])
            except OSError:
                pass
        self.start_slurmctld()
        for name, node in zip(self.slurmd_names(), self.nodes):
            self.start_slurmd(node)
        deadline = time.time() + START_SECONDS
        while True:
            for name in ['slurmctld'] + self.slurmd_names():
                if self.daemons[name].poll() is not None:
                    if 'Address already in use' in self.log(name) and not self.machines:
                        self.stop_slurm()
                        return False
                    self.fail('%s exited with status %d' % (name, self.daemons[name].returncode))
            state = self.node_states(check=False)
            if all(state.get(node) == 'idle' for node in self.nodes):
                return True
            if time.time() > deadline:
                self.fail('the node is not idle after %d s (sinfo says %r)'
                          % (START_SECONDS, state))
            time.sleep(0.1)

    def start_slurmctld(self):
        self.spawn('slurmctld', self.prefix + [SLURMCTLD, '-D', '-i', '-f', self.conf])

    def start_slurmd(self, node):
        if self.machines:
            self.spawn('slurmd-' + node, self.machines.node(node).prefix +
                       [SLURMD, '-D', '-N', node, '-f', self.conf])
        else:
            self.spawn('slurmd', [SLURMD, '-D', '-N', node, '-f', self.conf])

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
        for name in self.slurmd_names() + ['slurmctld']:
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
                        for name in ['munged', 'slurmctld'] + self.slurmd_names()
                        if self.log(name))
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


def started_outside_pytest(cpus):
    """A cluster of `cpus` CPUs for a benchmark, which has no pytest to fail
    with: (the cluster, None), or (None, why it did not start)."""
    class Stop(Exception):
        pass

    def fail(reason, pytrace=False):
        raise Stop(reason)
    pytest.fail = fail
    cluster = Cluster(tempfile.mkdtemp(prefix='pallorix-slurm-'))
    cluster.cpus = cpus
    try:
        cluster.start()
    except Stop as e:
        return None, str(e)
    return cluster, None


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
