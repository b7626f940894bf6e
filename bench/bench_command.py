"""The pallorix command on every core, against one import and against the
same units started by hand with xargs -P.

    bench_command.py [--rounds N] [--jobs N]

3000 pictures of 320x240, once as one flat folder and once as a tree of 15
folders of 200. For the tree, "one import" is one import per folder, one
after another. The xargs rows run the plan's own units through the same
unit runner, so the difference to the command is the engine's own cost:
GNU parallel, the plan, the job log and the relay of output.

Run it through `make bench`. Everything it makes goes to out/bench/command/.
Figures only: nothing here passes or fails.
"""
import argparse
import base64
import multiprocessing
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'out', 'bench', 'command')
COMMAND = os.path.join(ROOT, 'command', 'pallorix')
sys.path.insert(0, os.path.join(ROOT, 'command'))
from pallorix_command import engine, plan, prepare

PICTURES, WIDTH, HEIGHT, FOLDERS = 3000, 320, 240, 15


def make_sources():
    """(flat folder, tree top), made on first use."""
    flat = os.path.join(WORK, 'images', 'flat')
    tree = os.path.join(WORK, 'images', 'tree')
    if not os.path.isdir(flat) or len(os.listdir(flat)) != PICTURES:
        shutil.rmtree(flat, ignore_errors=True)
        subprocess.check_call([sys.executable, os.path.join(HERE, 'make_images.py'), flat,
                               str(PICTURES), str(WIDTH), str(HEIGHT), '7'])
    if not os.path.isdir(tree):
        # The top folder holds the first share, the others sit below it at
        # two depths, so that -r has a tree to walk.
        names = sorted(os.listdir(flat))
        share = PICTURES // FOLDERS
        scratch = tree + '.new'
        shutil.rmtree(scratch, ignore_errors=True)
        for k in range(FOLDERS):
            rel = '' if k == 0 else os.path.join('part%02d' % ((k - 1) // 7), 'sub%02d' % k)
            folder = os.path.join(scratch, rel)
            if not os.path.isdir(folder):
                os.makedirs(folder)
            for name in names[k * share:(k + 1) * share]:
                shutil.copy(os.path.join(flat, name), folder)
        os.rename(scratch, tree)
    return flat, tree


def source_folders(top):
    return [folder for folder, _, _ in os.walk(top)]


def clean(path):
    shutil.rmtree(path, ignore_errors=True)


def timed(argv, env=None, stdin=None):
    start = time.time()
    with open(os.devnull, 'w') as nothing:
        proc = subprocess.Popen(argv, stdout=nothing, stdin=subprocess.PIPE if stdin else None,
                                env=env)
        proc.communicate(stdin)
    elapsed = time.time() - start
    if proc.returncode != 0:
        raise SystemExit('failed (%d): %s' % (proc.returncode, ' '.join(argv)))
    return elapsed


def one_import(src, dst, recursive):
    start = time.time()
    for folder in (source_folders(src) if recursive else [src]):
        timed([sys.executable, '-c', 'import pallorix', folder,
               os.path.join(dst, os.path.relpath(folder, src))])
    return time.time() - start


def command(src, dst, recursive, jobs, env):
    args = [sys.executable, COMMAND, '-j', str(jobs)] + (['-r'] if recursive else [])
    return timed(args + [src, dst], env=env)


def by_hand(src, dst, recursive, jobs, env):
    """The command's own units, through xargs -P and the unit runner, with the
    target folders made first as the command makes them. The plan's time
    counts: the command pays it too."""
    start = time.time()
    units = list(plan.units(plan.walk(src, dst, recursive), jobs))
    for unit in units:
        prepare.make_targets(unit)
    lines = ''.join('%d:=%s\n' % (unit.number, base64.b64encode(plan.encoded(unit)))
                    for unit in units)
    timed(['xargs', '-P', str(jobs), '-n', '1', sys.executable, '-m', 'pallorix_command.unit'],
          env=env, stdin=lines)
    return time.time() - start


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--jobs', type=int, default=multiprocessing.cpu_count())
    args = parser.parse_args(argv[1:])
    if engine.find_parallel() is None:
        print('bench_command: GNU parallel is not installed; as root: %s' % engine.INSTALL)
        return 0
    flat, tree = make_sources()
    env = dict(engine.unit_environment(), XDG_CACHE_HOME=os.path.join(WORK, 'cache'))
    dst = os.path.join(WORK, 'dst')
    ways = [('one import', one_import),
            ('pallorix -j %d' % args.jobs, lambda s, d, r: command(s, d, r, args.jobs, env)),
            ('xargs -P %d, same units' % args.jobs,
             lambda s, d, r: by_hand(s, d, r, args.jobs, env))]
    empty = os.path.join(WORK, 'images', 'empty')
    if not os.path.isdir(empty):
        os.makedirs(empty)
    rows = {}
    # The empty folder gives each way's fixed cost: start-up and the end.
    for shape, src, recursive in (('flat', flat, False), ('tree', tree, True),
                                  ('empty', empty, False)):
        for name, way in ways:
            times = []
            # Rounds interleave with nothing else; the first warms the caches.
            for _ in range(args.rounds + 1):
                clean(dst)
                times.append(way(src, dst, recursive))
            times = sorted(times[1:])
            rows[shape, name] = (times[0], times[len(times) // 2])
    clean(dst)

    names = [name for name, _ in ways]
    print('\n%d pictures of %dx%d on %d cores, %d processes; wall time, best of %d '
          '(median):\n' % (PICTURES, WIDTH, HEIGHT, multiprocessing.cpu_count(), args.jobs,
                           args.rounds))
    print('| | %s | speed-up | command / xargs |' % ' | '.join(names))
    print('|---|%s---|---|' % ('---|' * len(names)))
    for shape in ('flat', 'tree'):
        best = [rows[shape, n][0] for n in names]
        median = [rows[shape, n][1] for n in names]
        cells = ['%.2f s (%.2f)' % pair for pair in zip(best, median)]
        print('| %s | %s | %.1f (%.1f) | %.3f (%.3f) |' % (
            shape, ' | '.join(cells), best[0] / best[1], median[0] / median[1],
            best[1] / best[2], median[1] / median[2]))
    print('\nfixed cost, an empty folder, best (median): %s' % ', '.join(
        '%s %.3f s (%.3f)' % ((n,) + rows['empty', n]) for n in names))
    rate = PICTURES / rows['flat', names[0]][0]
    print('\none import: %.0f pictures/s on one core; pallorix -j %d: %.0f pictures/s'
          % (rate, args.jobs, PICTURES / rows['flat', names[1]][0]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
