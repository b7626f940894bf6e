"""The pallorix command on every core, side by side with the floor that a
user gets by hand, with one import, and with ImageMagick under GNU parallel.

    bench_command.py [--sizes SET ...] [--rounds N] [--big-rounds N]
                     [--import-rounds N] [--jobs N] [--outputs DIR]
                     [--pin-command]

The floor is hand-cut slices: the folder's listing cut into one slice per
process, in listing order, and `xargs -P N` over bench/slice_runner.py,
which makes os.listdir(SOURCE_DIR) answer its slice and imports the module.
The floor and one import run with one BLAS and one OpenCV thread per
process (OPENBLAS_NUM_THREADS=1, OPENCV_FOR_THREADS_NUM=1). The command
runs with neither set, as a user runs it, and decides its units' threads
itself (--pin-command sets both for it too). It runs through its command
line only, twice over: the checkout's bin/pallorix, and the script that
`pip install .` puts into out/bench/command/installed; both with -j N, and
with --state DIR where its --help offers it.

The sets (--sizes picks some, by name):
  0, 1e3, 1e4, 1e5, 3e5   PNG pictures of 8x8 (hard links to 16 files)
  photos3000              3000 PNG photos of 320x240
  photos30000             30,000 of them (hard links to the 3000)
  tree                    -r on 300 folders of 10 photos (hard links to the
                          3000), against the 3000 as one flat folder
  hd200, jpeg500          200 PNG of 1920x1080, 500 JPEG of 1024x768
                          (hard links to 20 and 100 files)
On photos3000, hd200 and jpeg500 ImageMagick's mogrify (quality 95, one
thread per process) runs under `parallel -j N -N SHARE`, one even share
of the files per process, too.

One import runs first on each set: its outputs are the reference. Every
later run of every way (the floor, the command) must give the same names
with the same bytes, else the bench stops there; mogrify's outputs are only
counted. The floor must also print one progress line per picture, so that
a runner whose slice did not take converts nothing twice unseen. Then one
untimed round warms the caches, and each round runs every way once, in an
order that turns with the round, each after a `sync` on the outputs of the
one before it removed. Sets of 30,000 pictures or more run
--big-rounds rounds. The untimed run of the installed command runs under
bench/own_peak.py, which gives the command process's own peak memory (not
its units'), and leaves the state folder whose size is reported.

BENCH_CV2_PATH, when set, is put first on PYTHONPATH for everything that
imports cv2 (floor, one import, the command in both forms), to measure
another build of OpenCV.

Run it through `make bench-command` (or `make bench`, which ends with it);
BENCH_COMMAND_ARGS passes options. Everything it makes goes to
out/bench/command/. Figures only, except for outputs that are missing or
differ from the single job's, which stop the bench with status 1.
"""
import argparse
import collections
import hashlib
import multiprocessing
import os
import shutil
import subprocess
import sys
import time
from distutils.spawn import find_executable

from own_peak import folder_size

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'out', 'bench', 'command')
IMAGES = os.path.join(WORK, 'images')
CACHE = os.path.join(WORK, 'cache')
SITE = os.path.join(ROOT, '.env', 'site')
INSTALLED = os.path.join(WORK, 'installed')
CHECKOUT_COMMAND = os.path.join(ROOT, 'bin', 'pallorix')
INSTALLED_COMMAND = os.path.join(INSTALLED, 'bin', 'pallorix')
# The goal: the command within 1.05 times the floor plus this, at any size.
ALLOWANCE = 0.10
THREAD_VARIABLES = ('OPENBLAS_NUM_THREADS', 'OPENCV_FOR_THREADS_NUM')
ONE_THREAD = dict.fromkeys(THREAD_VARIABLES, '1')

SMALL = collections.OrderedDict([('0', 0), ('1e3', 1000), ('1e4', 10000), ('1e5', 100000),
                                 ('3e5', 300000)])
PICTURES = dict(SMALL, photos3000=3000, photos30000=30000, tree=3000, hd200=200, jpeg500=500)
SETS = list(SMALL) + ['photos3000', 'photos30000', 'tree', 'hd200', 'jpeg500']
PEERS = ('photos3000', 'hd200', 'jpeg500')
BIG = 30000


class Mismatch(Exception):
    """A way's outputs are not the single job's."""


# ---- the pictures, made on first use; a folder is complete once renamed ----

def generated(name, make):
    path = os.path.join(IMAGES, name)
    if not os.path.isdir(path):
        scratch = path + '.new'
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        make(scratch)
        os.rename(scratch, path)
    return path


def generator(script, *args):
    # In a child, so that this process stays without numpy and cv2.
    return lambda folder: subprocess.check_call(
        [sys.executable, os.path.join(HERE, script), folder] + [str(a) for a in args])


def linked(base, count, pattern):
    """A folder of `count` hard links that cycle over the files of `base`."""
    def make(folder):
        files = sorted(os.listdir(base))
        for k in range(count):
            original = files[k % len(files)]
            os.link(os.path.join(base, original),
                    os.path.join(folder, pattern % (k, os.path.splitext(original)[1])))
    return make


def photos():
    return generated('photos-3000-320x240', generator('make_images.py', 3000, 320, 240, 7))


def small_folder(count):
    base = generated('distinct-16-8x8', generator('make_images.py', 16, 8, 8, 5))
    return generated('small-%d-8x8' % count, linked(base, count, 's%06d%s'))


def tree_folder():
    """An empty top folder; 20 folders below it, each with 14 below it again:
    300 folders of 10 photos, the 3000 of photos() in listing order."""
    base = photos()

    def make(top):
        files = sorted(os.listdir(base))
        folders = []
        for a in range(20):
            folders.append('g%02d' % a)
            folders.extend(os.path.join('g%02d' % a, 'f%02d' % b) for b in range(14))
        for k, rel in enumerate(folders):
            os.makedirs(os.path.join(top, rel))
            for name in files[k * 10:(k + 1) * 10]:
                os.link(os.path.join(base, name), os.path.join(top, rel, name))
    return generated('tree-300x10-320x240', make)


def source(set_name):
    if set_name in SMALL:
        return small_folder(SMALL[set_name])
    if set_name == 'photos3000':
        return photos()
    if set_name == 'photos30000':
        return generated('photos-30000-320x240', linked(photos(), 30000, 'p%05d%s'))
    if set_name == 'tree':
        return tree_folder()
    if set_name == 'hd200':
        base = generated('distinct-20-1920x1080', generator('make_images.py', 20, 1920, 1080, 11))
        return generated('hd-200-1920x1080', linked(base, 200, 'h%03d%s'))
    if set_name == 'jpeg500':
        base = generated('distinct-100-1024x768-jpg',
                         generator('make_jpegs.py', 100, 1024, 768, 13))
        return generated('jpeg-500-1024x768', linked(base, 500, 'j%03d%s'))
    raise ValueError(set_name)


def describe(set_name):
    if set_name in SMALL:
        return '%d PNG of 8x8 (hard links to 16 files)' % SMALL[set_name]
    return {
        'photos3000': '3000 PNG photos of 320x240',
        'photos30000': '30,000 PNG photos of 320x240 (hard links to 3000)',
        'tree': '-r on 300 folders of 10 PNG photos of 320x240, against the same 3000 flat',
        'hd200': '200 PNG of 1920x1080 (hard links to 20)',
        'jpeg500': '500 JPEG of 1024x768, quality 95 (hard links to 100)',
    }[set_name]


def count_files(top, recursive):
    if not os.path.isdir(top):
        return 0
    if not recursive:
        return len(os.listdir(top))
    return sum(len(files) for _, _, files in os.walk(top))


# ---- the environments ----

def python_path(*parts):
    extra = os.environ.get('BENCH_CV2_PATH')
    return os.pathsep.join(([extra] if extra else []) + [p for p in parts if p])


def environments(pin_command):
    """(env for the floor and one import, env for bin/pallorix, env for the
    installed command)."""
    base = dict(os.environ, XDG_CACHE_HOME=CACHE)
    for name in THREAD_VARIABLES:
        base.pop(name, None)
    ours = os.environ.get('PYTHONPATH', '').split(os.pathsep)
    module = dict(base, PYTHONPATH=python_path(*ours), **ONE_THREAD)
    command = dict(base, **ONE_THREAD) if pin_command else dict(base)
    checkout = dict(command)
    # The wrapper puts the build and .env/site on the path itself.
    checkout['PYTHONPATH'] = python_path()
    if not checkout['PYTHONPATH']:
        del checkout['PYTHONPATH']
    installed = dict(command, PYTHONPATH=python_path(INSTALLED, SITE))
    return module, checkout, installed


def which_cv2(env):
    return subprocess.check_output(
        [sys.executable, '-c', 'import cv2; print cv2.__file__, cv2.__version__'],
        env=env).strip()


def install():
    """`pip install . --no-deps` into INSTALLED, as the install test does,
    from a copy of the files that the package is made of (pip would copy the
    whole tree, out/ too)."""
    copy = os.path.join(WORK, 'install-source')
    for path in (copy, INSTALLED):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(copy)
    for name in ('setup.py', 'MANIFEST.in', 'requirements.txt', 'pallorix.1'):
        shutil.copy(os.path.join(ROOT, name), copy)
    for folder in ('module', 'support', 'command'):
        shutil.copytree(os.path.join(ROOT, folder), os.path.join(copy, folder),
                        ignore=shutil.ignore_patterns('*.pyc'))
    subprocess.check_call([sys.executable, '-m', 'pip', 'install', '--disable-pip-version-check',
                           '--no-deps', '--quiet', '--target', INSTALLED, copy])
    shutil.rmtree(copy)


def takes_state(script, env):
    """Whether the command's --help offers --state DIR."""
    out = subprocess.check_output([script, '--help'], env=env)
    return '--state' in out


def checkout_version():
    try:
        with open(os.devnull, 'w') as nothing:
            return subprocess.check_output(['git', '-C', ROOT, 'describe', '--always', '--dirty'],
                                           stderr=nothing).strip()
    except (OSError, subprocess.CalledProcessError):
        return 'not a git checkout'


# ---- the ways ----

def clean(path):
    if os.path.lexists(path):
        subprocess.check_call(['rm', '-rf', path])


def timed(argv, env, log, stdin=None, out=None):
    """Wall seconds of one child; its stdout to `out` (else nowhere), its
    stderr to `log`."""
    with open(os.devnull, 'r+') as nothing, open(log, 'w') as err, \
            open(out or os.devnull, 'w') as sink:
        start = time.time()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin is not None else nothing,
                                stdout=sink, stderr=err, env=env, close_fds=True)
        proc.communicate(stdin)
        elapsed = time.time() - start
    if proc.returncode != 0:
        with open(log) as f:
            sys.stderr.write(f.read()[-4000:])
        raise SystemExit('bench_command: failed (status %d): %s'
                         % (proc.returncode, ' '.join(argv)))
    return elapsed


class Way(object):
    """One way to convert a set: `run(src, dst, log)` returns wall seconds.
    `untimed` runs instead in the warm-up round: the installed command under
    own_peak.py, whose peak memory and state are measured then."""

    def __init__(self, label, run, src, kind, recursive=False, untimed=None):
        self.label, self.run, self.src, self.kind = label, run, src, kind
        self.recursive, self.untimed = recursive, untimed


def write_slices(names, folder, count):
    """The listing cut into `count` slice files of the runner (in listing
    order, NUL-terminated) in folder; their paths."""
    paths = []
    for k in range(count):
        path = os.path.join(folder, '%03d' % k)
        with open(path, 'wb') as f:
            f.write(''.join(name + '\0' for name in
                            names[k * len(names) // count:(k + 1) * len(names) // count]))
        paths.append(path)
    return paths


def floor(jobs, env):
    runner = os.path.join(HERE, 'slice_runner.py')
    slices = os.path.join(WORK, 'slices')

    def run(src, dst, log):
        start = time.time()
        names = os.listdir(src)
        count = max(1, min(jobs, len(names)))
        clean(slices)
        os.makedirs(slices)
        # The target first: slices that all find it missing would race to
        # make it, and the losers fail.
        if not os.path.isdir(dst):
            os.makedirs(dst)
        paths = write_slices(names, slices, count)
        out = log + '.out'
        timed(['xargs', '-r', '-d', '\\n', '-P', str(jobs), '-n', '1',
               sys.executable, runner, src, dst], env, log, stdin='\n'.join(paths) + '\n',
              out=out)
        elapsed = time.time() - start
        with open(out) as f:
            lines = sum(1 for _ in f)
        if lines != len(names):
            raise Mismatch('%d progress lines for %d pictures: a slice did not take'
                           % (lines, len(names)))
        return elapsed
    return run


def one_import(env):
    def run(src, dst, log):
        return timed([sys.executable, '-c', 'import pallorix', src, dst], env, log)
    return run


def state_folder(dst):
    return dst + '.state'


def command(script, options, env, recursive, state, report=None):
    def run(src, dst, log):
        argv = [script] + options + (['-r'] if recursive else [])
        # Whatever the command left under the cache (its default state)
        # belongs to this run alone.
        clean(os.path.join(CACHE, 'pallorix'))
        if state:
            clean(state_folder(dst))
            argv += ['--state', state_folder(dst)]
        if report is not None:
            clean(report)
            # The state is removed after a full success: its size is the
            # largest it reached while the command ran.
            watched = state_folder(dst) if state else os.path.join(CACHE, 'pallorix')
            argv = [sys.executable, os.path.join(HERE, 'own_peak.py'), report,
                    '--watch', watched] + argv
        return timed(argv + ['--', src, dst], env, log)
    return run


def mogrify(jobs):
    # One thread per process, as the floor: parallel gives the processes.
    env = dict(os.environ, MAGICK_THREAD_LIMIT='1')

    def run(src, dst, log):
        start = time.time()
        os.makedirs(dst)
        names = sorted(os.listdir(src))
        # One even share per process, as the floor's slices. -X (or -n with
        # it) fills the first command line before it has read the rest, and
        # that one process gets half of the files; -N keeps to the share.
        share = str(max(1, -(-len(names) // jobs)))
        files = ''.join(os.path.join(src, name) + '\n' for name in names)
        timed(['parallel', '--will-cite', '-j', str(jobs), '-N', share, 'mogrify',
               '-colorspace', 'Gray', '-quality', '95', '-format', 'jpg', '-path', dst],
              env, log, stdin=files)
        return time.time() - start
    return run


def peak_report(set_name):
    return os.path.join(WORK, 'peak-%s' % set_name)


def ways_of(set_name, args, envs, states):
    """The ways of a set; the first is one import, whose outputs are the
    reference (for the tree: of the same 3000 photos as one flat folder)."""
    module_env, checkout_env, installed_env = envs
    src = source(set_name)
    flat = photos() if set_name == 'tree' else src
    j = ['-j', str(args.jobs)]
    peak = peak_report(set_name)
    ways = [Way('one import' + (', flat' if set_name == 'tree' else ''), one_import(module_env),
                flat, 'import'),
            Way('hand-cut slices, xargs -P %d (floor)' % args.jobs,
                floor(args.jobs, module_env), flat, 'floor')]
    forms = (('bin/pallorix', CHECKOUT_COMMAND, checkout_env),
             ('installed pallorix', INSTALLED_COMMAND, installed_env))
    for name, script, env in forms:
        kept = states[script]
        if set_name == 'tree':
            ways.append(Way('%s -j %d, flat' % (name, args.jobs),
                            command(script, j, env, False, kept), flat, 'command'))
        untimed = (command(script, j, env, set_name == 'tree', kept, peak)
                   if script == INSTALLED_COMMAND else None)
        ways.append(Way('%s -j %d%s' % (name, args.jobs, ' -r, tree' if set_name == 'tree' else ''),
                        command(script, j, env, set_name == 'tree', kept), src,
                        'tree' if set_name == 'tree' else 'command', set_name == 'tree',
                        untimed))
    if set_name == '0':
        # The fixed cost of each form with no option: the checkout's
        # wrapper against the installed script.
        ways += [Way('%s, no option' % name, command(script, [], env, False, False), src, 'plain')
                 for name, script, env in forms]
    if set_name in PEERS and find_executable('mogrify'):
        ways.append(Way('mogrify under parallel -j %d, even shares' % args.jobs, mogrify(args.jobs), src,
                        'peer'))
    return ways


# ---- the check against the single job ----

def digests(top, recursive):
    """{name: md5 of the bytes} of the files of `top`; below it too when
    `recursive`, keyed by file name alone (the tree's names are unique)."""
    found = {}
    for folder, _, files in os.walk(top):
        for name in files:
            with open(os.path.join(folder, name), 'rb') as f:
                digest = hashlib.md5(f.read()).digest()
            if name in found:
                raise Mismatch('%s twice among the outputs' % name)
            found[name] = digest
        if not recursive:
            break
    return found


def check_outputs(dst, recursive, reference):
    mine = digests(dst, recursive)
    missing = sorted(set(reference) - set(mine))
    extra = sorted(set(mine) - set(reference))
    differ = sorted(n for n in set(mine) & set(reference) if mine[n] != reference[n])
    problems = ['%d %s (%s)' % (len(names), what, ', '.join(names[:3]))
                for what, names in (('missing', missing), ('not made by the single job', extra),
                                    ('with other bytes', differ)) if names]
    if problems:
        raise Mismatch('outputs: ' + '; '.join(problems))


# ---- running a set ----

def run_set(set_name, args, envs, states):
    ways = ways_of(set_name, args, envs, states)
    # A folder of our own in it: only that one is ever emptied.
    dst_top = os.path.join(args.outputs, 'bench-command-outputs')
    logs = os.path.join(WORK, 'logs')
    clean(dst_top)
    clean(logs)
    os.makedirs(logs)
    dsts = [os.path.join(dst_top, '%d' % k) for k in range(len(ways))]
    times = [[] for _ in ways]
    extra = {}
    n_rounds = args.big_rounds if PICTURES[set_name] >= BIG else args.rounds
    reference = None

    def run(k, untimed):
        way = ways[k]
        clean(dsts[k])
        # Each way starts on a file system at rest: the writes and removals
        # of the way before it (300,000 files at the top) would otherwise
        # still be going on, and rounds varied by half their time.
        subprocess.check_call(['sync'])
        elapsed = (way.untimed if untimed and way.untimed else way.run)(
            way.src, dsts[k], os.path.join(logs, '%s-%d.err' % (set_name, k)))
        want, got = count_files(way.src, way.recursive), count_files(dsts[k], way.recursive)
        if got != want:
            raise Mismatch('%d outputs of %d' % (got, want))
        if way.kind != 'peer':
            check_outputs(dsts[k], way.recursive, reference)
        if untimed and way.untimed:
            # The --state folder, or the default one under the cache: the
            # largest it was during the run, and what is left of it.
            left = folder_size(state_folder(dsts[k])) + folder_size(CACHE)
            extra['state'], extra['peak'] = left, None
            try:
                with open(peak_report(set_name)) as f:
                    lines = f.read().split()
                extra['peak'] = int(lines[0]) * 1024
                extra['state'] = max(left, int(lines[1]))
            except (IOError, ValueError, IndexError):
                pass
        if not untimed:
            times[k].append(elapsed)
        # The reference stays; other outputs go, not to crowd the page cache.
        if k:
            clean(dsts[k])

    try:
        k = 0
        times[0].append(ways[0].run(ways[0].src, dsts[0],
                                    os.path.join(logs, '%s-0.err' % set_name)))
        reference = digests(dsts[0], False)
        if len(reference) != count_files(ways[0].src, False):
            raise Mismatch('the single job made %d outputs of %d'
                           % (len(reference), count_files(ways[0].src, False)))
        import_rounds = min(args.import_rounds, n_rounds)
        for round_ in range(n_rounds + 1):
            shift = round_ % len(ways)
            for k in range(shift, len(ways)) + range(shift):
                if k == 0 and not 0 < round_ < import_rounds:
                    continue
                run(k, untimed=round_ == 0)
    except Mismatch as e:
        sys.stdout.flush()
        sys.stderr.write('bench_command: %s on %s: %s\nits outputs are kept in %s\n'
                         % (ways[k].label, set_name, e, dsts[k]))
        sys.exit(1)
    clean(dst_top)
    results = []
    for way, ts in zip(ways, times):
        ts = sorted(ts)
        results.append((way, ts[0], ts[len(ts) // 2], len(ts)))
    return results, extra


# ---- the figures ----

def rounds(n):
    return '%d round%s' % (n, 's' * (n != 1))


def seconds(value):
    if value is None:
        return ''
    return '%.2f s' % value if value >= 0.1 else '%.3f s' % value


def excess(cmd, floor_time):
    return cmd - 1.05 * floor_time


def best_of(results, kind, prefix=''):
    found = [best for way, best, _, _ in results if way.kind == kind
             and way.label.startswith(prefix)]
    return found[0] if found else None


def per_picture(value, baseline, pictures):
    if value is None or not pictures:
        return None
    return float(value - (baseline or 0)) / pictures


def print_set(set_name, results, extra, args, baseline_peak):
    pictures = PICTURES[set_name]
    n_rounds = args.big_rounds if pictures >= BIG else args.rounds
    print('\n### %s: %s; %d processes, best of %s (median)\n'
          % (set_name, describe(set_name), args.jobs, rounds(n_rounds)))
    print('| | best | median | / floor | - 1.05 x floor (allowance %.2f s) |' % ALLOWANCE)
    print('|---|---|---|---|---|')
    floor_best, floor_median = results[1][1], results[1][2]
    for way, best, median, n in results:
        label = way.label + (' (%s)' % rounds(n) if n != n_rounds else '')
        ratio = '%.2f (%.2f)' % (best / floor_best, median / floor_median) if floor_best else '-'
        over = ''
        if way.kind in ('command', 'tree'):
            e_best, e_median = excess(best, floor_best), excess(median, floor_median)
            over = '%+.3f s (%+.3f): %s' % (e_best, e_median,
                                           'within' if e_best <= ALLOWANCE else 'over')
        print('| %s | %s | %s | %s | %s |' % (label, seconds(best), seconds(median), ratio, over))
    if set_name == 'tree':
        for prefix in ('bin/', 'installed'):
            flat, tree = best_of(results, 'command', prefix), best_of(results, 'tree', prefix)
            print('\n%s: -r tree / the same files flat %.2f (goal: at most 1.10)'
                  % (prefix.rstrip('/') + ('/pallorix' if prefix == 'bin/' else ' pallorix'),
                     tree / flat))
    command_best = min(b for way, b, _, _ in results if way.kind in ('command', 'tree'))
    if set_name != '0' and results[0][1]:
        goal = (' (goal: at least 0.8 x %d = %.1f)' % (args.jobs, 0.8 * args.jobs)
                if set_name == 'photos30000' else '')
        print('\nspeed-up over one import: the command %.1f, the floor %.1f%s'
              % (results[0][1] / command_best, results[0][1] / floor_best, goal))
    if set_name == '0':
        plain = [best_of(results, 'plain', p) for p in ('bin/', 'installed')]
        print('\nno option, the fixed cost: bin/pallorix %.3f s, installed %.3f s, one import '
              '%.3f s; the wrapper\'s toll %+.3f s' % (plain[0], plain[1], results[0][1],
                                                     plain[0] - plain[1]))
    peer = best_of(results, 'peer')
    if peer:
        print('\ncommand / mogrify: %.2f (best; the command must beat it), floor / mogrify: %.2f'
              % (command_best / peer, floor_best / peer))
    if 'state' in extra:
        peak = extra.get('peak')
        text = ('the command process\'s own peak memory %.1f MiB' % (peak / 1048576.0)
                if peak is not None else 'no peak memory report (did the command exec or _exit?)')
        if peak is not None and baseline_peak is not None and pictures:
            text += ', %.0f B per picture above the empty folder\'s' % per_picture(
                peak, baseline_peak, pictures)
        text += '; its state at its largest %d B' % extra['state']
        if pictures:
            text += ', %.1f B per picture' % per_picture(extra['state'], 0, pictures)
        print('\n' + text)
    sys.stdout.flush()


def print_summary(all_results, args, baseline_peak):
    """The issue's table: one row a set."""
    print('\n### All sets: best of %s (%s for %d pictures or more; one import: %s)\n'
          % (rounds(args.rounds), rounds(args.big_rounds), BIG, rounds(args.import_rounds)))
    print('| set | one import | floor | bin/pallorix -j %d | installed -j %d | bin / floor '
          '| installed / floor | worst - 1.05 x floor | mogrify | peak B/picture '
          '| state B/picture |' % (args.jobs, args.jobs))
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for set_name, results, extra in all_results:
        kind = 'tree' if set_name == 'tree' else 'command'
        imp, floor_time = results[0][1], results[1][1]
        cmd_bin, cmd_inst = best_of(results, kind, 'bin/'), best_of(results, kind, 'installed')
        cells = [seconds(imp), seconds(floor_time), seconds(cmd_bin), seconds(cmd_inst)]
        cells += ['%.2f' % (c / floor_time) if floor_time else '-' for c in (cmd_bin, cmd_inst)]
        cells.append('%+.3f s' % excess(max(cmd_bin, cmd_inst), floor_time))
        cells.append(seconds(best_of(results, 'peer')))
        pictures = PICTURES[set_name]
        peak = per_picture(extra.get('peak'), baseline_peak, pictures) \
            if baseline_peak is not None and set_name != '0' else None
        state = per_picture(extra.get('state'), 0, pictures)
        cells += ['' if peak is None else '%.0f' % peak, '' if state is None else '%.1f' % state]
        print('| %s | %s |' % (set_name, ' | '.join(cells)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--sizes', nargs='+', choices=SETS, default=SETS, metavar='SET',
                        help='of: %s (default: all)' % ' '.join(SETS))
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--big-rounds', type=int, default=2,
                        help='rounds for sets of %d pictures or more' % BIG)
    parser.add_argument('--import-rounds', type=int, default=1)
    parser.add_argument('--jobs', type=int, default=multiprocessing.cpu_count())
    parser.add_argument('--outputs', metavar='DIR', default=WORK,
                        help='the outputs and the state go into a folder made in DIR, to '
                             'measure another file system (default: %(default)s)')
    parser.add_argument('--pin-command', action='store_true',
                        help='run the command with one BLAS and one OpenCV thread too')
    args = parser.parse_args(argv[1:])
    args.outputs = os.path.abspath(args.outputs)
    if min(args.rounds, args.big_rounds, args.import_rounds, args.jobs) < 1:
        parser.error('--rounds, --big-rounds, --import-rounds and --jobs need at least 1')
    for program in ('parallel', 'xargs'):
        if find_executable(program) is None:
            print('bench_command: %s is not installed; skipped' % program)
            return 0
    started = time.time()
    # As a user runs them: modules compiled once, output buffered as the
    # interpreter buffers it (a session's shell may set both otherwise).
    for name in ('PYTHONDONTWRITEBYTECODE', 'PYTHONUNBUFFERED'):
        if os.environ.pop(name, None) is not None:
            print('bench_command: %s unset for every run' % name)
    envs = environments(args.pin_command)
    install()
    states = dict((script, takes_state(script, env))
                  for script, env in ((CHECKOUT_COMMAND, envs[1]), (INSTALLED_COMMAND, envs[2])))
    print('\nThe pallorix command against hand-cut slices, %d processes on %d cores; '
          'the checkout at %s.' % (args.jobs, multiprocessing.cpu_count(), checkout_version()))
    print('floor and one import: %s; the command: %s' % (
        ' '.join('%s=1' % name for name in THREAD_VARIABLES),
        'the same' if args.pin_command else 'neither set'))
    print('cv2 of the floor: %s; of the installed command: %s' % (which_cv2(envs[0]),
                                                                 which_cv2(envs[2])))
    print('the command\'s state: %s' % ('in --state DIR' if all(states.values())
                                        else 'under XDG_CACHE_HOME (no --state)'))
    if not find_executable('mogrify'):
        print('mogrify (Debian\'s imagemagick) is not installed: its rows are left out')
    print('outputs and state under %s' % args.outputs)
    print('load average at the start: %.1f %.1f %.1f' % os.getloadavg())
    sys.stdout.flush()
    all_results = []
    baseline_peak = None
    for set_name in [s for s in SETS if s in args.sizes]:
        results, extra = run_set(set_name, args, envs, states)
        if set_name == '0':
            baseline_peak = extra.get('peak')
        print_set(set_name, results, extra, args, baseline_peak)
        all_results.append((set_name, results, extra))
    print_summary(all_results, args, baseline_peak)
    print('\nload average at the end: %.1f %.1f %.1f; bench_command: %.0f s in all'
          % (os.getloadavg() + (time.time() - started,)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
