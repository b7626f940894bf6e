"""The command's plan of one large folder, step by step, in microseconds a
name: the listing, the sizes, the clash test, the shards, the packing, the
units' encoding and the plan file's writes, what a --resume adds to find the
files changed since their output, and the time from the start of the walk to
the first unit and to the whole plan, as the run pulls them.
`os.listdir` of the folder is the floor's own listing, for scale.

    bench_plan.py [--sizes N ...] [--rounds N] [--slots N]

The folders are bench_command.py's (PNG of 8x8, hard links to 16 files),
made on first use under out/bench/command/images/. Best and median of
--rounds, each step on its own. `make bench-plan` runs it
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
    next(cut)
    out.append(('to the first unit', time.time() - start))
    for _ in cut:
        pass
    out.append(('to the whole plan', time.time() - start))
    kept.close()
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--sizes', nargs='+', type=float, default=[1e5, 3e5])
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--slots', type=int, default=multiprocessing.cpu_count())
    args = parser.parse_args(argv[1:])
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
