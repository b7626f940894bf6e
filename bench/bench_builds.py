"""The two builds of cv2 side by side on one core: the wheel
(opencv-python-headless 4.1.2.30) and the source build against Debian's
libjpeg-turbo, libpng and zlib (OpenCV 4.3.0 with tools/opencv-patches/),
each under the module and under a bare loop of the same cv2 and numpy calls;
the source build's module once more with glibc's heap kept between files
(GLIBC_TUNABLES, "malloc"); and the peers a user would pick instead, each
with one thread: the C program at the codecs' limit (bench/jpeg_limit.c,
TurboJPEG and libpng, the job's bytes), Pillow and Pillow-SIMD (a Python
loop, bench/peer_loop.py), ImageMagick's mogrify, GraphicsMagick's gm
mogrify and libvips' vips command (one process per file).

    bench_builds.py [--rounds N] [--cpu K] [--jobs N] [--sets NAME,...]
                    [--cores one,all] [--before FOLDER] [--variants NAME,...]

Six sets, made once by the wheel so that both builds read the same bytes:
3000 PNG 320x240, 200 PNG 1920x1080, 500 JPEG 1024x768 (quality 92), 5000
JPEG 1024x768, 100,000 PNG 8x8, and 300 folders of 10 JPEG 1024x768 (the
tree, for -r: on one core the module's rows are the pallorix command with
-j 1 -r, its whole run with nothing subtracted, and the peers get its 3000
files; the bare loops and "malloc" sit it out, since the command keeps the
heap itself). A peer's files go to it in runs of 10,000, which the
kernel's limit on a command line takes; vips, one process per file, is left
out of sets of more than 10,000 files (100,000 processes a round). Every
run is pinned to one CPU with taskset, with one BLAS, OpenMP, ImageMagick
and vips thread, and writes into an empty target folder. Wall time per file
with the empty-folder run subtracted (peers: nothing subtracted). Then
whose bytes are the wheel's module's, and last the same sets on every core:
the pallorix command with -j N under each build against every peer under
GNU parallel with -j N and even shares (-N), one thread each (wall time of
the whole set). --cores picks the per-core part, the all-core part or both;
--before names a folder with a cv2 package built from the same source
without tools/opencv-patches/, measured on one core as "module before";
--variants keeps the named contenders of the per-core part alone, for turns.

Run it through `make bench`, which sets up both builds (.env/cv2/wheel and
.env/cv2/source) and the peers (tools/setup-bench-peers). Everything it
makes goes to out/bench/builds/. Figures only: nothing here passes or fails.
"""
import argparse
import multiprocessing
import os
import shutil
import subprocess
import sys
import time
from distutils.spawn import find_executable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                'command'))
from pallorix_command import unitenv  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'out', 'bench', 'builds')
COMMAND = os.path.join(ROOT, 'command', 'pallorix')
BUILDS = ('wheel', 'source')

# name: (count, width, height, format, seed)
SETS = [
    ('png320', (3000, 320, 240, 'png', 11)),
    ('png1080', (200, 1920, 1080, 'png', 12)),
    ('jpg768', (500, 1024, 768, 'jpg', 13)),
    ('jpg5000', (5000, 1024, 768, 'jpg', 14)),
    ('png8', (100000, 8, 8, 'png', 15)),
    ('tree300', (3000, 1024, 768, 'jpg', 16)),
]
# sets laid out as folders of a tree: name -> folders (its files spread evenly)
TREES = {'tree300': 300}
# files a peer gets on one command line; the kernel takes about 2 MB of them
PEER_RUN = 10000
# GNU parallel's own line limit is about 130 KB: a share no longer than that
PARALLEL_SHARE = 1000


# build -> the folder of its cv2 package; --before adds 'before'
BUILD_FOLDERS = dict((b, os.path.join(ROOT, '.env', 'cv2', b)) for b in BUILDS)


def environment(build):
    """The bench's own PYTHONPATH (the module's build, .env/site) with one
    build of cv2 in front."""
    folder = BUILD_FOLDERS[build]
    if not os.path.isfile(os.path.join(folder, 'cv2', 'cv2.so')):
        sys.exit('no %s build of cv2 in %s: run make bench (tools/build-cv2 %s)'
                 % (build, folder, build))
    return dict(os.environ, OPENBLAS_NUM_THREADS='1', MAGICK_THREAD_LIMIT='1',
                OMP_NUM_THREADS='1', VIPS_CONCURRENCY='1',
                PYTHONPATH=folder + os.pathsep + os.environ.get('PYTHONPATH', ''))


def variant_environment(variant):
    """The environment of one contender: its cv2 build, or its PIL."""
    if variant in ('Pillow', 'Pillow-SIMD'):
        env = environment('wheel')
        env['PYTHONPATH'] = os.path.join(PEERS, variant.lower()) + os.pathsep + env['PYTHONPATH']
        return env
    env = environment(next((b for b in ('source', 'before') if b in variant), 'wheel'))
    if 'malloc' in variant:
        env['GLIBC_TUNABLES'] = TUNED_MALLOC
    return env


def source(name):
    """The set's folder, made on first use by the wheel."""
    if name == 'empty':
        path = os.path.join(WORK, 'images', 'empty')
        if not os.path.isdir(path):
            os.makedirs(path)
        return path
    count, width, height, kind, seed = dict(SETS)[name]
    path = os.path.join(WORK, 'images', '%s-%dx%dx%d-%d' % (kind, count, width, height, seed))
    if name in TREES:
        path += '-tree%d' % TREES[name]
    if not os.path.isdir(path) or len(set_files(name, path)) != count:
        shutil.rmtree(path, ignore_errors=True)
        print('making %d %s pictures of %dx%d in %s' % (count, kind, width, height, path))
        sys.stdout.flush()
        subprocess.check_call([sys.executable, os.path.join(HERE, 'make_images.py'), path,
                               str(count), str(width), str(height), str(seed), '3', kind],
                              env=environment('wheel'))
        if name in TREES:
            # one flat set moved into folders keeps every file's name unique,
            # so that a peer writes the whole tree into one folder
            names = sorted(os.listdir(path))
            folders = TREES[name]
            for k, n in enumerate(names):
                sub = os.path.join(path, 'd%03d' % (k * folders // len(names)))
                if not os.path.isdir(sub):
                    os.makedirs(sub)
                os.rename(os.path.join(path, n), os.path.join(sub, n))
    return path


def set_files(name, path):
    """The set's files, sorted: those of its folder, or of its tree's."""
    if not os.path.isdir(path):
        return []
    if name not in TREES:
        return [os.path.join(path, n) for n in sorted(os.listdir(path))]
    files = []
    for sub in sorted(os.listdir(path)):
        folder = os.path.join(path, sub)
        files += [os.path.join(folder, n) for n in sorted(os.listdir(folder))]
    return files


def skipped(variant, name):
    """Whether a contender sits this set out."""
    if name in TREES and (variant.startswith('bare') or 'malloc' in variant):
        return True
    return variant == 'vips' and dict(SETS)[name][0] > PEER_RUN


LIMIT = os.path.join(WORK, 'jpeg_limit')
PEERS = os.path.join(ROOT, '.env', 'bench')
# glibc's heap kept between files, as the command keeps it for its units
TUNED_MALLOC = unitenv.KEPT_HEAP


def build_limit():
    """The C program at the codecs' limit, built against Debian's
    libturbojpeg and libpng (tools/setup-bench-peers installs them)."""
    source_file = os.path.join(HERE, 'jpeg_limit.c')
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    if subprocess.call(['cc', '-O2', '-o', LIMIT, source_file, '-lturbojpeg', '-lpng']) != 0:
        return 'the C limit did not build (make bench installs libturbojpeg0-dev, libpng-dev)'
    return None


def peer_command(variant, files, dst, root):
    """A peer's argv on FILES (of the set's folder root), one thread, into dst."""
    if variant == 'C limit':
        return [LIMIT, dst] + files
    if variant in ('Pillow', 'Pillow-SIMD'):
        return [sys.executable, os.path.join(HERE, 'peer_loop.py'), dst] + files
    if variant == 'mogrify':
        return ['mogrify', '-path', dst, '-colorspace', 'Gray', '-quality', '95',
                '-format', 'jpg'] + files
    if variant == 'gm mogrify':
        # gm puts an input's own path under -output-directory: the paths
        # from the set's folder (a tree's folders are made below dst).
        return ['sh', '-c', 'd=$1; r=$2; shift 2; cd "$r" || exit 1; for f; do '
                'set -- "$@" "${f#"$r"/}"; shift; done; exec gm mogrify -limit threads 1 '
                '-create-directories -output-directory "$d" '
                '-colorspace Gray -quality 95 -format jpg "$@"', 'gm', dst, root] + files
    if variant == 'vips':
        # one vips process per file, as a shell loop would run it
        return ['sh', '-c', 'd=$1; shift; for f; do b=${f##*/}; '
                'vips colourspace "$f" "$d/${b%.*}.jpg[Q=95]" b-w || exit 1; done', 'vips', dst] + files
    return None


PEER_VARIANTS = ['C limit', 'Pillow', 'Pillow-SIMD', 'mogrify', 'gm mogrify', 'vips']


def available_peers():
    found, notes = [], []
    note = build_limit()
    if note:
        notes.append(note)
    else:
        found.append('C limit')
    for variant, folder in (('Pillow', 'pillow'), ('Pillow-SIMD', 'pillow-simd')):
        if os.path.isdir(os.path.join(PEERS, folder, 'PIL')):
            found.append(variant)
        else:
            notes.append('%s is not in %s: skipped (tools/setup-bench-peers)' % (variant, PEERS))
    for variant, program in (('mogrify', 'mogrify'), ('gm mogrify', 'gm'), ('vips', 'vips')):
        if find_executable(program):
            found.append(variant)
        else:
            notes.append('%s is not installed: skipped (tools/setup-bench-peers)' % program)
    return found, notes


def argv_of(variant, name, src, dst):
    """The argvs of one run, in turn: a peer's files go in runs of
    PEER_RUN."""
    if variant in PEER_VARIANTS:
        files = set_files(name, src) if name != 'empty' else []
        return [peer_command(variant, files[k:k + PEER_RUN], dst, src)
                for k in range(0, len(files), PEER_RUN)]
    kind = variant.split()[0]
    if kind == 'module' and name in TREES:
        return [[sys.executable, COMMAND, '-j', '1', '-r', src, dst]]
    if kind == 'module':
        return [[sys.executable, '-c', 'import pallorix', src, dst]]
    return [[sys.executable, os.path.join(HERE, 'bare_loop.py'), src, dst]]


def run(variant, name, cpu):
    """One pinned run into an empty target folder; returns wall seconds."""
    src = source(name)
    # a folder per CPU: runs on other CPUs can go on beside this one
    dst = os.path.join(WORK, 'dst-cpu%d' % cpu, variant.replace(' ', '-'), name)
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    env = variant_environment(variant)
    with open(os.devnull, 'w') as sink:
        start = time.time()
        for argv in argv_of(variant, name, src, dst):
            argv = ['taskset', '-c', str(cpu)] + argv
            status = subprocess.call(argv, stdout=sink, env=env)
            if status != 0:
                sys.exit('failed (status %d): %s' % (status, ' '.join(argv[:8])))
        wall = time.time() - start
    return wall


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def outputs(folder):
    """{file name: path} of the outputs below folder: a tree's names are
    unique, so the command's tree and a peer's flat folder line up."""
    found = {}
    for top, _, names in os.walk(folder):
        for n in names:
            found[n] = os.path.join(top, n)
    return found


def same_outputs(name, variant='module-wheel', other='module-source', where='dst'):
    """(files whose bytes differ or are missing, files) between two
    contenders' outputs."""
    mine, theirs = [outputs(os.path.join(WORK, where, v.replace(' ', '-').replace(',', ''), name))
                    for v in (variant, other)]
    differ = 0
    for n, path in mine.items():
        if n not in theirs:
            differ += 1
            continue
        with open(path, 'rb') as f, open(theirs[n], 'rb') as g:
            differ += f.read() != g.read()
    return differ, len(mine)


def warm(name):
    """Reads the set once, so that no run pays for the first read."""
    for path in set_files(name, source(name)):
        with open(path, 'rb') as f:
            while f.read(1 << 20):
                pass


def all_cores_argv(variant, name, src, dst, jobs):
    """(argv, the file list for its stdin or None)."""
    peer = variant.split(',')[0]
    if peer in PEER_VARIANTS:
        paths = set_files(name, src)
        files = ''.join(p + '\n' for p in paths)
        # One even share per process: -X fills each line up to parallel's
        # limit and leaves the last slots a few files; -N keeps to the share
        # (shares of at most PARALLEL_SHARE files, as many as it takes).
        share = str(max(1, min(PARALLEL_SHARE, -(-len(paths) // jobs))))
        # -q: the shell that parallel runs gets the peer's words as they are.
        return (['parallel', '--will-cite', '-q', '-j', str(jobs), '-N', share]
                + peer_command(peer, [], dst, src)), files
    tree = ['-r'] if name in TREES else []
    return [sys.executable, COMMAND, '-j', str(jobs)] + tree + [src, dst], None


def all_cores(names, rounds, jobs, peers):
    variants = ['pallorix -j %d, wheel' % jobs, 'pallorix -j %d, source' % jobs]
    if find_executable('parallel'):
        variants += ['%s, parallel -j %d -N' % (p, jobs) for p in peers]
    walls = dict(((v, n), []) for v in variants for n in names)
    for r in range(rounds):
        order = variants[r % len(variants):] + variants[:r % len(variants)]
        for name in names:
            warm(name)
            for variant in order:
                if skipped(variant.split(',')[0], name):
                    continue
                dst = os.path.join(WORK, 'dst-all', variant.replace(' ', '-').replace(',', ''),
                                   name)
                shutil.rmtree(dst, ignore_errors=True)
                os.makedirs(dst)
                env = variant_environment(variant.split(',')[0] if variant.split(',')[0]
                                          in PEER_VARIANTS else variant)
                env['XDG_CACHE_HOME'] = os.path.join(WORK, 'cache')
                argv, files = all_cores_argv(variant, name, source(name), dst, jobs)
                with open(os.devnull, 'w') as sink:
                    start = time.time()
                    proc = subprocess.Popen(argv, stdout=sink, env=env,
                                            stdin=subprocess.PIPE if files else None)
                    proc.communicate(files)
                    status = proc.returncode
                    walls[variant, name].append(time.time() - start)
                if status != 0:
                    sys.exit('failed (status %d): %s' % (status, variant))
    print('')
    print('On every core, wall time of the whole set, s: best of %d rounds (median)' % rounds)
    print('%-34s' % '' + ''.join('%24s' % n for n in names))
    def cell(variant, n, text):
        return '%24s' % (text(variant, n) if walls[variant, n] else '-')

    for variant in variants:
        print('%-34s' % variant + ''.join(
            cell(variant, n, lambda v, n: '%.2f (%.2f)' % (min(walls[v, n]), median(walls[v, n])))
            for n in names))
    pairs = [('source rate / wheel', variants[0], variants[1])]
    pairs += [('%s / pallorix source' % v.split(',')[0], v, variants[1]) for v in variants[2:]]
    for label, over, under in pairs:
        print('%-34s' % label + ''.join(
            cell(over, n, lambda v, n: '%.3f' % (min(walls[v, n]) / min(walls[under, n])))
            for n in names))
    # Sets that no per-core run wrote are compared here, on the last round's outputs.
    for name in names:
        if name not in TREES:
            continue
        for variant in variants[1:]:
            if not walls[variant, name]:
                continue
            differ, total = same_outputs(name, variants[0], variant, 'dst-all')
            print('outputs of %s against %s, %s: %s' % (
                variant, variants[0], name, 'byte-identical (%d files)' % total if not differ
                else '%d of %d files differ' % (differ, total)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--cpu', type=int, default=multiprocessing.cpu_count() - 1)
    parser.add_argument('--jobs', type=int, default=multiprocessing.cpu_count())
    parser.add_argument('--sets', default=','.join(name for name, _ in SETS),
                        help='the sets to run, by name (default: all: %(default)s)')
    parser.add_argument('--cores', default='one,all',
                        help='one (per core), all (on every core) or both (default)')
    parser.add_argument('--before', metavar='FOLDER',
                        help='a folder with a cv2 package built without the patches')
    parser.add_argument('--variants', help='the per-core contenders to run (default: all)')
    args = parser.parse_args()
    parts = args.cores.split(',')
    if not parts or set(parts) - set(['one', 'all']):
        parser.error('--cores takes one, all or one,all')
    chosen = args.sets.split(',')
    unknown = [n for n in chosen if n not in dict(SETS)]
    if unknown:
        parser.error('no set %s (the sets: %s)' % (', '.join(unknown),
                                                   ', '.join(n for n, _ in SETS)))
    variants = ['module wheel', 'module source', 'module source malloc', 'bare wheel', 'bare source']
    if args.before:
        BUILD_FOLDERS['before'] = os.path.abspath(args.before)
        variants.append('module before')
    peers, notes = available_peers()
    variants += peers
    if args.variants:
        kept = args.variants.split(',')
        if set(kept) - set(variants):
            parser.error('no contender %s (the contenders: %s)' % (
                ', '.join(sorted(set(kept) - set(variants))), ', '.join(variants)))
        variants = [v for v in variants if v in kept]
    every = [name for name, _ in SETS if name in chosen]
    for name in every:
        source(name)
    if 'one' in parts:
        one_core(every, variants, peers, args)
    for note in notes:
        print(note)
    if 'all' in parts:
        all_cores(every, args.rounds, args.jobs, peers)


def one_core(names, variants, peers, args):
    walls = dict(((v, n), []) for v in variants for n in names + ['empty'])
    for r in range(args.rounds):
        # Each round starts with another variant, so that none always runs
        # first (or last) after a given other.
        order = variants[r % len(variants):] + variants[:r % len(variants)]
        for name in names + ['empty']:
            warm(name)
            for variant in order:
                if variant in PEER_VARIANTS and name == 'empty':
                    continue  # a peer's start-up is its own
                if name != 'empty' and skipped(variant, name):
                    continue
                walls[variant, name].append(run(variant, name, args.cpu))

    def per_file(variant, name, statistic):
        if not walls[variant, name]:
            return None
        # a peer's start-up is its own, and so is the command's on a tree
        subtract = variant not in PEER_VARIANTS and name not in TREES
        base = statistic(walls[variant, 'empty']) if subtract else 0.0
        return (statistic(walls[variant, name]) - base) / dict(SETS)[name][0]

    def ratio(over, under):
        return '%18s' % ('%.3f' % (over / under) if None not in (over, under) else '-')

    header = '%-22s' % '' + ''.join('%24s' % ('%s %dx%dx%d%s' % (
        s[3], s[0], s[1], s[2], ' -r' if n in TREES else '')) for n, s in SETS if n in names)
    print('')
    print('Per file on one core (CPU %d), ms: best of %d rounds (median), empty-folder run '
          'subtracted' % (args.cpu, args.rounds))
    if any(n in TREES for n in names):
        print('(-r: the module rows are pallorix -j 1 -r, the whole run, nothing subtracted)')
    print(header)
    best = dict(((v, n), per_file(v, n, min)) for v in variants for n in names)
    typical = dict(((v, n), per_file(v, n, median)) for v in variants for n in names)
    for variant in variants:
        print('%-22s' % variant + ''.join(
            '%24s' % ('%.3f (%.3f)' % (best[variant, n] * 1e3, typical[variant, n] * 1e3)
                      if best[variant, n] is not None else '-') for n in names))
    print('')
    print('Ratios of the best rounds')
    rows = [('source rate / wheel, module', 'module wheel', 'module source'),
            ('source rate / wheel, bare', 'bare wheel', 'bare source'),
            ('module / bare, wheel', 'module wheel', 'bare wheel'),
            ('module / bare, source', 'module source', 'bare source')]
    rows += [('module source malloc / source', 'module source malloc', 'module source')]
    if 'module before' in variants:
        rows += [('module before / source', 'module before', 'module source'),
                 ('module before / job', 'module before', 'job')]
    rows += [('%s / job' % p, p, 'job') for p in peers]

    def job(variant, n):
        # the job as the command runs it: the heap kept; on a tree, the command
        if variant != 'job':
            return variant
        return 'module source' if n in TREES else 'module source malloc'

    print('(job: module source malloc; on a tree, the command with the source build)')
    for label, over, under in rows:
        print('%-34s' % label + ''.join(
            ratio(best.get((job(over, n), n)), best.get((job(under, n), n))) for n in names))
    print('')
    print('start-up (empty folder), best: ' + '  '.join(
        '%s %.1f ms' % (v, min(walls[v, 'empty']) * 1e3) for v in variants if v not in PEER_VARIANTS))
    for other in [v for v in variants if v not in ('module wheel', 'bare wheel', 'bare source')]:
        for name in names:
            if skipped(other, name):
                continue
            if 'module wheel' not in variants:
                continue
            differ, total = same_outputs(name, 'module wheel', other, 'dst-cpu%d' % args.cpu)
            print('outputs of %s against the wheel\'s module, %s: %s' % (
                other, name, 'byte-identical (%d files)' % total if not differ
                else '%d of %d files differ' % (differ, total)))


if __name__ == '__main__':
    main()
