"""The job three ways, side by side: the module (import pallorix), the same
statements run by the interpreter as a plain script, and a bare loop of the
library calls alone; ImageMagick's mogrify as a fourth where installed.

    bench_job.py [--rounds N]    wall time per file and peak memory
    bench_job.py --callgrind     instructions per file under callgrind

Run it through `make bench` / `make callgrind`, which put the build and the
project's packages on PYTHONPATH. Everything it makes goes to out/bench/.
Figures only: nothing here passes or fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from distutils.spawn import find_executable

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'out', 'bench')

# name: (count, width, height, seed)
FOLDERS = {
    'small': (2000, 64, 48, 1),
    'medium': (60, 1280, 960, 2),
    'small200': (200, 64, 48, 3),
    'empty': (0, 0, 0, 0),
}

VARIANTS = {
    'module': [sys.executable, '-c', 'import pallorix'],
    'script': [sys.executable, os.path.join(ROOT, 'tests', 'fixtures', 'job_script.py')],
    'bare': [sys.executable, os.path.join(HERE, 'bare_loop.py')],
    'helpers': [sys.executable, os.path.join(HERE, 'helpers_loop.py')],
}


def folder(name):
    """The generated source folder, made on first use."""
    count, width, height, seed = FOLDERS[name]
    path = os.path.join(WORK, 'images', '%s-%dx%dx%d-%d' % (name, count, width, height, seed))
    if not os.path.isdir(path) or len(os.listdir(path)) != count:
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        # In a child: a child's peak memory counts the parent's resident set
        # at the fork, so this process stays without numpy and cv2.
        if count:
            subprocess.check_call([sys.executable, os.path.join(HERE, 'make_images.py'), path,
                                   str(count), str(width), str(height), str(seed)])
    return path


def target(variant, name):
    return os.path.join(WORK, 'dst', variant, name)


def run(argv):
    """Runs one child; returns (wall seconds, peak resident KiB)."""
    with open(os.devnull, 'w') as sink:
        start = time.time()
        child = subprocess.Popen(argv, stdout=sink)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.time() - start
    if status != 0:
        sys.exit('failed (status %d): %s' % (status, ' '.join(argv)))
    return wall, usage.ru_maxrss


def command(variant, name):
    src, dst = folder(name), target(variant, name)
    if variant == 'mogrify':
        # Into a fresh copy of the target folder: mogrify writes next to
        # the files it is given when not told otherwise.
        shutil.rmtree(dst, ignore_errors=True)
        os.makedirs(dst)
        files = [os.path.join(src, f) for f in sorted(os.listdir(src))]
        return ['mogrify', '-path', dst, '-colorspace', 'Gray', '-format', 'jpg'] + files
    return VARIANTS[variant] + [src, dst]


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def wall_bench(rounds):
    variants = ['module', 'script', 'bare']
    if find_executable('mogrify'):
        variants.append('mogrify')
        note = None
    else:
        note = 'mogrify (ImageMagick) is not installed: skipped'
    names = ['small', 'medium', 'empty']
    for name in names:
        folder(name)
    walls = dict(((v, n), []) for v in variants for n in names)
    peaks = dict(((v, n), []) for v in variants for n in names)
    # One untimed round fills the page cache and the target folders.
    for variant in variants:
        for name in names:
            if variant != 'mogrify' or name != 'empty':
                run(command(variant, name))
    for r in range(rounds):
        # Each round starts with a different variant, so that none always
        # runs first (or last) after a given other.
        order = variants[r % len(variants):] + variants[:r % len(variants)]
        for name in names:
            for variant in order:
                if variant == 'mogrify' and name == 'empty':
                    continue  # nothing to start up but the binary
                wall, peak = run(command(variant, name))
                walls[variant, name].append(wall)
                peaks[variant, name].append(peak)

    def per_file(variant, name, statistic):
        base = statistic(walls[variant, 'empty']) if variant != 'mogrify' else 0.0
        return (statistic(walls[variant, name]) - base) / FOLDERS[name][0]

    # Noise only ever adds time: the best round is the steadier figure, the
    # median shows how far a typical round strays from it.
    for label, statistic in (('best', min), ('median', median)):
        print('Wall time per file, %s of %d rounds, empty-folder run subtracted' % (label, rounds))
        print('%-16s %18s %18s' % ('', 'small 2000x64x48', 'medium 60x1280x960'))
        rows = dict((v, [per_file(v, n, statistic) for n in ('small', 'medium')])
                    for v in variants)
        for variant in variants:
            print('%-16s %15.3f ms %15.3f ms' % (variant, rows[variant][0] * 1e3,
                                                 rows[variant][1] * 1e3))
        for over in ('script', 'bare'):
            print('%-16s %18.3f %18.3f' % ('module/' + over, rows['module'][0] / rows[over][0],
                                           rows['module'][1] / rows[over][1]))
        print('%-16s %s' % ('start-up', '  '.join(
            '%s %.1f ms' % (v, statistic(walls[v, 'empty']) * 1e3)
            for v in variants if v != 'mogrify')))
        print('')
    print('Peak resident memory per run (ru_maxrss of the child), median, MiB')
    print('%-16s %10s %10s %10s' % ('', 'small', 'medium', 'empty'))
    for variant in variants:
        print('%-16s %10s' % (variant, ' '.join(
            '%10.1f' % (median(peaks[variant, n]) / 1024.0) if peaks[variant, n] else '%10s' % '-'
            for n in names)))
    print('%-16s %s' % ('module/script', ' '.join(
        '%10.3f' % (median(peaks['module', n]) / float(median(peaks['script', n]))) for n in names)))
    if note:
        print('')
        print(note)


def instructions(variant, name, log_dir):
    out = os.path.join(log_dir, '%s-%s.callgrind' % (variant, name))
    argv = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out] + command(variant, name)
    with open(os.path.join(log_dir, '%s-%s.log' % (variant, name)), 'w') as log:
        status = subprocess.call(argv, stdout=log, stderr=log)
    if status != 0:
        sys.exit('failed under callgrind (status %d): see %s' % (status, log.name))
    with open(out) as f:
        for line in f:
            found = re.match(r'(?:summary|totals):\s+(\d+)', line)
            if found:
                return int(found.group(1))
    sys.exit('no instruction total in ' + out)


def callgrind_bench():
    log_dir = os.path.join(WORK, 'callgrind')
    if not os.path.isdir(log_dir):
        os.makedirs(log_dir)
    count = FOLDERS['small200'][0]
    variants = ('module', 'script', 'bare', 'helpers')
    per_file = {}
    for variant in variants:
        run(command(variant, 'small200'))  # the target folder exists for every run
        total = instructions(variant, 'small200', log_dir)
        empty = instructions(variant, 'empty', log_dir)
        per_file[variant] = (total - empty) / float(count)
    bare, helpers = per_file['bare'], per_file['helpers']
    print('Instructions per file under callgrind (Ir), %d small images, empty-folder run subtracted'
          % count)
    print('%-10s %14s %14s %14s' % ('', 'Ir per file', 'above bare', 'above helpers'))
    for variant in variants:
        print('%-10s %14.0f %14.0f %14.0f' % (variant, per_file[variant], per_file[variant] - bare,
                                              per_file[variant] - helpers))
    print('(module - bare) / (script - bare) = %.3f'
          % ((per_file['module'] - bare) / (per_file['script'] - bare)))
    print('(module - helpers) / (script - helpers) = %.3f   (the statements alone: helpers is the'
          % ((per_file['module'] - helpers) / (per_file['script'] - helpers)))
    print('    bare loop plus the os.path calls, format and print the job makes, from locals)')
    print('profiles: %s/*.callgrind (callgrind_annotate)' % log_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--rounds', type=int, default=7)
    parser.add_argument('--callgrind', action='store_true')
    args = parser.parse_args()
    if args.callgrind:
        callgrind_bench()
    else:
        wall_bench(args.rounds)


if __name__ == '__main__':
    main()
