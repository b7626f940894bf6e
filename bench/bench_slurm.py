"""The command's Slurm path against -j on this machine: the same 3000
pictures as bench_command.py, through a one-node Slurm cluster of our own
(tests/slurm.py) that declares this machine's cores.

    bench_slurm.py [--rounds N]

Rows: `pallorix -j N` (GNU parallel), `pallorix --slurm -j N` (an array
capped at N running tasks) and `pallorix --slurm` (no cap: the scheduler
decides); flat folder, tree, and an empty folder for the fixed cost. The
difference is what the scheduler costs: submission, dispatch of each task,
an interpreter per task, and the command's polling (about once a second).

Run it through `make bench`. Everything it makes goes to out/bench/slurm/.
Figures only: nothing here passes or fails.
"""
import argparse
import multiprocessing
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'out', 'bench', 'slurm')
COMMAND = os.path.join(ROOT, 'command', 'pallorix')
sys.path.insert(0, os.path.join(ROOT, 'command'))
sys.path.insert(0, os.path.join(ROOT, 'tests'))
from pallorix_command import unitenv  # noqa: E402
import bench_command  # noqa: E402
import slurm  # noqa: E402


def timed(argv, env):
    start = time.time()
    with open(os.devnull, 'w') as nothing:
        proc = subprocess.Popen(argv, stdout=nothing, stderr=subprocess.PIPE, env=env)
        err = proc.communicate()[1]
    elapsed = time.time() - start
    if proc.returncode != 0:
        raise SystemExit('failed (%d): %s\n%s' % (proc.returncode, ' '.join(argv), err))
    return elapsed


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args(argv[1:])
    cores = multiprocessing.cpu_count()
    flat, tree = bench_command.source('photos3000'), bench_command.source('tree')
    empty = os.path.join(WORK, 'empty')
    if not os.path.isdir(empty):
        os.makedirs(empty)

    cluster, why = slurm.started_outside_pytest(cores)
    if cluster is None:
        print('bench_slurm: the Slurm cluster did not start: %s' % why)
        return 0
    try:
        env = dict(cluster.env(unitenv.unit_environment()),
                   XDG_CACHE_HOME=os.path.join(WORK, 'cache'))
        dst = os.path.join(WORK, 'dst')
        ways = [('pallorix -j %d' % cores, ['-j', str(cores)]),
                ('pallorix --slurm -j %d' % cores, ['--slurm', '-j', str(cores)]),
                ('pallorix --slurm', ['--slurm'])]
        rows = {}
        for shape, src, recursive in (('flat', flat, False), ('tree', tree, True),
                                      ('empty', empty, False)):
            for name, options in ways:
                times = []
                for _ in range(args.rounds + 1):
                    shutil.rmtree(dst, ignore_errors=True)
                    times.append(timed([sys.executable, COMMAND] + options +
                                       (['-r'] if recursive else []) + [src, dst], env))
                times = sorted(times[1:])
                rows[shape, name] = (times[0], times[len(times) // 2])
        shutil.rmtree(dst, ignore_errors=True)
    finally:
        cluster.stop()
    names = [name for name, _ in ways]
    print('\n%d pictures of %dx%d on %d cores, a one-node Slurm cluster of %d CPUs; wall '
          'time, best of %d (median):\n' % (bench_command.PICTURES['photos3000'], 320, 240,
                                            cores, cores, args.rounds))
    print('| | %s |' % ' | '.join(names))
    print('|---|%s' % ('---|' * len(names)))
    for shape in ('flat', 'tree', 'empty'):
        print('| %s | %s |' % (shape, ' | '.join('%.2f s (%.2f)' % rows[shape, n]
                                                 for n in names)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
