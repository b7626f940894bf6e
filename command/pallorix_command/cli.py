"""The pallorix command's options: parsed, checked, and handed on to one
import of the module, to --dry-run, or to the driver of a spread run with
its engine (GNU parallel, or Slurm)."""
import argparse
import collections
import os
import re
import signal
import sys

from pallorix_command import VERSION
from pallorix_command import driver, dryrun, plan, sbatchargs, unitenv
from pallorix_command.engines import parallel, slurm
from pallorix_command.engines.base import EngineError
from pallorix_command.terminal import say

DESCRIPTION = """\
Converts every regular file of SOURCE_DIR into a grayscale JPEG in
TARGET_DIR. With no option this is one import of the module, exactly
`python2.7 -c 'import pallorix' SOURCE_DIR TARGET_DIR`. With -j, -r or
--hosts the work is spread over imports of the module run by GNU parallel;
with --slurm it is one Slurm job array."""

EPILOG = """\
The plan of a run and the proofs of its finished units are kept in
${XDG_CACHE_HOME:-~/.cache}/pallorix/KEY/, one folder per source, target and
-r (or in --state DIR), until a run has converted everything; --resume runs
the units without proof, and those whose outputs are gone or changed since.
The state is private (folders 0700, files 0600), and a state folder that
another user owns or can write is refused. Only one run at a time of a user
writes into a TARGET_DIR.
With --hosts every machine must see SOURCE_DIR and TARGET_DIR at the same
paths and have pallorix installed at the same place. With --slurm the same
holds for the cluster's nodes, and the state folder too must be on storage
that they share (the tasks check it).

What the job does not keep, by its own design (the single import's
behaviour, which every mode keeps): EXIF orientation is not applied, so a
photo that a viewer turns upright comes out as stored; EXIF, ICC profiles
and other metadata are not copied; the quality is fixed at 95 (OpenCV's
default); a truncated JPEG that still decodes is converted with status 0.

Exit status: 0 when every file of the plan was converted (by units that
proved their end, and every output is in TARGET_DIR), 24 when everything
was converted but for names of the plan gone from the source when their
unit ran, 1 when a file or a unit failed, outputs were missing or the run
could not start, 2 for a usage error. A spread run that is interrupted ends with 128
+ the signal (130 for Ctrl-C, 129 for a closed terminal, 143 for SIGTERM);
the plain run is one import, which Ctrl-C fails with KeyboardInterrupt and
status 1. With --detach, 0 means submitted.

Environment: PALLORIX_UNIT_SECONDS, the seconds of work a unit aims at
(default 3). PALLORIX_ENV, the names of more variables (comma-separated)
to pass on to the units on other machines. PARALLEL_SSH, the ssh command
for --hosts when --ssh is not given; the other PARALLEL* variables are
dropped, so that GNU parallel runs as the command means.
OPENBLAS_NUM_THREADS and OPENCV_FOR_THREADS_NUM, the threads of each unit
(default 1 each). OPENCV_IO_MAX_IMAGE_PIXELS, the largest picture (in
pixels) that cv2 decodes, and so a bound of a unit's memory (default 2**30:
a colour picture that large takes about 6 GB), passed on to every machine
and node; the other OPENCV_* settings are read by cv2 in every unit. PYTHONPATH, passed on to the units
(the command's own package appended). XDG_CACHE_HOME and HOME, where the
state folder is kept. COLUMNS, the width of the live line when stderr
gives none. SBATCH_* are read by sbatch under --slurm. PATH, where
parallel, ssh and Slurm's commands are found. SLURM_ARRAY_TASK_ID and
SLURM_RESTART_COUNT and SLURMD_NODENAME, set by Slurm, are read by the array's
tasks. GLIBC_TUNABLES, when set, is the units' own; else the command keeps
glibc's heap between a unit's files with it. PALLORIX_SSH,
PALLORIX_FORKSERVER, PALLORIX_FEED, PALLORIX_PLAN, PALLORIX_PYTHON,
PALLORIX_FORKCLIENT, PALLORIX_SENT_ENV, PALLORIX_TOKEN, PALLORIX_SLURM_TOKEN
and PALLORIX_SLURM_SEEN_STATE are set by the command for its own processes."""

Options = collections.namedtuple('Options', [
    'source', 'target', 'jobs', 'jobs_text', 'recursive', 'hosts_file', 'ssh', 'keep_going',
    'resume', 'state', 'retries', 'stall_timeout', 'quiet', 'progress', 'dry_run',
    'logins', 'unit_seconds', 'slurm', 'sbatch_args', 'detach', 'listing', 'joblog'])
Options.__new__.__defaults__ = (False, None)   # listing, joblog

DEFAULT_RETRIES = 3
DEFAULT_STALL = 300
UNIT_SECONDS = 'PALLORIX_UNIT_SECONDS'


def jobs_value(text):
    if re.match(r'^[0-9]+$', text):
        return text
    if re.match(r'^[0-9]+(\.[0-9]+)?%$', text) and float(text[:-1]) > 0:
        return text
    raise argparse.ArgumentTypeError("not a number of processes: '%s' (give N, 0 or N%%)" % text)


def count_value(text):
    if not re.match(r'^[0-9]+$', text):
        raise argparse.ArgumentTypeError("not a whole number: '%s'" % text)
    return int(text)


class PrintVersion(argparse._VersionAction):
    """--version on stdout, where the other tools print it (Python 2's
    argparse prints it on stderr)."""

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(self.version + '\n')
        sys.exit(0)


def parser():
    p = argparse.ArgumentParser(
        prog='pallorix', description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage='%(prog)s [-j N] [-r] [--hosts FILE] [options] [--] SOURCE_DIR TARGET_DIR')
    p.add_argument('--version', action=PrintVersion, version='pallorix ' + VERSION,
                   help="show the command's version and exit")
    p.add_argument('-j', '--jobs', metavar='N', type=jobs_value,
                   help='N processes at once (per machine with --hosts; with --slurm, N '
                        'array tasks that share the units); 0 means one per '
                        'core (unlike parallel and xargs, where 0 is no limit), the default '
                        'with -r or --hosts; N%% is that share of the cores')
    p.add_argument('-r', '--recursive', action='store_true',
                   help='SOURCE_DIR and every folder below it (symbolic links to folders '
                        'are not followed), mirrored under TARGET_DIR')
    p.add_argument('--hosts', metavar='FILE',
                   help="run the units on the machines of FILE, GNU parallel's sshlogin "
                        'file (lines like 8/server.example.com; ":" is this machine)')
    p.add_argument('--ssh', metavar='CMD',
                   help="the ssh command for --hosts, as parallel's --ssh "
                        '(default: $PARALLEL_SSH, else ssh)')
    p.add_argument('--slurm', action='store_true',
                   help='submit the units as one Slurm job array (sbatch) and follow it to '
                        'the end; -j N caps the tasks running at once (default: no cap)')
    p.add_argument('--sbatch-args', metavar='ARGS',
                   help="sbatch options for --slurm, as one string (partition, account, "
                        "time, memory: '-p short --time=2:00:00'); SBATCH_* variables work "
                        "too. Refused: the options that decide what runs, and any word that "
                        "sbatch would take for the job's script (give optional values with "
                        "=: --propagate=ALL)")
    p.add_argument('--detach', action='store_true',
                   help='with --slurm: submit, print the job id and exit 0 (submitted); '
                        '--slurm --resume then follows the job')
    p.add_argument('-k', '--keep-going', action='store_true',
                   help='run every unit even after a file failed, and list the failed files')
    p.add_argument('--resume', action='store_true',
                   help='run only the units that did not prove their end in the last run '
                        'of the same SOURCE_DIR, TARGET_DIR and -r, and what the source '
                        'gained since; with no state of that run, stop (status 1)')
    p.add_argument('--state', metavar='DIR',
                   help='keep the plan and the proofs of finished units in DIR, a folder '
                        'that only you can write')
    p.add_argument('--retries', metavar='N', type=count_value, default=DEFAULT_RETRIES,
                   help='run a unit again up to N times after a machine fault (default %d)'
                        % DEFAULT_RETRIES)
    p.add_argument('--stall-timeout', metavar='SECONDS', type=count_value, default=DEFAULT_STALL,
                   help='end a unit that shows no progress for SECONDS, a machine fault, '
                        'naming the picture when one alone took that long (default %d: '
                        'some 15 times the 18 s that a blank picture of 2**30 pixels, the '
                        'largest that cv2 decodes by default, takes on one core of an AMD '
                        'EPYC; 0: never)' % DEFAULT_STALL)
    p.add_argument('--joblog', metavar='FILE',
                   help='write one line per file converted or failed to FILE, tab-separated: '
                        'the unit, converted or failed, the source, the target, the error '
                        '(--resume appends)')
    p.add_argument('-q', '--quiet', action='store_true',
                   help="leave out the job's progress lines (one per file)")
    p.add_argument('--progress', dest='progress', action='store_const', const=True,
                   help='show the live line on stderr (default: when stderr is a terminal '
                        'and stdout is not a pipe)')
    p.add_argument('--no-progress', dest='progress', action='store_const', const=False,
                   help='never show the live line')
    p.add_argument('-n', '--dry-run', action='store_true',
                   help='print the plan (folders, files, units, processes, machines, the '
                        'state folder) and make nothing; without -j, -r or --hosts, what '
                        'the one import would convert. A source that cannot be listed '
                        'fails as the run would (status 1)')
    p.add_argument('-v', '--list', dest='listing', action='store_true',
                   help='with --dry-run: every file and the target it would be written to')
    p.add_argument('source', metavar='SOURCE_DIR')
    p.add_argument('target', metavar='TARGET_DIR')
    return p


# The plain run is one import: these mean nothing to it. -n and -q do
# (what it would convert; its lines left out), and --resume resumes a
# spread run of the same folders.
SPREAD_ONLY = [('ssh', '--ssh'), ('keep_going', '--keep-going'), ('state', '--state'),
               ('progress', '--progress'), ('joblog', '--joblog')]


def main(argv=None):
    argv = sbatchargs.joined(sys.argv[1:] if argv is None else argv)
    p = parser()
    args = p.parse_args(argv)
    sbatch_words = slurm_usage(p, args)
    if args.listing and not args.dry_run:
        p.error('--list goes with --dry-run')
    spread = (args.jobs is not None or args.recursive or args.hosts is not None or args.slurm
              or args.resume)
    explicit = set(a for a in argv if a.startswith('-'))
    if not spread:
        for name, flag in SPREAD_ONLY:
            value = getattr(args, name)
            if value not in (None, False):
                p.error('%s goes with -j, -r or --hosts' % flag)
        for flag in ('--retries', '--stall-timeout'):
            if any(a == flag or a.startswith(flag + '=') for a in explicit):
                p.error('%s goes with -j, -r or --hosts' % flag)
        if args.dry_run:
            return dryrun.single_job(args.source, args.target, args.listing)
        if args.quiet:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.close(null)
        os.execv(sys.executable, [sys.executable, '-c', 'import pallorix',
                                  args.source, args.target])
    if args.ssh is not None and args.hosts is None:
        p.error('--ssh goes with --hosts')
    if args.resume and args.dry_run:
        p.error('--dry-run does not go with --resume')

    # Resolved: a path given through a symlink names the same job.
    source, target = os.path.realpath(args.source), os.path.realpath(args.target)
    if source == target:
        say('warning: TARGET_DIR is SOURCE_DIR: outputs can overwrite originals before '
            'they are read (a.png writes a.jpg); a separate TARGET_DIR is safer')

    unit_seconds = plan.UNIT_MAX_SECONDS
    if os.environ.get(UNIT_SECONDS):
        try:
            unit_seconds = float(os.environ[UNIT_SECONDS])
        except ValueError:
            unit_seconds = 0
        if not 0 < unit_seconds < 1e6:
            p.error('%s is not a number of seconds: %r' % (UNIT_SECONDS,
                                                           os.environ[UNIT_SECONDS]))
    env = unitenv.unit_environment()
    extra_names = [n for n in os.environ.get('PALLORIX_ENV', '').split(',') if n]
    options = Options(source=source, target=target, jobs=args.jobs,
                      jobs_text=args.jobs if args.jobs not in (None, '0') else None,
                      recursive=args.recursive, hosts_file=args.hosts, ssh=args.ssh,
                      keep_going=args.keep_going, resume=args.resume, state=args.state,
                      retries=args.retries, stall_timeout=args.stall_timeout,
                      quiet=args.quiet, progress=args.progress, dry_run=args.dry_run,
                      logins=None, unit_seconds=unit_seconds, slurm=args.slurm,
                      sbatch_args=args.sbatch_args, detach=args.detach,
                      listing=args.listing,
                      joblog=os.path.abspath(args.joblog) if args.joblog else None)
    hangup_ignored = signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
    try:
        if options.slurm:
            engine = slurm.prepare(options, env, sbatch_words)
        else:
            engine = parallel.prepare(options, env, extra_names)
    except EngineError as e:
        say(str(e))
        return 1
    return driver.run(engine.options, engine, env, hangup_ignored)


def slurm_usage(p, args):
    """The usage errors of --slurm and its options; the words of
    --sbatch-args."""
    if not args.slurm:
        for flag, value in (('--sbatch-args', args.sbatch_args), ('--detach', args.detach)):
            if value not in (None, False):
                p.error('%s goes with --slurm' % flag)
        return None
    for flag, value in (('--hosts', args.hosts), ('--ssh', args.ssh)):
        if value is not None:
            p.error('%s does not go with --slurm' % flag)
    if args.stall_timeout != DEFAULT_STALL:
        p.error("--stall-timeout does not go with --slurm: the tasks' time limit bounds "
                "them (--sbatch-args '--time=...')")
    if args.jobs is not None and args.jobs.endswith('%'):
        p.error('-j %s: a share of the cores means nothing to a cluster; give -j N, the '
                'tasks running at once' % args.jobs)
    if args.detach and args.resume:
        p.error('--detach does not go with --resume')
    words, problem = sbatchargs.parse(args.sbatch_args or '')
    if problem:
        p.error(problem)
    return words
