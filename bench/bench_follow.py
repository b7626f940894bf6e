"""What following a Slurm job costs the shared storage: the command's
metadata operations (open, stat) on the state folder per running task and
second, counted by strace, for an array of tasks that each run for a
while (their units slowed by a hook, as the tests slow them).

    bench_follow.py [--tasks N] [--cap N] [--seconds S]

Through a one-node Slurm cluster of our own (tests/slurm.py). Figures
only: nothing here passes or fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'out', 'bench', 'follow')
COMMAND = os.path.join(ROOT, 'command', 'pallorix')
sys.path.insert(0, os.path.join(ROOT, 'command'))
sys.path.insert(0, os.path.join(ROOT, 'tests'))
from pallorix_command import unitenv  # noqa: E402
import images  # noqa: E402
import slurm  # noqa: E402

# Every unit runner sleeps `seconds` at its start.
SLOW = """\
import os, time
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if 'pallorix_command.unit' in words and '--check' not in words:
    time.sleep(%r)
"""
METADATA = re.compile(r'^(\d+)\s+(?:openat|open|stat|newfstatat|lstat|access)\(.*"([^"]*)"')


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--tasks', type=int, default=30)
    parser.add_argument('--cap', type=int, default=15)
    parser.add_argument('--seconds', type=float, default=20.0)
    args = parser.parse_args(argv[1:])
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    src, dst = os.path.join(WORK, 'src'), os.path.join(WORK, 'dst')
    os.makedirs(src)
    for k in range(args.tasks):
        images.write(os.path.join(src, 'p%03d.png' % k),
                     images.encoded('.png', images.pattern(8, 8, 3, seed=k)))
    hook = os.path.join(WORK, 'hook')
    os.makedirs(hook)
    with open(os.path.join(hook, 'sitecustomize.py'), 'w') as f:
        f.write(SLOW % args.seconds)

    cluster, why = slurm.started_outside_pytest(max(args.cap, 2))
    if cluster is None:
        print('bench_follow: the Slurm cluster did not start: %s' % why)
        return 0
    log = os.path.join(WORK, 'strace')
    try:
        env = dict(cluster.env(unitenv.unit_environment()),
                   XDG_CACHE_HOME=os.path.join(WORK, 'cache'),
                   PALLORIX_UNIT_SECONDS='0.00001')
        env['PYTHONPATH'] = hook + os.pathsep + env['PYTHONPATH']
        start = time.time()
        status = subprocess.call(['strace', '-f', '-qq', '-e',
                                  'trace=open,openat,stat,newfstatat,lstat,access', '-o', log,
                                  sys.executable, COMMAND, '--slurm', '-j', str(args.cap),
                                  src, dst], env=env, stdout=open(os.devnull, 'w'))
        elapsed = time.time() - start
    finally:
        cluster.stop()
    if status != 0:
        print('bench_follow: the run failed (status %d)' % status)
        return 1
    with open(log) as f:
        lines = f.read().splitlines()
    me = lines[0].split()[0]
    state = os.path.join(WORK, 'cache')
    ops = [m.group(2) for m in map(METADATA.match, lines)
           if m and m.group(1) == me and m.group(2).startswith(state)]
    waves = -(-args.tasks // args.cap)
    task_seconds = args.tasks * args.seconds
    print('\n%d tasks of about %.0f s, at most %d at once (%d waves), in %.0f s: the command '
          'made %d metadata operations on the state folder, %.2f per running task and second '
          '(%d task-seconds)\n' % (args.tasks, args.seconds, args.cap, waves, elapsed, len(ops),
                                   len(ops) / task_seconds, task_seconds))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
