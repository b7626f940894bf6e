"""The two builds of cv2 side by side on one core: the wheel
(opencv-python-headless 4.1.2.30) and the source build against Debian's
libjpeg-turbo, libpng and zlib (OpenCV 4.3.0), each under the module and
under a bare loop of the same cv2 and numpy calls, with ImageMagick's
mogrify on the same core as a yardstick.

    bench_builds.py [--rounds N] [--cpu K] [--jobs N]

Three sets, made once by the wheel so that both builds read the same bytes:
3000 PNG 320x240, 200 PNG 1920x1080, 500 JPEG 1024x768 (quality 92). Every
run is pinned to one CPU with taskset, with OPENBLAS_NUM_THREADS=1 and
MAGICK_THREAD_LIMIT=1, and writes into an empty target folder. Wall time per
file with the empty-folder run subtracted (mogrify: nothing subtracted).
Then whether the two builds wrote the same bytes, and last the same sets on
every core: the pallorix command with -j N under each build against mogrify
under GNU parallel with -j N, one thread each (wall time of the whole set).

Run it through `make bench`, which sets up both builds (.env/cv2/wheel and
.env/cv2/source) and ImageMagick. Everything it makes goes to
out/bench/builds/. Figures only: nothing here passes or fails.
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
                PYTHONPATH=folder + os.pathsep + os.environ.get('PYTHONPATH', ''))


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


def argv_of(variant, src, dst):
    if variant == 'mogrify':
        files = [os.path.join(src, f) for f in sorted(os.listdir(src))]
        return ['mogrify', '-path', dst, '-colorspace', 'Gray', '-quality', '95',
                '-format', 'jpg'] + files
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
    build = variant.split()[1] if ' ' in variant else 'wheel'
    argv = ['taskset', '-c', str(cpu)] + argv_of(variant, src, dst)
    with open(os.devnull, 'w') as sink:
        start = time.time()
        status = subprocess.call(argv, stdout=sink, env=environment(build))
        wall = time.time() - start
    if status != 0:
        sys.exit('failed (status %d): %s' % (status, ' '.join(argv[:8])))
    return wall


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def same_outputs(name):
    """(files whose bytes differ, files) between the two builds' modules."""
    folders = [os.path.join(WORK, 'dst', 'module-' + build, name) for build in BUILDS]
    names = sorted(os.listdir(folders[0]))
    differ = 0
    for n in names:
        data = []
        for folder in folders:
            with open(os.path.join(folder, n), 'rb') as f:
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
    if variant.startswith('mogrify'):
        files = [os.path.join(src, f) for f in sorted(os.listdir(src))]
        # -X spreads the files evenly over the N job slots.
        return ['parallel', '-j', str(jobs), '-X', 'mogrify', '-path', dst, '-colorspace', 'Gray',
                '-quality', '95', '-format', 'jpg', ':::'] + files
    return [sys.executable, COMMAND, '-j', str(jobs), src, dst]


def all_cores(names, rounds, jobs):
    variants = ['pallorix -j %d, wheel' % jobs, 'pallorix -j %d, source' % jobs]
    if find_executable('mogrify') and find_executable('parallel'):
        variants.append('mogrify, parallel -j %d' % jobs)
    walls = dict(((v, n), []) for v in variants for n in names)
    for r in range(rounds):
        order = variants[r % len(variants):] + variants[:r % len(variants)]
        for name in names:
            warm(name)
            for variant in order:
                dst = os.path.join(WORK, 'dst-all', variant.split(',')[0].split()[0]
                                   + '-' + variant.split()[-1], name)
                shutil.rmtree(dst, ignore_errors=True)
                os.makedirs(dst)
                env = environment('source' if variant.endswith('source') else 'wheel')
                env['XDG_CACHE_HOME'] = os.path.join(WORK, 'cache')
                with open(os.devnull, 'w') as sink:
                    start = time.time()
                    status = subprocess.call(all_cores_argv(variant, source(name), dst, jobs),
                                             stdout=sink, env=env)
                    walls[variant, name].append(time.time() - start)
                if status != 0:
                    sys.exit('failed (status %d): %s' % (status, variant))
    print('')
    print('On every core, wall time of the whole set, s: best of %d rounds (median)' % rounds)
    print('%-22s' % '' + ''.join('%24s' % n for n in names))
    for variant in variants:
        print('%-22s' % variant + ''.join('%24s' % ('%.2f (%.2f)' % (min(walls[variant, n]),
                                                                     median(walls[variant, n])))
                                          for n in names))
    pairs = [('source rate / wheel', variants[0], variants[1])]
    if len(variants) > 2:
        pairs += [('mogrify / pallorix wheel', variants[2], variants[0]),
                  ('mogrify / pallorix source', variants[2], variants[1])]
    for label, over, under in pairs:
        print('%-28s' % label + ''.join('%18.3f' % (min(walls[over, n]) / min(walls[under, n]))
                                        for n in names))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--cpu', type=int, default=multiprocessing.cpu_count() - 1)
    parser.add_argument('--jobs', type=int, default=multiprocessing.cpu_count())
    args = parser.parse_args()
    variants = ['module wheel', 'module source', 'bare wheel', 'bare source']
    note = None
    if find_executable('mogrify'):
        variants.append('mogrify')
    else:
        note = 'mogrify (ImageMagick) is not installed: skipped (make bench installs it)'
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
                if variant == 'mogrify' and name == 'empty':
                    continue  # nothing to start up but the binary
                walls[variant, name].append(run(variant, name, args.cpu))

    def per_file(variant, name, statistic):
        base = statistic(walls[variant, 'empty']) if variant != 'mogrify' else 0.0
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
    if 'mogrify' in variants:
        rows += [('mogrify / module wheel', 'mogrify', 'module wheel'),
                 ('mogrify / module source', 'mogrify', 'module source')]
    for label, over, under in rows:
        print('%-28s' % label + ''.join('%18.3f' % (best[over, n] / best[under, n])
                                        for n in names))
    print('')
    print('start-up (empty folder), best: ' + '  '.join(
        '%s %.1f ms' % (v, min(walls[v, 'empty']) * 1e3) for v in variants if v != 'mogrify'))
    for name in names:
        differ, total = same_outputs(name)
        print('outputs of the two builds, %s: %s' % (
            name, 'byte-identical (%d files)' % total if not differ
            else '%d of %d files differ' % (differ, total)))
    if note:
        print(note)
    all_cores(names, args.rounds, args.jobs)


if __name__ == '__main__':
    main()
