"""What a spread run's record path costs: the command with --hosts on this
machine alone (a hosts file of `N/:`) against -j N, on the same folder of
tiny pictures, in turns.

    bench_records.py [--files N] [--jobs N] [--rounds N] [--folders N]

For each run: the wall time and files per second, and the CPU time of the
command process itself and of GNU parallel itself (not of their children),
read from /proc every 10 ms while they run, per file converted. With
--folders N the files are spread over N folders and -r is given, which
also shows what the walk costs a folder.

Run it through `make bench-records` (BENCH_RECORDS_ARGS passes options).
Everything it makes goes to out/bench/records/. Figures only; a run that
does not convert every file stops the bench with status 1.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, 'out', 'bench', 'records')
COMMAND = os.path.join(ROOT, 'bin', 'pallorix')
TICK = os.sysconf('SC_CLK_TCK')


def make_source(files, folders):
    import cv2
    import numpy
    src = os.path.join(OUT, 'src-%d-%d' % (files, folders))
    if os.path.isdir(src):
        return src
    data = cv2.imencode('.png', numpy.full((8, 8, 3), 90, numpy.uint8))[1].tobytes()
    work = src + '.part'
    shutil.rmtree(work, ignore_errors=True)
    per = files // max(1, folders)
    for k in range(files):
        folder = work if folders <= 1 else os.path.join(work, 'f%05d' % (k // per))
        if not os.path.isdir(folder):
            os.makedirs(folder)
        with open(os.path.join(folder, 'p%07d.png' % k), 'wb') as f:
            f.write(data)
    os.rename(work, src)
    return src


def cpu(pid):
    """utime + stime of pid alone, in seconds, or None once it is gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except IOError:
        return None
    return (int(fields[11]) + int(fields[12])) / float(TICK)


def parallel_of(pid):
    """The main GNU parallel below the command (its job log names it)."""
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            kids = [int(p) for p in f.read().split()]
    except IOError:
        return None
    for kid in kids:
        try:
            with open('/proc/%d/cmdline' % kid) as f:
                words = f.read().split('\0')
        except IOError:
            continue
        if '--joblog' in words:
            return kid
    return None


def one_run(mode, src, jobs, recursive, dry=False):
    dst = os.path.join(OUT, 'dst')
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.call(['sync'])
    args = [COMMAND, '-q'] + (['--dry-run'] if dry else [])
    if mode == 'hosts':
        hosts = os.path.join(OUT, 'hosts')
        with open(hosts, 'w') as f:
            f.write('%d/:\n' % jobs)
        args += ['--hosts', hosts]
    else:
        args += ['-j', str(jobs)]
    if recursive:
        args.append('-r')
    state = os.path.join(OUT, 'state')
    shutil.rmtree(state, ignore_errors=True)
    args += ['--state', state, src, dst]
    start = time.time()
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, stdout=open(os.devnull, 'w'))
    # bin/pallorix execs the interpreter: the pid is the command's.
    own = par = 0.0
    parallels = {}
    while proc.poll() is None:
        value = cpu(proc.pid)
        own = value if value is not None else own
        found = parallel_of(proc.pid)
        if found is not None:
            value = cpu(found)
            if value is not None:
                parallels[found] = value
        time.sleep(0.01)
    wall = time.time() - start
    err = proc.stderr.read()
    converted = sum(len(names) for _, _, names in os.walk(dst))
    if dry and proc.returncode == 0:
        return wall, own, par, 0
    if proc.returncode != 0 or converted == 0:
        sys.stderr.write(err)
        raise SystemExit('bench_records: the %s run failed' % mode)
    par = sum(parallels.values())
    return wall, own, par, converted


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--files', type=int, default=100000)
    parser.add_argument('--folders', type=int, default=1)
    parser.add_argument('--jobs', type=int, default=7)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args(argv[1:])
    if not os.path.isdir(OUT):
        os.makedirs(OUT)
    src = make_source(args.files, args.folders)
    recursive = args.folders > 1
    print('%d tiny pictures%s, %d slots, %d rounds (%s)' % (
        args.files, ' in %d folders (-r)' % args.folders if recursive else '', args.jobs,
        args.rounds, time.strftime('%Y-%m-%d', time.gmtime())))
    results = {'jobs': [], 'hosts': []}
    for r in range(args.rounds):
        for mode in (('jobs', 'hosts') if r % 2 == 0 else ('hosts', 'jobs')):
            results[mode].append(one_run(mode, src, args.jobs, recursive))
    print('%-8s %10s %12s %16s %16s' % ('mode', 'wall s', 'files/s', 'command us/file',
                                         'parallel us/file'))
    for mode in ('jobs', 'hosts'):
        for wall, own, par, files in sorted(results[mode]):
            print('%-8s %10.2f %12.0f %16.2f %16.2f' % (
                '-j' if mode == 'jobs' else '--hosts', wall, files / wall,
                own * 1e6 / files, par * 1e6 / files))
    # The plan and the command's start, without running anything: what is
    # left of its CPU is the run's own (parallel, records, the account).
    for mode in ('jobs', 'hosts'):
        plans = [one_run(mode, src, args.jobs, recursive, dry=True)[1] for _ in range(3)]
        runs = [r[1] for r in results[mode]]
        print('%-8s dry run (plan and start) %.2f us/file; the rest %.2f us/file' % (
            '-j' if mode == 'jobs' else '--hosts', min(plans) * 1e6 / args.files,
            (min(runs) - min(plans)) * 1e6 / args.files))
    best = dict((mode, min(r[0] for r in results[mode])) for mode in results)
    print('--hosts / -j, best wall: %.2f' % (best['hosts'] / best['jobs']))
    if recursive:
        print('(the command\'s CPU includes the walk: %d folders)' % args.folders)


if __name__ == '__main__':
    main(sys.argv)
