"""The pallorix command: one import of the module, or many through GNU
parallel."""
import argparse
import multiprocessing
import os
import re
import sys

from pallorix_command import engine, plan

DESCRIPTION = """\
Converts every regular file of SOURCE_DIR into a grayscale JPEG in
TARGET_DIR. With no option this is one import of the module, exactly
`python2.7 -c 'import pallorix' SOURCE_DIR TARGET_DIR`. With -j, -r or
--hosts the work is spread over imports of the module run by GNU parallel."""

EPILOG = """\
The plan of a run and GNU parallel's job log are kept in
${XDG_CACHE_HOME:-~/.cache}/pallorix/KEY/, one folder per source, target and
-r (or in --state DIR); --resume reuses them. With --hosts every machine
must see SOURCE_DIR and TARGET_DIR at the same paths and have pallorix
installed at the same place.

Exit status: 0 when every unit succeeded, 1 when one failed, 2 for a usage
error, 128 + the signal when interrupted (130 for Ctrl-C)."""


def jobs_value(text):
    if not re.match(r'^[0-9]+$', text):
        raise argparse.ArgumentTypeError('not a number of processes: %r' % text)
    return int(text)


def parser():
    p = argparse.ArgumentParser(
        prog='pallorix', description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage='%(prog)s [-j N] [-r] [--hosts FILE] [options] [--] SOURCE_DIR TARGET_DIR')
    p.add_argument('-j', '--jobs', metavar='N', type=jobs_value,
                   help='N processes at once (per machine with --hosts); '
                        '0 means one per core, the default with -r or --hosts')
    p.add_argument('-r', '--recursive', action='store_true',
                   help='SOURCE_DIR and every folder below it (symbolic links to folders '
                        'are not followed), mirrored under TARGET_DIR')
    p.add_argument('--hosts', metavar='FILE',
                   help="run the units on the machines of FILE, GNU parallel's sshlogin "
                        'file (lines like 8/server.example.com; ":" is this machine)')
    p.add_argument('--ssh', metavar='CMD',
                   help="the ssh command for --hosts, as parallel's --ssh "
                        '(default: $PARALLEL_SSH, else ssh)')
    p.add_argument('--keep-going', action='store_true',
                   help='run every unit even after one failed, and list the failed ones')
    p.add_argument('--resume', action='store_true',
                   help='run only the units that did not finish in the last run of the '
                        'same SOURCE_DIR, TARGET_DIR and -r')
    p.add_argument('--state', metavar='DIR',
                   help='keep the plan and the job log in DIR')
    p.add_argument('source', metavar='SOURCE_DIR')
    p.add_argument('target', metavar='TARGET_DIR')
    return p


def cores():
    try:
        return multiprocessing.cpu_count()
    except NotImplementedError:
        return 1


def host_slots(path, jobs):
    """How many units run at once over the machines of an sshlogin file, for
    cutting the work: -j N on each, else the CPU count a line gives
    (`8/host`), else as many as this machine has."""
    slots = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            if jobs:
                slots += jobs
                continue
            given = re.match(r'^(?:@[^/]*/)?([0-9]+)/', line)
            slots += int(given.group(1)) if given else cores()
    return slots


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    p = parser()
    args = p.parse_args(argv)
    spread = args.jobs is not None or args.recursive or args.hosts is not None
    if not spread:
        if args.ssh is not None or args.keep_going or args.resume or args.state is not None:
            p.error('--ssh, --keep-going, --resume and --state go with -j, -r or --hosts')
        os.execv(sys.executable, [sys.executable, '-c', 'import pallorix',
                                  args.source, args.target])
    if args.ssh is not None and args.hosts is None:
        p.error('--ssh goes with --hosts')
    if engine.find_parallel() is None:
        sys.stderr.write('pallorix: -j, -r and --hosts need GNU parallel, which is not '
                         'installed; as root: %s\n' % engine.INSTALL)
        return 1

    source, target = os.path.abspath(args.source), os.path.abspath(args.target)
    if args.hosts is not None:
        try:
            slots = host_slots(args.hosts, args.jobs)
        except IOError as e:
            sys.stderr.write('pallorix: cannot read the hosts file %r: %s\n'
                             % (args.hosts, e.strerror))
            return 1
        jobs = str(args.jobs) if args.jobs else '100%'
    else:
        slots = args.jobs or cores()
        jobs = str(slots)

    about = engine.describe_job(source, target, args.recursive)
    state = engine.State(args.state or engine.default_state(source, target, args.recursive))
    resume = args.resume and state.resumable()
    if resume:
        if state.read_about() != about:
            sys.stderr.write('pallorix: %s holds the state of another job:\n%s'
                             % (state.folder, state.read_about()))
            return 1
        units = state.load()
    else:
        units = plan.units(plan.folders(source, target, args.recursive), slots)
        try:
            state.start(units, about)
        except (IOError, OSError) as e:
            sys.stderr.write('pallorix: cannot keep the job state in %r: %s (see --state)\n'
                             % (state.folder, e.strerror))
            return 1
    return engine.run(units, state, jobs, args.hosts, args.ssh, args.keep_going, resume)
