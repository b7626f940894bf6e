"""The command's plan of one large folder, step by step, in microseconds a
name: the listing, the sizes, the clash test, the shards, the packing, the
units' encoding and the plan file's writes, what a --resume adds to find the
files changed since their output, and the time from the start of the walk to
the first unit and to the whole plan, as the run pulls them.
`os.listdir` of the folder is the floor's own listing, for scale.

    bench_plan.py [--sizes N ...] [--rounds N] [--slots N]
                  [--tree FILES FOLDERS] [--command DIR]

The folders are bench_command.py's (PNG of 8x8, hard links to 16 files),
made on first use under out/bench/command/images/. Best and median of
--rounds, each step on its own. --tree adds the walk and the whole plan of
bench_records.py's tree of FILES files in FOLDERS folders (-r), and
--command DIR takes the command's code from DIR (another commit's
`command/`, for a before and after). `make bench-plan` runs it
(BENCH_PLAN_ARGS passes options). Figures only.
"""
import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

from bench_command import ROOT, small_folder

if '--command' in sys.argv:
    sys.path.insert(0, os.path.abspath(sys.argv[sys.argv.index('--command') + 1]))
else:
    sys.path.insert(0, os.path.join(ROOT, 'command'))
from pallorix_command import plan, prepare, state  # noqa: E402


def timed(step):
    start = time.time()
    result = step()
    return time.time() - start, result


def steps(src, slots, scratch):
    """[(step, seconds)] of one round on the folder `src`."""
    out = []

    def step(label, call):
        seconds, result = timed(call)
        out.append((label, seconds))
        return result

    step('os.listdir (the floor\'s listing)', lambda: os.listdir(src))
    names, _ = step('listing', lambda: plan.listing(src))
    if hasattr(plan, 'sampled'):
        sizes, works, every = step('sizes and headers (a sample)',
                                   lambda: plan.sampled(src, names))
        folder = plan.Folder(src, '/unused', names, sizes, every, works=works)
    else:
        sizes, every = step('sizes (a sample)', lambda: plan.sampled_sizes(src, names))
        folder = plan.Folder(src, '/unused', names, sizes, every)
    step('clash test', lambda: plan.clashes(names))
    count = min(folder.files, slots)
    step('shards (with the clash test)', lambda: plan.shards(names, sizes, count, every))
    units = step('cut and packed (with the shards)', lambda: list(plan.units([folder], slots)))
    data = step('encoding', lambda: [plan.encoded(unit) for unit in units])
    kept = state.State(os.path.join(scratch, 'state'))
    kept.start('bench\n')
    step('plan file writes', lambda: [kept.add_unit(d) for d in data])
    kept.close()
    # What a --resume adds for a proven unit: a stat of each file and of its
    # output, to find the files changed since (the outputs here are empty).
    target = os.path.join(scratch, 'outputs')
    os.mkdir(target)
    for name in names:
        open(os.path.join(target, plan.stem(name) + '.jpg'), 'w').close()
    item = plan.Item(src, target, '', names)
    step('resume: files changed since their output', lambda: prepare.changed_since_output(item))
    return out


def pulled(src, slots, scratch):
    """[(step, seconds)] of the plan as the run pulls it, from the walk on."""
    out = []
    kept = state.State(os.path.join(scratch, 'state'))
    kept.start('bench\n')
    start = time.time()
    walk = plan.walk(src, os.path.join(scratch, 'target'), False)
    cut = prepare.fresh(plan.units(walk, slots), kept)
    next(cut, None)
    out.append(('to the first unit', time.time() - start))
    for _ in cut:
        pass
    out.append(('to the whole plan', time.time() - start))
    kept.close()
    return out


def tree(src, slots, rounds):
    """Best and median seconds of the walk and whole plan of a tree (-r)."""
    seconds = []
    for _ in range(rounds + 1):
        start = time.time()
        for _ in plan.units(plan.walk(src, '/unused', True), slots):
            pass
        seconds.append(time.time() - start)
    seconds = sorted(seconds[1:])
    return seconds[0], seconds[len(seconds) // 2]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--sizes', nargs='+', type=float, default=[1e5, 3e5])
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--slots', type=int, default=multiprocessing.cpu_count())
    parser.add_argument('--tree', nargs=2, type=int, metavar=('FILES', 'FOLDERS'))
    parser.add_argument('--command', help='the command\'s code from this folder')
    args = parser.parse_args(argv[1:])
    print('The plan\'s code: %s' % os.path.dirname(os.path.dirname(plan.__file__)))
    if args.tree:
        from bench_records import make_source
        src = make_source(*args.tree)
        best, median = tree(src, args.slots, args.rounds)
        print('The walk and whole plan of %d files in %d folders (-r): %.3f s (median '
              '%.3f), %.1f us a folder' % (args.tree[0], args.tree[1], best, median,
                                           best * 1e6 / args.tree[1]))
    print('The plan of one folder, %d slots; us a name, best (median) of %d rounds; '
          'load average %.1f' % (args.slots, args.rounds, os.getloadavg()[0]))
    for size in args.sizes:
        count = int(size)
        src = small_folder(count)
        rounds = []
        for _ in range(args.rounds + 1):
            scratch = tempfile.mkdtemp(prefix='bench-plan-')
            try:
                rounds.append(steps(src, args.slots, scratch) +
                              pulled(src, args.slots, scratch))
            finally:
                shutil.rmtree(scratch)
        rounds = rounds[1:]   # the first warms the caches
        print('\n%d names\n' % count)
        print('| step | us a name | ms in all |')
        print('|---|---|---|')
        for k, (label, _) in enumerate(rounds[0]):
            seconds = sorted(r[k][1] for r in rounds)
            best, median = seconds[0], seconds[len(seconds) // 2]
            print('| %s | %.2f (%.2f) | %.1f (%.1f) |' % (label, best * 1e6 / count,
                                                       median * 1e6 / count, best * 1e3,
                                                       median * 1e3))
        sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
