"""How long the command's units take against their aim, and how the end of
a run leaves slots idle: this checkout's command against the one of
another commit (--base, by default the branch's fork point from main),
side by side in turns.

    bench_units.py [--sets NAME ...] [--rounds N] [--jobs N] [--base COMMIT]
                   [--unit-seconds S]

The sets (made on first use under out/bench/units/images/):
  jpeg640      9000 JPEG photos of 640x480 (quality 95; hard links to 3000)
  jpeg3000     150 JPEG photos of 3000x2000
  png          9000 PNG photos of 320x240 (hard links to bench_command.py's
               photos3000)
  scans        12 blank pages of 12000x12000, PNG of 455 KB, 2.2 s each
  small        100,000 PNG of 8x8 (bench_command.py's 1e5; not by default)

Each run is the command's own code (`python -m` of its cli, with -j N),
with GNU parallel's job log read as the run reads it: a unit's length is
parallel's runtime of its job. Reported a set: the units, their lengths
(shortest, median, longest) against the aim, the share of units within a
factor of two of it, and the end of the run: from the first moment fewer
than N units run (once all have started) to the last unit's end, and the
idle slot-seconds in it. The base's command is its `command/` folder of
that commit (git archive), run with this checkout's build and .env.
PALLORIX_UNIT_SECONDS is --unit-seconds (default 3). `make bench-units`
runs it (BENCH_UNITS_ARGS passes options). Figures only.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_command import ROOT, SITE, generated, generator, linked, photos, small_folder

WORK = os.path.join(ROOT, 'out', 'bench', 'units')
IMAGES = os.path.join(WORK, 'images')

# Wraps the run's reading of parallel's job log: (unit, files, start,
# runtime) of every job, to the file LOG, then runs the command.
SHIM = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
log = open(sys.argv[2], 'w')
from pallorix_command import cli, run
lines = run.Run.lines
def logged(self, kind, got):
    if kind == 'log':
        for line in got:
            fields = line.rstrip('\n').split('\t')
            if len(fields) >= 9 and fields[0].isdigit():
                attempt = self.attempts.get(int(fields[0]))
                if attempt is not None:
                    log.write(json.dumps([attempt.unit.number, attempt.unit.files,
                                          float(fields[2]), float(fields[3])]) + '\n')
    return lines(self, kind, got)
run.Run.lines = logged
status = cli.main(sys.argv[3:])
log.close()
sys.exit(status)
'''


def blank_pages(folder):
    subprocess.check_call([sys.executable, '-c', '''
import sys, cv2, numpy as np
ok, data = cv2.imencode('.png', np.full((12000, 12000, 3), 255, np.uint8))
for k in range(12):
    data.tofile('%s/page%02d.png' % (sys.argv[1], k))
''', folder])


def sets():
    return {
        'jpeg640': lambda: generated_here('jpeg-9000-640x480', linked(generated_here(
            'jpeg-3000-640x480', generator('make_jpegs.py', 3000, 640, 480, 11)), 9000,
            'j%05d%s')),
        'jpeg3000': lambda: generated_here('jpeg-150-3000x2000',
                                           generator('make_jpegs.py', 150, 3000, 2000, 12)),
        'png': lambda: generated_here('png-9000-320x240', linked(photos(), 9000, 'p%05d%s')),
        'scans': lambda: generated_here('blank-12-12000x12000', blank_pages),
        'small': lambda: small_folder(100000),
    }


def generated_here(name, make):
    import bench_command
    previous = bench_command.IMAGES
    bench_command.IMAGES = IMAGES
    try:
        return generated(name, make)
    finally:
        bench_command.IMAGES = previous


def base_command(commit):
    folder = os.path.join(WORK, 'base-' + commit[:12])
    if not os.path.isdir(folder):
        scratch = folder + '.new'
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        archive = subprocess.Popen(['git', '-C', ROOT, 'archive', commit, 'command'],
                                   stdout=subprocess.PIPE)
        subprocess.check_call(['tar', '-x', '-C', scratch], stdin=archive.stdout)
        assert archive.wait() == 0
        os.rename(scratch, folder)
    return os.path.join(folder, 'command')


def one_run(command_dir, src, jobs, unit_seconds):
    """(wall seconds, [(unit, files, start, runtime)])."""
    scratch = tempfile.mkdtemp(prefix='bench-units-')
    try:
        log = os.path.join(scratch, 'log')
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, 'build'), SITE]),
                   XDG_CACHE_HOME=os.path.join(scratch, 'cache'),
                   PALLORIX_UNIT_SECONDS=str(unit_seconds))
        start = time.time()
        proc = subprocess.Popen([sys.executable, '-c', SHIM, command_dir, log, '-q', '-j',
                                 str(jobs), src, os.path.join(scratch, 'out')],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = proc.communicate()[1]
        wall = time.time() - start
        assert proc.returncode == 0, 'the command failed on %s: %s' % (src, err)
        with open(log) as f:
            return wall, [json.loads(line) for line in f]
    finally:
        shutil.rmtree(scratch)


def tail(jobs, slots):
    """(seconds, idle slot-seconds) of the run's end: from the last moment
    that all `slots` ran a unit to the last unit's end."""
    events = sorted([(start, 1) for _, _, start, _ in jobs] +
                    [(start + runtime, -1) for _, _, start, runtime in jobs])
    running, full_until, spans = 0, events[0][0], []
    for k, (when, step) in enumerate(events):
        running += step
        after = events[k + 1][0] if k + 1 < len(events) else when
        if running >= slots:
            full_until = after
        spans.append((when, after, running))
    end = events[-1][0]
    idle = sum((b - a) * (slots - n) for a, b, n in spans if a >= full_until and n < slots)
    return end - full_until, idle


def describe(jobs, aim, slots):
    lengths = sorted(runtime for _, _, _, runtime in jobs)
    within = sum(1 for x in lengths if aim / 2 <= x <= 2 * aim)
    end, idle = tail(jobs, slots)
    return '%d | %.2f / %.2f / %.2f s | %d of %d | %.2f s, %.1f slot-s idle' % (
        len(lengths), lengths[0], lengths[len(lengths) // 2], lengths[-1], within,
        len(lengths), end, idle)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--sets', nargs='+', default=['jpeg640', 'jpeg3000', 'png', 'scans'])
    parser.add_argument('--rounds', type=int, default=2)
    parser.add_argument('--jobs', type=int, default=3)
    parser.add_argument('--unit-seconds', type=float, default=3.0)
    parser.add_argument('--base', default=None)
    args = parser.parse_args(argv[1:])
    base = args.base or subprocess.check_output(
        ['git', '-C', ROOT, 'merge-base', 'HEAD', 'main']).strip()
    ways = [('base %s' % base[:7], base_command(base)),
            ('this checkout', os.path.join(ROOT, 'command'))]
    made = sets()
    print('Units against their aim of %.1f s, -j %d; %d rounds, each way once a round in '
          'turns; load average %.1f' % (args.unit_seconds, args.jobs, args.rounds,
                                        os.getloadavg()[0]))
    print('')
    print('| set | command | wall | units | unit length min / median / max | within 2x of '
          'the aim | the end: length, idle |')
    print('|---|---|---|---|---|---|---|')
    for name in args.sets:
        src = made[name]()
        results = dict((label, []) for label, _ in ways)
        for k in range(args.rounds):
            for label, command_dir in (ways if k % 2 == 0 else list(reversed(ways))):
                results[label].append(one_run(command_dir, src, args.jobs, args.unit_seconds))
        for label, _ in ways:
            for wall, jobs in results[label]:
                print('| %s | %s | %.2f s | %s |' % (name, label, wall,
                                                    describe(jobs, args.unit_seconds,
                                                             args.jobs)))
        sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
