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

    bench_builds.py [--rounds N] [--cpu K] [--jobs N]

Three sets, made once by the wheel so that both builds read the same bytes:
3000 PNG 320x240, 200 PNG 1920x1080, 500 JPEG 1024x768 (quality 92). Every
run is pinned to one CPU with taskset, with one BLAS, OpenMP, ImageMagick
and vips thread, and writes into an empty target folder. Wall time per file
with the empty-folder run subtracted (peers: nothing subtracted). Then
whose bytes are the wheel's module's, and last the same sets on every core:
the pallorix command with -j N under each build against every peer under
GNU parallel with -j N and even shares (-N), one thread each (wall time of
the whole set).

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
]


def environment(build):
    """The bench's own PYTHONPATH (the module's build, .env/site) with one
    build of cv2 in front."""
    folder = os.path.join(ROOT, '.env', 'cv2', build)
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
    env = environment('source' if 'source' in variant else 'wheel')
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
    if not os.path.isdir(path) or len(os.listdir(path)) != count:
        shutil.rmtree(path, ignore_errors=True)
        print('making %d %s pictures of %dx%d in %s' % (count, kind, width, height, path))
        sys.stdout.flush()
        subprocess.check_call([sys.executable, os.path.join(HERE, 'make_images.py'), path,
                               str(count), str(width), str(height), str(seed), '3', kind],
                              env=environment('wheel'))
    return path


LIMIT = os.path.join(WORK, 'jpeg_limit')
PEERS = os.path.join(ROOT, '.env', 'bench')
# glibc's heap kept between files: no trim of its top, no mmap per image.
TUNED_MALLOC = 'glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456'


def build_limit():
    """The C program at the codecs' limit, built against Debian's
    libturbojpeg and libpng (tools/setup-bench-peers installs them)."""
    source_file = os.path.join(HERE, 'jpeg_limit.c')
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    if subprocess.call(['cc', '-O2', '-o', LIMIT, source_file, '-lturbojpeg', '-lpng']) != 0:
        return 'the C limit did not build (make bench installs libturbojpeg0-dev, libpng-dev)'
    return None


def peer_command(variant, files, dst):
    """A peer's argv on FILES, one thread, into dst."""
    if variant == 'C limit':
        return [LIMIT, dst] + files
    if variant in ('Pillow', 'Pillow-SIMD'):
        return [sys.executable, os.path.join(HERE, 'peer_loop.py'), dst] + files
    if variant == 'mogrify':
        return ['mogrify', '-path', dst, '-colorspace', 'Gray', '-quality', '95',
                '-format', 'jpg'] + files
    if variant == 'gm mogrify':
        # gm puts an input's own path under -output-directory: the bare
        # names, from the set's folder.
        return ['sh', '-c', 'd=$1; shift; cd "${1%/*}" || exit 1; for f; do set -- "$@" "${f##*/}"; '
                'shift; done; exec gm mogrify -limit threads 1 -output-directory "$d" '
                '-colorspace Gray -quality 95 -format jpg "$@"', 'gm', dst] + files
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


def argv_of(variant, src, dst):
    files = [os.path.join(src, f) for f in sorted(os.listdir(src))]
    peer = peer_command(variant, files, dst)
    if peer is not None:
        return peer
    kind = variant.split()[0]
    if kind == 'module':
        return [sys.executable, '-c', 'import pallorix', src, dst]
    return [sys.executable, os.path.join(HERE, 'bare_loop.py'), src, dst]


def run(variant, name, cpu):
    """One pinned run into an empty target folder; returns wall seconds."""
    src = source(name)
    dst = os.path.join(WORK, 'dst', variant.replace(' ', '-'), name)
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    argv = ['taskset', '-c', str(cpu)] + argv_of(variant, src, dst)
    with open(os.devnull, 'w') as sink:
        start = time.time()
        status = subprocess.call(argv, stdout=sink, env=variant_environment(variant))
        wall = time.time() - start
    if status != 0:
        sys.exit('failed (status %d): %s' % (status, ' '.join(argv[:8])))
    return wall


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def same_outputs(name, variant='module-wheel', other='module-source'):
    """(files whose bytes differ, files) between two contenders' outputs."""
    folders = [os.path.join(WORK, 'dst', v.replace(' ', '-'), name) for v in (variant, other)]
    names = sorted(os.listdir(folders[0]))
    differ = 0
    for n in names:
        data = []
        for folder in folders:
            path = os.path.join(folder, n)
            if not os.path.isfile(path):
                data.append(None)
                continue
            with open(path, 'rb') as f:
                data.append(f.read())
        differ += data[0] != data[1]
    return differ, len(names)


def warm(name):
    """Reads the set once, so that no run pays for the first read."""
    folder = source(name)
    for n in os.listdir(folder):
        with open(os.path.join(folder, n), 'rb') as f:
            while f.read(1 << 20):
                pass


def all_cores_argv(variant, src, dst, jobs):
    """(argv, the file list for its stdin or None)."""
    peer = variant.split(',')[0]
    if peer in PEER_VARIANTS:
        names = sorted(os.listdir(src))
        files = ''.join(os.path.join(src, n) + '\n' for n in names)
        # One even share per process: -X fills each line up to parallel's
        # limit and leaves the last slots a few files; -N keeps to the share.
        share = str(max(1, -(-len(names) // jobs)))
        # -q: the shell that parallel runs gets the peer's words as they are.
        return (['parallel', '--will-cite', '-q', '-j', str(jobs), '-N', share]
                + peer_command(peer, [], dst)), files
    return [sys.executable, COMMAND, '-j', str(jobs), src, dst], None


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
                dst = os.path.join(WORK, 'dst-all', variant.replace(' ', '-').replace(',', ''),
                                   name)
                shutil.rmtree(dst, ignore_errors=True)
                os.makedirs(dst)
                env = variant_environment(variant.split(',')[0] if variant.split(',')[0]
                                          in PEER_VARIANTS else variant)
                env['XDG_CACHE_HOME'] = os.path.join(WORK, 'cache')
                argv, files = all_cores_argv(variant, source(name), dst, jobs)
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
    for variant in variants:
        print('%-34s' % variant + ''.join('%24s' % ('%.2f (%.2f)' % (min(walls[variant, n]),
                                                                     median(walls[variant, n])))
                                          for n in names))
    pairs = [('source rate / wheel', variants[0], variants[1])]
    pairs += [('%s / pallorix source' % v.split(',')[0], v, variants[1]) for v in variants[2:]]
    for label, over, under in pairs:
        print('%-34s' % label + ''.join('%24.3f' % (min(walls[over, n]) / min(walls[under, n]))
                                        for n in names))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--cpu', type=int, default=multiprocessing.cpu_count() - 1)
    parser.add_argument('--jobs', type=int, default=multiprocessing.cpu_count())
    args = parser.parse_args()
    variants = ['module wheel', 'module source', 'module source malloc', 'bare wheel', 'bare source']
    peers, notes = available_peers()
    variants += peers
    names = [name for name, _ in SETS]
    for name in names:
        source(name)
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
                walls[variant, name].append(run(variant, name, args.cpu))

    def per_file(variant, name, statistic):
        base = statistic(walls[variant, 'empty']) if variant not in PEER_VARIANTS else 0.0
        return (statistic(walls[variant, name]) - base) / dict(SETS)[name][0]

    header = '%-22s' % '' + ''.join('%24s' % ('%s %dx%dx%d' % (s[3], s[0], s[1], s[2]))
                                    for _, s in SETS)
    print('')
    print('Per file on one core (CPU %d), ms: best of %d rounds (median), empty-folder run '
          'subtracted' % (args.cpu, args.rounds))
    print(header)
    best = dict(((v, n), per_file(v, n, min)) for v in variants for n in names)
    typical = dict(((v, n), per_file(v, n, median)) for v in variants for n in names)
    for variant in variants:
        print('%-22s' % variant + ''.join('%24s' % ('%.3f (%.3f)' % (best[variant, n] * 1e3,
                                                                     typical[variant, n] * 1e3))
                                          for n in names))
    print('')
    print('Ratios of the best rounds')
    rows = [('source rate / wheel, module', 'module wheel', 'module source'),
            ('source rate / wheel, bare', 'bare wheel', 'bare source'),
            ('module / bare, wheel', 'module wheel', 'bare wheel'),
            ('module / bare, source', 'module source', 'bare source')]
    rows += [('module source malloc / source', 'module source malloc', 'module source')]
    rows += [('%s / module source' % p, p, 'module source') for p in peers]
    for label, over, under in rows:
        print('%-34s' % label + ''.join('%18.3f' % (best[over, n] / best[under, n])
                                        for n in names))
    print('')
    print('start-up (empty folder), best: ' + '  '.join(
        '%s %.1f ms' % (v, min(walls[v, 'empty']) * 1e3) for v in variants if v not in PEER_VARIANTS))
    for other in ['module source', 'module source malloc'] + peers:
        for name in names:
            differ, total = same_outputs(name, 'module wheel', other)
            print('outputs of %s against the wheel\'s module, %s: %s' % (
                other, name, 'byte-identical (%d files)' % total if not differ
                else '%d of %d files differ' % (differ, total)))
    for note in notes:
        print(note)
    all_cores(names, args.rounds, args.jobs, peers)


if __name__ == '__main__':
    main()
