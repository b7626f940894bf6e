"""--hosts and --slurm on a cluster of separate machines (tests/cluster.py):
four nodes, each with its own network, hostname, mounts, sshd and slurmd,
the pictures and the state on the storage they share. Each run ends with
every output byte-identical to the single job's, or fails naming the
cause, with nothing left running on any machine."""
import imp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from cluster import Cluster
from slurm import wait_for
from sshd import processes
from test_command import COMMAND, command_env, fill, single_job, summary, tree

# Units of little work, so that every node gets several.
UNITS = {'PALLORIX_UNIT_SECONDS': '0.0001'}
# Every unit runner writes the machine it ran on, and takes a while (not
# the check of a machine before its units).
WHERE = """\
import os, socket, time
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if 'pallorix_command.unit' in words and '--check' not in words:
    with open(os.path.join(%r, '%%s-%%d' %% (socket.gethostname(), os.getpid())), 'w') as f:
        f.write('%%r\\n' %% time.time())
    time.sleep(%r)
"""
# With it, every file a unit's job reads is noted in the job's reads file
# ('machine name' a line), and takes a while.
READS = """\
    import numpy
    real = numpy.fromfile
    def fromfile(path, *args, **kwargs):
        fd = os.open(%r, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        os.write(fd, '%%s %%s\\n' %% (socket.gethostname(), os.path.basename(path)))
        os.close(fd)
        time.sleep(%r)
        return real(path, *args, **kwargs)
    numpy.fromfile = fromfile
"""


class Job(object):
    """A job on the shared storage: its folders, its reference outputs, and
    where its units ran."""

    def __init__(self, cluster, count, seconds=0.0, per_file=None):
        self.cluster = cluster
        self.top = cluster.folder('job')
        self.src, self.dst, self.ref, self.marks, hook = [
            os.path.join(self.top, n) for n in ('src', 'dst', 'ref', 'marks', 'hook')]
        self.reads_file = os.path.join(self.top, 'reads')
        fill(self.src, count)
        assert single_job(self.src, self.ref)[0] == 0
        os.mkdir(self.marks)
        os.mkdir(hook)
        with open(os.path.join(hook, 'sitecustomize.py'), 'w') as f:
            f.write(WHERE % (self.marks, seconds))
            if per_file is not None:
                f.write(READS % (self.reads_file, per_file))
        self.env = dict(UNITS, PYTHONPATH=hook + os.pathsep + os.environ['PYTHONPATH'],
                        XDG_CACHE_HOME=os.path.join(self.top, 'cache'))
        self.count = count

    def start(self, args, extra=None):
        env = command_env(self.top, self.cluster.env(dict(self.env, **(extra or {}))))
        env.update(self.env, **(extra or {}))
        return subprocess.Popen(self.cluster.command([sys.executable, COMMAND] + list(args)),
                                cwd=self.top, env=env, stdin=open(os.devnull),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, args, extra=None):
        proc = self.start(args, extra)
        out, err = proc.communicate()
        return proc.returncode, out, err

    def hosts(self, *args):
        return ['--hosts', self.cluster.hosts_file(os.path.join(self.top, 'hosts'), *args),
                '--ssh', self.cluster.sshd.ssh]

    def ran_on(self):
        """{machine: units started there}."""
        found = {}
        for name in os.listdir(self.marks):
            host = name.rsplit('-', 1)[0]
            found[host] = found.get(host, 0) + 1
        return found

    def started(self):
        """[(machine, when)] of the units' starts."""
        found = []
        for name in os.listdir(self.marks):
            with open(os.path.join(self.marks, name)) as f:
                found.append((name.rsplit('-', 1)[0], float(f.read())))
        return found

    def reads(self):
        """[(machine, name)] of the files the units read, in order."""
        try:
            with open(self.reads_file) as f:
                return [tuple(line.split()) for line in f]
        except IOError:
            return []

    def same_as_single_job(self):
        assert tree(self.dst) == tree(self.ref)

    def nothing_left(self, err=''):
        assert self.cluster.remote_processes() == [], err
        # A task's node tells slurmctld of its end once it reaches it.
        assert wait_for(lambda: self.cluster.slurm.queue() == [], 30), (
            self.cluster.slurm.queue(), err)


@pytest.fixture
def job(cluster):
    made = []

    def make(count, seconds=0.0, per_file=None):
        made.append(Job(cluster, count, seconds, per_file))
        return made[-1]
    yield make
    for j in made:
        shutil.rmtree(j.top, ignore_errors=True)


# ---- the cluster itself ----

def test_each_machine_is_its_own(cluster):
    """Own hostname, address and mounts on every node, over ssh and as a
    Slurm task alike; the shared storage at the same path everywhere."""
    shared = cluster.folder('seen')
    with open(os.path.join(shared, 'mark'), 'w') as f:
        f.write('shared\n')
    script = ('hostname; hostname -I; cat %s/mark; ls %s' % (shared, cluster.machines.local))
    for node in cluster.nodes:
        local = os.path.join(cluster.machines.scratch, 'nodes', node)
        with open(os.path.join(local, 'own-' + node), 'w'):
            pass
        proc = subprocess.Popen(cluster.command(cluster.sshd.ssh_command(node, script)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        assert proc.returncode == 0, err
        address = cluster.machines.node(node).address
        assert out.split('\n') == [node, address + ' ', 'shared', 'own-' + node, '']
    out = os.path.join(shared, 'tasks')
    os.mkdir(out)
    cluster.slurm.run(['sbatch', '--parsable', '--array=0-15', '--output=/dev/null',
                       '--wrap', 'sleep 1; hostname > %s/$SLURM_ARRAY_TASK_ID' % out])
    assert wait_for(lambda: len(os.listdir(out)) == 16 and not cluster.slurm.queue(), 60)
    where = set(open(os.path.join(out, name)).read().strip() for name in os.listdir(out))
    assert where == set(cluster.nodes)


def test_a_cluster_stopped_leaves_nothing():
    """Its processes, folders, links and mounts go with it; nothing else
    of this machine is touched."""
    before = set(pid for pid, _, _ in processes())
    links = sorted(os.listdir('/sys/class/net'))
    mounts = open('/proc/self/mountinfo').read().count('\n')
    c = Cluster(tempfile.mkdtemp(prefix='pallorix-cluster-'), count=2)
    try:
        c.start()
        nets = set(m.netns() for m in [c.machines.head] + c.machines.nodes)
        assert len(nets) == 3 and os.readlink('/proc/self/ns/net') not in nets
        assert c.started < 30
    finally:
        c.stop()
    assert not os.path.exists(c.scratch)
    assert sorted(os.listdir('/sys/class/net')) == links
    assert open('/proc/self/mountinfo').read().count('\n') == mounts
    left = [(pid, argv) for pid, argv, env in processes()
            if pid not in before and c.scratch in ' '.join(argv) + ' '.join(env.values())]
    assert left == []
    for pid, _, _ in processes():
        try:
            assert os.readlink('/proc/%d/ns/net' % pid) not in nets
        except OSError:
            pass


# ---- plain runs ----

def test_hosts_over_four_machines(job):
    j = job(200)
    rc, out, err = j.run(j.hosts(2) + [j.src, j.dst])
    assert rc == 0, err
    assert summary(err) == (200, 0, 0)
    j.same_as_single_job()
    assert len(j.ran_on()) == 4, j.ran_on()
    j.nothing_left()


def test_slurm_over_four_nodes(job):
    j = job(200, 0.3)
    rc, out, err = j.run(['--slurm', '-j', '8', '--state', os.path.join(j.top, 'state'),
                          j.src, j.dst])
    assert rc == 0, err
    assert summary(err) == (200, 0, 0)
    j.same_as_single_job()
    assert len(j.ran_on()) >= 2, j.ran_on()
    j.nothing_left()


# ---- faults that only a cluster has ----

def running_on(j, node, count=1, seconds=60):
    assert wait_for(lambda: j.ran_on().get(node, 0) >= count, seconds), j.ran_on()


def slurm_args(j, *more):
    return ['--slurm', '-j', '8', '--state', os.path.join(j.top, 'state')] + list(more) + [
        j.src, j.dst]


def ended_well(j, proc):
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    assert summary(err) == (j.count, 0, 0)
    j.same_as_single_job()
    j.nothing_left(err)
    return err


def test_a_machine_cut_off_for_5_s_hosts(job, cluster):
    """--hosts: the units of the cut machine show no progress, and after
    --stall-timeout they run elsewhere; two faults in a row take it out, and
    once its back-off is over it answers again and runs units again."""
    j = job(120, per_file=1.0)
    # Two slots a machine. Both units of node2 are cut at their file, after
    # their start record: each stalls 3 s after it, in a row (one that had
    # told nothing yet would be given 3 s from when it was seen running).
    proc = j.start(j.hosts(2) + ['--stall-timeout', '3', j.src, j.dst])
    assert wait_for(lambda: [h for h, _ in j.reads()].count('node2') >= 2, 60), j.reads()
    cluster.cut('node2')
    time.sleep(5)
    cluster.mend('node2')
    mended = time.time()
    err = ended_well(j, proc)
    stalled = re.findall(r'^pallorix: machine node2 showed no progress for 3 s \(unit of .*\); '
                         r'running it again$', err, re.M)
    assert stalled, err
    out = err.find('pallorix: taking machine node2 out of the run: it showed no progress ')
    back = err.find('pallorix: machine node2 answers again; back in the run\n')
    assert 0 <= out < back, err
    # Back in the run: units start there after the mend.
    later = [t for name, t in j.started() if name == 'node2' and t > mended]
    assert later, (j.started(), err)


def test_a_machine_cut_off_for_5_s_slurm(job, cluster):
    """--slurm: 5 s is less than slurmctld needs to find the node not
    answering (SlurmdTimeout=5, on a ping cycle: it says so after about 8 s,
    and has the node down after about 16), and the storage goes on: the
    tasks there run on across the cut, the follower waits for Slurm, nothing
    is submitted again and no file is converted twice; the run ends."""
    j = job(40, 2.0, per_file=0.0)
    proc = j.start(slurm_args(j))
    running_on(j, 'node2')
    cut = time.time()
    cluster.cut('node2')
    time.sleep(5)
    cluster.mend('node2')
    mended = time.time()
    err = ended_well(j, proc)
    starts = [t for name, t in j.started() if name == 'node2']
    assert min(starts) < cut and max(starts) > mended, (j.started(), err)
    reads = [name for _, name in j.reads()]
    assert sorted(reads) == sorted(os.listdir(j.src)), (reads, err)
    assert 'submitting them again' not in err and 'node2' not in err, err


@pytest.mark.parametrize('mode', ['hosts', 'slurm'])
def test_a_machine_gone_for_good(job, cluster, mode):
    j = job(60, 1.0)
    args = j.hosts(1) + ['--stall-timeout', '3', j.src, j.dst] if mode == 'hosts' \
        else slurm_args(j)
    proc = j.start(args)
    running_on(j, 'node3')
    cluster.gone('node3')
    err = ended_well(j, proc)
    if mode == 'hosts':
        assert 'node3' in err
    else:
        assert cluster.slurm.node_state('node3').startswith('down')
        # Not answering, then down: each said once as it comes.
        told = re.findall(r'pallorix: node node3 is (\S+)( \([^)]*\))?, with tasks? [\d, ]+ '
                          r'of job \d+ on it; ', err)
        assert told and len(set(told)) == len(told), err
        assert all(state.endswith('*') or 'down' in state for state, _ in told), err


def test_a_task_requeued_runs_only_the_rest_of_its_unit(job, cluster):
    """One unit of 20 files, one task; its node gone for good after 8 files:
    Slurm requeues the task on another node, which converts only what is
    missing (the file the first run was at, and one whose line it had not
    told yet, may be converted again); the outputs are the single job's."""
    j = job(20, per_file=0.6)
    proc = j.start(['--slurm', '--state', os.path.join(j.top, 'state'), j.src, j.dst],
                   {'PALLORIX_UNIT_SECONDS': '1000'})
    assert wait_for(lambda: len(j.reads()) >= 8, 90), (j.reads(), proc.poll())
    first = j.reads()[0][0]
    cluster.gone(first)
    err = ended_well(j, proc)
    reads = j.reads()
    again = [name for host, name in reads if host != first]
    assert again and len(set(host for host, _ in reads)) == 2, reads
    counts = dict((name, sum(1 for _, n in reads if n == name)) for _, name in reads)
    assert sorted(counts) == sorted(os.listdir(j.src))
    twice = [name for name, n in counts.items() if n > 1]
    assert len(twice) <= 2 and max(counts.values()) <= 2, (reads, err)
    assert len(again) <= j.count - len([n for h, n in reads if h == first]) + 2, (reads, err)


def test_slurmctld_restarted_mid_run(job, cluster):
    """Away 20 s: the follower waits it out, the run ends."""
    # Work for well beyond the controller's absence (8 tasks of one or two
    # CPUs: 30 to 60 s), so that the follower asks squeue again before the
    # tasks end.
    j = job(80, 6.0)
    proc = j.start(slurm_args(j))
    running_on(j, 'node1')
    cluster.restart_slurmctld(20)
    err = ended_well(j, proc)
    # Once, with squeue's own words.
    told = re.findall(r'pallorix: squeue has not answered for 10 s \((.*)\); waiting', err)
    assert len(told) == 1 and 'Unable to contact slurm controller' in told[0], err
    assert err.count('pallorix: squeue answers again after ') == 1, err


def test_a_state_folder_on_each_nodes_own_disk(job, cluster):
    """Every task fails before its probe (Slurm cannot make its output
    file there): the run stops, naming the cause."""
    j = job(20)
    local = tempfile.mkdtemp(dir=cluster.machines.local)
    try:
        rc, out, err = j.run(['--slurm', '--state', os.path.join(local, 'state'), j.src, j.dst])
    finally:
        shutil.rmtree(local)
    assert rc == 1
    assert 'do not see the state folder %s/state as this machine does (on node node' % local \
        in err and "could not make the task's output file in it" in err, err
    assert not os.path.exists(j.dst) or os.listdir(j.dst) == []
    j.nothing_left(err)


@pytest.mark.parametrize('mode', ['hosts', 'slurm'])
def test_the_command_killed_then_resume(job, cluster, mode):
    """kill -9 of the command: --resume finishes the work (with --slurm it
    follows the array that ran on), nothing is left running anywhere."""
    j = job(60, 1.0)
    args = j.hosts(1) + [j.src, j.dst] if mode == 'hosts' else slurm_args(j)
    proc = j.start(args)
    running_on(j, 'node1')
    proc.kill()
    proc.communicate()
    again = j.start(args[:-2] + ['--resume'] + args[-2:])
    err = ended_well(j, again)
    if mode == 'slurm':
        assert 'following job' in err


@pytest.mark.parametrize('mode', ['hosts', 'slurm'])
def test_a_machine_without_the_shared_storage(job, cluster, mode):
    """An empty folder where node2 should mount the shared storage: a fault
    of that machine, named; its work runs on the others."""
    j = job(40)
    cluster.machines.hide_shared('node2')
    assert cluster.machines.shared_hidden('node2')
    args = j.hosts(1) + [j.src, j.dst] if mode == 'hosts' else slurm_args(j)
    proc = j.start(args)
    err = ended_well(j, proc)
    assert 'node2' not in j.ran_on()
    if mode == 'slurm':
        assert 'pallorix: node node2 does not see the state folder %s/state as this machine ' \
            'does' % j.top in err and '--sbatch-args --exclude=node2' in err, err
    else:
        assert 'node2' in err, err


@pytest.mark.parametrize('mode', ['hosts', 'slurm'])
def test_a_machine_that_sees_an_empty_source(job, cluster, mode):
    """SOURCE_DIR an empty folder on node2 alone (a mount that did not
    mount): the names its units count gone are here for the command, so
    they are that machine's fault; every file is converted elsewhere, and
    none is reported gone."""
    j = job(120)
    cluster.machines.hide('node2', j.src)
    args = j.hosts(1) + [j.src, j.dst] if mode == 'hosts' else slurm_args(j)
    try:
        err = ended_well(j, j.start(args))
    finally:
        cluster.machines.show_all()  # before the job's folders go
    assert j.ran_on().get('node2'), j.ran_on()
    assert "node2 found " in err and "names of the plan gone that are in '%s' here" % j.src \
        in err, err
    if mode == 'slurm':
        assert '--sbatch-args --exclude=node2' in err, err


@pytest.mark.parametrize('mode', ['hosts', 'slurm'])
def test_a_machine_that_cannot_find_the_module(job, cluster, mode):
    """The module's folder empty on node3: --hosts refuses the run naming
    the machine; --slurm leaves the node out and runs its units on the
    others, naming it."""
    j = job(40)
    cluster.machines.hide('node3', os.path.dirname(imp.find_module('pallorix')[1]))
    args = j.hosts(1) + [j.src, j.dst] if mode == 'hosts' else slurm_args(j)
    proc = j.start(args)
    if mode == 'hosts':
        out, err = proc.communicate()
        assert proc.returncode == 1
        assert 'pallorix: machine node3 cannot find the pallorix module' in err, err
        assert not os.path.exists(j.dst)
        j.nothing_left(err)
        return
    err = ended_well(j, proc)
    assert 'node3' not in j.ran_on(), err
    assert 'pallorix: node node3 cannot find the pallorix module (' in err and \
        'its units run on the other nodes; leave it out of later runs with --sbatch-args ' \
        '--exclude=node3' in err, err


def connect_seconds(cluster, node):
    """How long a TCP connection from the head to the node's sshd takes to
    open: one round trip."""
    code = ('import socket, time; t = time.time(); '
            'socket.create_connection(("%s", 22), 10).close(); print(time.time() - t)'
            % cluster.machines.node(node).address)
    return float(subprocess.check_output(cluster.command([sys.executable, '-c', code])))


@pytest.mark.parametrize('mode', ['hosts', 'slurm'])
def test_a_slow_link_to_one_machine(job, cluster, mode):
    """100 ms each way to node4: the run ends, the slow machine does its
    share, and none is taken out for slowness alone."""
    cluster.machines.slow('node4', 100)
    assert connect_seconds(cluster, 'node4') >= 0.19 > 0.05 > connect_seconds(cluster, 'node1')
    j = job(60, 0.5)
    args = j.hosts(1) + [j.src, j.dst] if mode == 'hosts' else slurm_args(j)
    err = ended_well(j, j.start(args))
    assert j.ran_on().get('node4', 0) >= 1, (j.ran_on(), err)
    assert 'node4' not in err and len(err.splitlines()) == 1, err
    # The slow link ends with nothing left of it.
    links = cluster.machines.slowed('node4')
    assert len(links) == 3
    cluster.machines.fast('node4')
    assert all(p.poll() is not None for p in links)
    assert not cluster.machines.has_link(cluster.machines.head, 'plxv-node4')
    assert not os.path.exists(os.path.join(cluster.machines.scratch, 'vde', 'node4'))
    assert connect_seconds(cluster, 'node4') < 0.05
