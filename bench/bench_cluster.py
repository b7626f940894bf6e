"""The command on a cluster of four machines (tests/cluster.py: network
namespaces of this machine, each with its own sshd and slurmd, the pictures
and the state on storage they all mount) against hand-cut slices of the
listing run by hand on the same machines.

    bench_cluster.py [--files N] [--rounds N]

Rows, each against its floor:
  --hosts, one machine of 2 slots   2 slices, `ssh node1 slice_runner.py` each, at once
  --hosts, four machines of 2 slots 8 slices, 2 a machine, all at once
  --slurm -j 8 on the four nodes    a plain `sbatch --array=0-7` script, one slice a task
and for Slurm the time from the submission to the first task's start.

Every machine shares this machine's cores, so the figures are the command's
own share on a cluster (its start-up checks, its units, its scheduling and
following), as a ratio to the slices: not a speed-up. Needs root, as the
cluster does. Everything it makes goes to the cluster's scratch folder and
out/bench/cluster/; figures only, nothing here passes or fails.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
COMMAND = os.path.join(ROOT, 'command', 'pallorix')
RUNNER = os.path.join(HERE, 'slice_runner.py')
sys.path.insert(0, os.path.join(ROOT, 'command'))
sys.path.insert(0, os.path.join(ROOT, 'tests'))
import bench_command  # noqa: E402
import cluster as cluster_fixtures  # noqa: E402
import pytest  # noqa: E402

# The first unit runner or slice to start writes the time, once.
FIRST = """\
import os, time
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if ('pallorix_command.unit' in words and '--check' not in words) or \\
        any(w.endswith('slice_runner.py') for w in words):
    try:
        fd = os.open(%r, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except OSError:
        pass
    else:
        os.write(fd, repr(time.time()))
        os.close(fd)
"""


class Failed(Exception):
    pass


def started_cluster():
    def fail(reason, pytrace=False):
        raise Failed(reason)
    pytest.fail = fail
    import tempfile
    c = cluster_fixtures.Cluster(tempfile.mkdtemp(prefix='pallorix-cluster-'))
    c.start()
    return c


def fill(src, count):
    """`count` photos of 320x240, the bench's own, linked or copied round."""
    base = bench_command.photos()
    names = sorted(os.listdir(base))
    os.makedirs(src)
    for k in range(count):
        original = os.path.join(base, names[k % len(names)])
        path = os.path.join(src, 'p%06d%s' % (k, os.path.splitext(original)[1]))
        try:
            os.link(original, path)
        except OSError:
            shutil.copyfile(original, path)


def cut_slices(src, folder, count):
    os.makedirs(folder)
    return bench_command.write_slices(os.listdir(src), folder, count)


class Bench(object):
    def __init__(self, c, files):
        self.c = c
        self.top = c.folder('bench')
        self.src = os.path.join(self.top, 'src')
        self.dst = os.path.join(self.top, 'dst')
        self.hook = os.path.join(self.top, 'hook')
        self.first = os.path.join(self.top, 'first')
        fill(self.src, files)
        self.files = files
        os.makedirs(self.hook)
        with open(os.path.join(self.hook, 'sitecustomize.py'), 'w') as f:
            f.write(FIRST % self.first)
        self.env = dict(c.env(), PYTHONPATH=os.pathsep.join(
            [self.hook, os.path.join(ROOT, 'build'), os.path.join(ROOT, '.env', 'site'),
             os.path.join(ROOT, 'command')]), XDG_CACHE_HOME=os.path.join(self.top, 'cache'))

    def fresh(self):
        for path in (self.dst, self.first, os.path.join(self.top, 'state'),
                     os.path.join(self.top, 'slices'), os.path.join(self.top, 'cache')):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.unlink(path)
        os.makedirs(self.dst)  # as the slices need it made first

    def first_start(self, since):
        with open(self.first) as f:
            return float(f.read()) - since

    def outputs(self):
        made = len(os.listdir(self.dst))
        if made != self.files:
            raise Failed('%d outputs of %d pictures' % (made, self.files))

    def run(self, argv):
        start = time.time()
        proc = subprocess.Popen(self.c.command(argv), env=self.env, stdout=open(os.devnull, 'w'),
                                stderr=subprocess.PIPE, cwd=self.top)
        err = proc.communicate()[1]
        if proc.returncode != 0:
            raise Failed('status %d: %s\n%s' % (proc.returncode, ' '.join(argv), err[-2000:]))
        return time.time() - start

    # ---- the ways ----

    def hosts(self, nodes):
        path = self.c.hosts_file(os.path.join(self.top, 'hosts'), 2, nodes)
        return self.run([sys.executable, COMMAND, '--hosts', path, '--ssh', self.c.sshd.ssh,
                         self.src, self.dst])

    def ssh_slices(self, nodes):
        paths = cut_slices(self.src, os.path.join(self.top, 'slices'), 2 * len(nodes))
        script = ' & '.join(
            '%s %s "PYTHONPATH=%s %s %s %s %s %s" >/dev/null' % (
                self.c.sshd.ssh, nodes[k // 2], self.env['PYTHONPATH'], sys.executable, RUNNER,
                self.src, self.dst, p)
            for k, p in enumerate(paths)) + ' & wait'
        return self.run(['sh', '-c', script])

    def slurm(self):
        start = time.time()
        took = self.run([sys.executable, COMMAND, '--slurm', '-j', '8', '--state',
                         os.path.join(self.top, 'state'), self.src, self.dst])
        return took, self.first_start(start)

    def sbatch_slices(self):
        paths = cut_slices(self.src, os.path.join(self.top, 'slices'), 8)
        script = os.path.join(self.top, 'slices', 'task.sh')
        with open(script, 'w') as f:
            f.write('#!/bin/sh\nexec %s %s %s %s %s/$(printf %%03d $SLURM_ARRAY_TASK_ID)\n' % (
                sys.executable, RUNNER, self.src, self.dst, os.path.dirname(paths[0])))
        os.chmod(script, 0o755)
        start = time.time()
        out = os.path.join(self.top, 'slices', 'out-%a')
        self.run(['sbatch', '--parsable', '--array=0-7', '--wait', '--output', out, script])
        return time.time() - start, self.first_start(start)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--files', type=int, default=30000)
    parser.add_argument('--rounds', type=int, default=2)
    args = parser.parse_args(argv[1:])
    try:
        c = started_cluster()
    except Failed as e:
        print('bench_cluster: the cluster did not start: %s' % e)
        return 0
    rows = []
    try:
        b = Bench(c, args.files)
        one, four = c.nodes[:1], c.nodes[:4]
        ways = [
            ('--hosts, 1 machine x 2', lambda: b.hosts(one), lambda: b.ssh_slices(one)),
            ('--hosts, 4 machines x 2', lambda: b.hosts(four), lambda: b.ssh_slices(four)),
            ('--slurm -j 8, 4 nodes', b.slurm, b.sbatch_slices),
        ]
        for label, ours, floor in ways:
            got = {'ours': [], 'floor': []}
            for _ in range(args.rounds):
                # In turns, so that the machine's load falls on both alike.
                for kind, way in (('ours', ours), ('floor', floor)):
                    b.fresh()
                    got[kind].append(way())
                    b.outputs()
            rows.append((label, got))
    except Failed as e:
        print('bench_cluster: %s' % e)
        return 1
    finally:
        c.stop()
    print('\n%d photos of 320x240 on a cluster of %d machines (2 CPUs each, sharing this '
          "machine's cores); wall time of each round:\n" % (args.files, len(c.nodes)))
    print('| way | pallorix | hand-cut slices | ratio (best) | first task after |')
    print('|---|---|---|---|---|')
    for label, got in rows:
        ours = [g[0] if isinstance(g, tuple) else g for g in got['ours']]
        floor = [g[0] if isinstance(g, tuple) else g for g in got['floor']]
        first = ''
        if isinstance(got['ours'][0], tuple):
            first = 'pallorix %s s; sbatch %s s' % (
                ', '.join('%.2f' % g[1] for g in got['ours']),
                ', '.join('%.2f' % g[1] for g in got['floor']))
        print('| %s | %s | %s | %.2f | %s |' % (
            label, ', '.join('%.1f s' % t for t in ours), ', '.join('%.1f s' % t for t in floor),
            min(ours) / min(floor), first))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
