"""A cluster of separate machines on this one, for the --hosts and --slurm
tests of what only many machines meet.

Each machine is a process of ours holding new namespaces: its own network
(one address on a bridge), its own hostname, and on the nodes its own
mounts. The head (the login node: it holds the bridge, slurmctld and the
command) shares this machine's mounts, so that a test's files are where the
test put them; every node mounts the cluster's shared folder at the same
path, as a shared file system, and a folder of its own at `local`. Each node
runs its own sshd (tests/sshd.py, one daemon per node) and its own slurmd;
munged and slurmctld serve from the head (tests/slurm.py, with these
machines). Nothing is made outside the namespaces: once their holders and
daemons are gone (each dies with its parent, pytest), the kernel removes
addresses, links, bridge and mounts with them.

    def test_x(cluster):
        folder = cluster.folder('run')          # on the shared storage
        subprocess.call(cluster.command(['sbatch', ...]), env=cluster.env())
        cluster.cut('node2'); ...; cluster.mend('node2')

Run as root. As a script it starts the cluster and waits, printing how to
enter the head and what to give the command, for trying things by hand:
    python tests/cluster.py [more slurm.conf lines ...]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import slurm as slurm_fixtures
from sshd import SSHD, Sshd, daemon_environment, die_with_parent, kill_and_wait, processes, write

SUBNET = '10.250.0.'
HEAD = ('head', SUBNET + '1')
NODES = 4
NODE_CPUS = 2
START_SECONDS = 10
BRIDGE = 'plxbr'


class Machine(object):
    """One machine: the process that holds its namespaces."""

    def __init__(self, name, address, holder, mounts):
        self.name, self.address, self.holder = name, address, holder
        self.mounts = mounts
        # The head side of its link, on the bridge.
        self.port = 'plx-' + name

    @property
    def prefix(self):
        """argv prefix that runs a program on this machine."""
        return ['nsenter', '-t', str(self.holder.pid), '-n', '-u'] + (
            ['-m'] if self.mounts else []) + ['--']

    def netns(self):
        return os.readlink('/proc/%d/ns/net' % self.holder.pid)


class Machines(object):
    def __init__(self, scratch, count=NODES, cpus=NODE_CPUS):
        self.scratch = scratch
        self.count = count
        self.cpus = cpus
        self.shared = os.path.join(scratch, 'shared')
        self.local = os.path.join(scratch, 'local')
        self.empty = os.path.join(scratch, 'empty')
        self.head = None
        self.nodes = []
        self.hidden = []        # (machine, path) under an empty folder
        self.links = {}         # machine -> the processes of its slow link
        self.names = ['node%d' % (k + 1) for k in range(count)]
        self.addresses = [SUBNET + str(11 + k) for k in range(count)]
        self.head_name, self.head_address = HEAD

    @property
    def head_prefix(self):
        return self.head.prefix

    def node(self, name):
        return [m for m in self.nodes if m.name == name][0]

    def start(self):
        if os.geteuid() != 0:
            pytest.fail('the test cluster makes namespaces: it needs root', pytrace=False)
        for name in ('shared', 'local', 'empty'):
            os.makedirs(os.path.join(self.scratch, name))
        self.head = Machine(self.head_name, self.head_address, self.hold(
            ['--net', '--uts'], 'hostname %s' % self.head_name), False)
        for k, name in enumerate(self.names):
            own = os.path.join(self.scratch, 'nodes', name)
            os.makedirs(own)
            setup = 'hostname %s && mount --bind %s %s && mount --bind %s %s' % (
                name, self.shared, self.shared, own, self.local)
            self.nodes.append(Machine(name, self.addresses[k], self.hold(
                ['--net', '--uts', '--mount', '--propagation', 'private'], setup), True))
        for machine in [self.head] + self.nodes:
            self.wait_held(machine.holder)
        lines = ['link set lo up', 'link add %s type bridge' % BRIDGE,
                 'addr add %s/24 dev %s' % (self.head_address, BRIDGE),
                 'link set %s up' % BRIDGE]
        for m in self.nodes:
            lines += ['link add %s type veth peer name eth0 netns %d' % (m.port, m.holder.pid),
                      'link set %s master %s up' % (m.port, BRIDGE)]
        self.ip(self.head, lines)
        for m in self.nodes:
            self.ip(m, ['link set lo up', 'addr add %s/24 dev eth0' % m.address,
                        'link set eth0 up'])

    def hold(self, namespaces, setup):
        return subprocess.Popen(
            ['unshare'] + namespaces + ['--', 'sh', '-c', setup + ' && exec sleep infinity'],
            stdin=open(os.devnull), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=daemon_environment(), close_fds=True, preexec_fn=die_with_parent)

    def wait_held(self, holder):
        deadline = time.time() + START_SECONDS
        while True:
            if holder.poll() is not None:
                self.fail('a machine could not be made: %s' % holder.stdout.read().strip())
            try:
                with open('/proc/%d/comm' % holder.pid) as f:
                    if f.read().strip() == 'sleep':
                        return
            except IOError:
                pass
            if time.time() > deadline:
                self.fail('a machine was not made within %d s' % START_SECONDS)
            time.sleep(0.01)

    def ip(self, machine, lines):
        proc = subprocess.Popen(machine.prefix + ['ip', '-batch', '-'], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=daemon_environment())
        out = proc.communicate(''.join(line + '\n' for line in lines))[0]
        if proc.returncode != 0:
            self.fail('ip on %s: %s' % (machine.name, out.strip()))

    # ---- faults ----

    def cut(self, name):
        """The machine's link goes down at the switch: nothing reaches it."""
        self.ip(self.head, ['link set %s down' % self.node(name).port])

    def mend(self, name):
        self.ip(self.head, ['link set %s up' % self.node(name).port])

    def slow(self, name, delay_ms):
        """The machine's link through Debian's wirefilter (this kernel has no
        netem): delay_ms each way. A VDE switch on each side, with a tap on
        the head's bridge and one on the machine, which takes over its
        address and MAC from eth0; slowed() tells them, fast() ends them."""
        m = self.node(name)
        folder = os.path.join(self.scratch, 'vde', name)
        os.makedirs(folder)
        # /sys shows this machine's own network, whatever the namespace: ip asks the kernel.
        mac = self.output(m, ['ip', '-o', 'link', 'show', 'dev', 'eth0']).split('link/ether ')[1].split()[0]
        head_tap, node_tap = 'plxv-' + name, 'vde0'
        made = self.links.setdefault(name, [])
        for machine, tap, side in ((self.head, head_tap, 'head'), (m, node_tap, 'node')):
            made.append(self.spawn(machine, ['vde_switch', '-s', os.path.join(folder, side),
                                             '-t', tap]))
        for machine, tap, side in ((self.head, head_tap, 'head'), (m, node_tap, 'node')):
            self.wait_for(lambda: self.has_link(machine, tap) and
                          os.path.exists(os.path.join(folder, side, 'ctl')),
                          'the VDE switch of %s (%s)' % (name, side), made)
        made.append(self.spawn(self.head, ['wirefilter', '-v', '%s:%s' % (
            os.path.join(folder, 'head'), os.path.join(folder, 'node')), '-d', str(delay_ms)]))
        self.ip(self.head, ['link set %s master %s up' % (head_tap, BRIDGE)])
        self.ip(m, ['link set eth0 down', 'addr del %s/24 dev eth0' % m.address,
                    'link set %s address %s' % (node_tap, mac),
                    'addr add %s/24 dev %s' % (m.address, node_tap), 'link set %s up' % node_tap])
        self.forget_neighbours()

    def slowed(self, name):
        """The processes of the machine's slow link, while it has one."""
        return [p for p in self.links.get(name, []) if p.poll() is None]

    def fast(self, name):
        """The machine back on its own link; its slow one ends with its
        switches (their taps go with them) and its folder."""
        processes = self.links.pop(name, None)
        if processes is None:
            return
        for p in processes:
            if p.poll() is None:
                p.kill()
            p.wait()
        m = self.node(name)
        if m.holder.poll() is None:
            self.ip(m, ['addr add %s/24 dev eth0' % m.address, 'link set eth0 up'])
        shutil.rmtree(os.path.join(self.scratch, 'vde', name), ignore_errors=True)
        self.forget_neighbours()

    def forget_neighbours(self):
        # The bridge and every machine learn the moved address again.
        for machine in [self.head] + self.nodes:
            self.ip(machine, ['neigh flush all'])

    def spawn(self, machine, argv):
        # stdin open: both read commands from a console there, and leave at its end.
        return subprocess.Popen(machine.prefix + argv, stdin=subprocess.PIPE,
                                stdout=open(os.devnull, 'w'), stderr=subprocess.STDOUT,
                                env=daemon_environment(), close_fds=True,
                                preexec_fn=die_with_parent)

    def wait_for(self, condition, what, processes):
        deadline = time.time() + START_SECONDS
        while not condition():
            dead = [p for p in processes if p.poll() is not None]
            if dead or time.time() > deadline:
                self.fail('%s %s' % (what, 'exited with status %d' % dead[0].returncode
                                     if dead else 'did not start within %d s' % START_SECONDS))
            time.sleep(0.02)

    def output(self, machine, argv):
        return subprocess.check_output(machine.prefix + argv, env=daemon_environment())

    def has_link(self, machine, name):
        return subprocess.call(machine.prefix + ['ip', 'link', 'show', 'dev', name],
                               env=daemon_environment(), stdout=open(os.devnull, 'w'),
                               stderr=subprocess.STDOUT) == 0

    def hide_shared(self, name):
        """The machine's mount of the shared storage is missing: an empty
        folder at its path."""
        self.hide(name, self.shared)

    def hide(self, name, path):
        """An empty folder over `path` on that machine alone."""
        self.on(name, ['mount', '--bind', self.empty, path])
        self.hidden.append((name, path))

    def show_all(self):
        while self.hidden:
            name, path = self.hidden.pop()
            self.on(name, ['umount', path])

    def shared_hidden(self, name):
        return self.on(name, ['test', '-e', os.path.join(self.shared, '.cluster')],
                       check=False) != 0

    def on(self, name, argv, check=True):
        proc = subprocess.Popen(self.node(name).prefix + argv, stdin=open(os.devnull),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=daemon_environment())
        out = proc.communicate()[0]
        if check and proc.returncode != 0:
            raise AssertionError('%s on %s: %s' % (' '.join(argv), name, out.strip()))
        return proc.returncode

    # ---- the end ----

    def stop(self):
        for links in self.links.values():
            for p in links:
                if p.poll() is None:
                    p.kill()
                p.wait()
        self.links = {}
        for machine in [self.head] + self.nodes:
            if machine and machine.holder.poll() is None:
                machine.holder.kill()
                machine.holder.wait()

    def fail(self, reason):
        self.stop()
        pytest.fail('the test cluster: %s' % reason, pytrace=False)


class NodesSshd(Sshd):
    """tests/sshd.py's daemon, one on each node, port 22 in the node's own
    network; one client config, key and ssh for all."""

    def __init__(self, scratch, machines):
        Sshd.__init__(self, scratch, zip(machines.names, machines.addresses), port=22)
        self.machines = machines
        self.daemons = {}

    @property
    def client_prefix(self):
        return self.machines.head_prefix

    def listen_lines(self):
        # Every address of the node's own network.
        return ['ListenAddress 0.0.0.0:22']

    def served(self, pid, connection):
        # Port 22 of one of our addresses, in one of our nodes' networks.
        if connection[3] != '22' or connection[2] not in dict(self.addresses).values():
            return False
        try:
            own = os.readlink('/proc/%d/ns/net' % pid)
        except OSError:
            return False
        return own in set(m.netns() for m in self.machines.nodes)

    def node_log(self, name):
        return os.path.join(self.scratch, 'sshd-%s.log' % name)

    def spawn(self):
        for m in self.machines.nodes:
            self.spawn_on(m.name)
        for m in self.machines.nodes:
            self.wait_listening(m.name)
        self.process = self.daemons[self.machines.nodes[0].name]
        return True

    def spawn_on(self, name):
        with open(self.node_log(name), 'w') as log:
            self.daemons[name] = subprocess.Popen(
                self.machines.node(name).prefix + [
                    SSHD, '-D', '-e', '-f', self.sshd_config,
                    '-o', 'PidFile=%s/sshd-%s.pid' % (self.scratch, name)],
                stdin=open(os.devnull), stdout=log, stderr=subprocess.STDOUT,
                env=daemon_environment(), close_fds=True, preexec_fn=die_with_parent)

    def wait_listening(self, name):
        deadline = time.time() + START_SECONDS
        while 'Server listening on 0.0.0.0 port 22' not in read(self.node_log(name)):
            if self.daemons[name].poll() is not None:
                self.fail('sshd on %s exited with status %d' % (name, self.daemons[name].poll()))
            if time.time() > deadline:
                self.fail('sshd on %s did not listen within %d s' % (name, START_SECONDS))
            time.sleep(0.02)

    def log(self):
        return ''.join('--- %s ---\n%s' % (m.name, read(self.node_log(m.name)))
                       for m in self.machines.nodes)

    def stop_on(self, name):
        process = self.daemons.get(name)
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()

    def stop(self):
        self.end_sessions()
        for name in list(self.daemons):
            process = self.daemons[name]
            if process.poll() is None:
                process.terminate()
        for process in self.daemons.values():
            process.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)


def netns_of(pid):
    try:
        return os.readlink('/proc/%d/ns/net' % pid)
    except OSError:
        return None


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except IOError:
        return ''


class Cluster(object):
    """The machines, their sshd and their Slurm."""

    def __init__(self, scratch, extra_conf=(), count=NODES):
        self.scratch = scratch
        self.machines = Machines(os.path.join(scratch, 'machines'), count)
        self.sshd = NodesSshd(os.path.join(scratch, 'sshd'), self.machines)
        self.slurm = slurm_fixtures.Cluster(os.path.join(scratch, 'slurm'), extra_conf,
                                            self.machines)
        self.started = None

    @property
    def nodes(self):
        return list(self.machines.names)

    def start(self):
        started = time.time()
        # munged wants its socket's folders open to all (execute).
        os.chmod(self.scratch, 0o711)
        os.makedirs(os.path.join(self.scratch, 'sshd'))
        os.makedirs(os.path.join(self.scratch, 'slurm'))
        self.machines.start()
        write(os.path.join(self.machines.shared, '.cluster'), ['the shared storage'])
        self.sshd.start()
        self.slurm.start()
        self.started = time.time() - started

    # ---- for tests ----

    def command(self, argv):
        """argv run on the head, where the user runs the command."""
        return self.machines.head_prefix + list(argv)

    def env(self, extra=None):
        return self.slurm.env(extra)

    def folder(self, name):
        """A new folder on the shared storage."""
        return tempfile.mkdtemp(prefix=name + '-', dir=self.machines.shared)

    def hosts_file(self, path, jobs=1, nodes=None):
        write(path, ['%d/%s' % (jobs, n) for n in nodes or self.nodes])
        return path

    def cut(self, name):
        self.machines.cut(name)

    def mend(self, name):
        self.machines.mend(name)

    def gone(self, name):
        """The machine is gone: everything that runs on it killed (its
        daemons, their sessions, its tasks), its link down."""
        self.machines.cut(name)
        machine = self.machines.node(name)
        net = machine.netns()
        kill_and_wait([pid for pid, _, _ in processes() if pid != machine.holder.pid and
                       netns_of(pid) == net])
        for process in (self.sshd.daemons.get(name), self.slurm.daemons.get('slurmd-' + name)):
            if process is not None:
                process.poll()

    def restart_slurmctld(self, away):
        """slurmctld stopped, and started again `away` seconds later."""
        process = self.slurm.daemons['slurmctld']
        process.terminate()
        process.wait()
        time.sleep(away)
        self.slurm.start_slurmctld()

    def remote_processes(self):
        return self.sshd.remote_processes()

    def clean(self, folders=()):
        """Puts back what a test changed: links, mounts, daemons; cancels
        what it left queued or running."""
        self.machines.show_all()
        for name in self.nodes:
            self.machines.fast(name)
            self.machines.mend(name)
            if self.sshd.daemons[name].poll() is not None:
                self.sshd.spawn_on(name)
                self.sshd.wait_listening(name)
            slurmd = self.slurm.daemons.get('slurmd-' + name)
            if slurmd is None or slurmd.poll() is not None:
                self.slurm.start_slurmd(name)
        ctld = self.slurm.daemons.get('slurmctld')
        if ctld is None or ctld.poll() is not None:
            self.slurm.start_slurmctld()
        self.slurm.clean()
        self.sshd.end_sessions()

    def alive(self):
        """What died of the daemons that must run, as text, or ''."""
        dead = ['%s (status %d)' % (name, p.returncode)
                for name, p in list(self.slurm.daemons.items()) + list(self.sshd.daemons.items())
                if p.poll() is not None]
        return ', '.join(dead)

    def stop(self):
        try:
            self.slurm.stop()
        finally:
            try:
                self.sshd.stop()
            finally:
                self.machines.stop()
                shutil.rmtree(self.scratch, ignore_errors=True)


@pytest.fixture(scope='session')
def cluster_machines():
    """The cluster of the whole session, started on first use; when it
    cannot start, every test that needs it fails with the reason."""
    c = Cluster(tempfile.mkdtemp(prefix='pallorix-cluster-'))
    try:
        c.start()
        yield c
    finally:
        c.stop()


@pytest.fixture
def cluster(cluster_machines):
    """The session's cluster for one test, put back after it."""
    dead = cluster_machines.alive()
    if dead:
        pytest.fail('the test cluster: died during the run: %s' % dead, pytrace=False)
    yield cluster_machines
    cluster_machines.clean()


if __name__ == '__main__':
    class Stop(Exception):
        pass

    def fail(reason, pytrace=False):
        raise Stop(reason)
    pytest.fail = fail
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    c = Cluster(tempfile.mkdtemp(prefix='pallorix-cluster-'), sys.argv[1:])
    try:
        c.start()
        sys.stdout.write(
            'started in %.1f s\nnodes: %s\non the head: %s bash\nthere: export SLURM_CONF=%s\n'
            'shared storage (every node, same path): %s\n--hosts: hosts as %s, --ssh %s\n'
            'Ctrl-C ends it\n' % (
                c.started, ' '.join('%s=%s' % (m.name, m.address) for m in c.machines.nodes),
                ' '.join(c.machines.head_prefix[:-1]), c.slurm.conf, c.machines.shared,
                ' '.join('1/' + n for n in c.nodes), c.sshd.ssh))
        sys.stdout.flush()
        while True:
            time.sleep(3600)
    except Stop as e:
        sys.stderr.write('%s\n' % e)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        c.stop()
