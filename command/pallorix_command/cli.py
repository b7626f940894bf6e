"""The pallorix command: one import of the module, or many through GNU
parallel."""
import argparse
import collections
import imp
import os
import re
import signal
import sys
import time

from pallorix_command import VERSION
from pallorix_command import (account, cpus, dryrun, engine, hosts as hostfile, plan, prepare,
                              run, slurm, state, terminal)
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
Only one run at a time writes into a TARGET_DIR.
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
(default 1 each). OPENCV_IO_MAX_IMAGE_PIXELS and the other OPENCV_*
settings are read by cv2 in every unit. PYTHONPATH, passed on to the units
(the command's own package appended). XDG_CACHE_HOME and HOME, where the
state folder is kept. COLUMNS, the width of the live line when stderr
gives none. SBATCH_* are read by sbatch under --slurm. PATH, where
parallel, ssh and Slurm's commands are found. SLURM_ARRAY_TASK_ID and
SLURM_RESTART_COUNT and SLURMD_NODENAME, set by Slurm, are read by the array's
tasks. GLIBC_TUNABLES, when set, is the units' own; else the command keeps
glibc's heap between a unit's files with it. PALLORIX_SSH,
PALLORIX_FORKSERVER, PALLORIX_FEED, PALLORIX_PLAN, PALLORIX_SLURM_TOKEN and
PALLORIX_SLURM_SEEN_STATE are set by the command for its own processes."""

Options = collections.namedtuple('Options', [
    'source', 'target', 'jobs', 'jobs_text', 'recursive', 'hosts', 'ssh', 'keep_going',
    'resume', 'state', 'retries', 'stall_timeout', 'quiet', 'progress', 'dry_run',
    'all_hosts', 'unit_seconds', 'slurm', 'sbatch_args', 'detach', 'listing'])
Options.__new__.__defaults__ = (False,)   # listing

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
                   help='N processes at once (per machine with --hosts); 0 means one per '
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
                        "time, memory: '-p short --time=2:00:00'); SBATCH_* variables work too")
    p.add_argument('--detach', action='store_true',
                   help='with --slurm: submit, print the job id and exit 0 (submitted); '
                        '--slurm --resume then follows the job')
    p.add_argument('-k', '--keep-going', action='store_true',
                   help='run every unit even after a file failed, and list the failed files')
    p.add_argument('--resume', action='store_true',
                   help='run only the units that did not prove their end in the last run '
                        'of the same SOURCE_DIR, TARGET_DIR and -r')
    p.add_argument('--state', metavar='DIR',
                   help='keep the plan and the proofs of finished units in DIR')
    p.add_argument('--retries', metavar='N', type=count_value, default=DEFAULT_RETRIES,
                   help='run a unit again up to N times after a machine fault (default %d)'
                        % DEFAULT_RETRIES)
    p.add_argument('--stall-timeout', metavar='SECONDS', type=count_value, default=DEFAULT_STALL,
                   help='end a unit that shows no progress for SECONDS, a machine fault '
                        '(default %d; 0: never)' % DEFAULT_STALL)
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
               ('progress', '--progress')]


def cores():
    return cpus.usable()


def local_slots(jobs):
    if jobs is None or jobs == '0':
        return cores()
    if jobs.endswith('%'):
        return max(1, int(cores() * float(jobs[:-1]) / 100))
    return int(jobs)


def main(argv=None):
    argv = slurm.joined(sys.argv[1:] if argv is None else argv)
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

    found = engine.find_parallel()
    if found is None and not args.slurm:
        say('-j, -r and --hosts need GNU parallel, which is not installed; as root: %s'
            % engine.INSTALL)
        return 1
    if found is not None and not args.slurm and not engine.is_gnu_parallel(found):
        say('%s is not GNU parallel, which -j, -r and --hosts need; as root: %s'
            % (found, engine.INSTALL))
        return 1

    source, target = os.path.abspath(args.source), os.path.abspath(args.target)
    if os.path.realpath(source) == os.path.realpath(target):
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
    env = engine.unit_environment()
    extra_names = [n for n in os.environ.get('PALLORIX_ENV', '').split(',') if n]
    machines = None
    all_hosts = None
    if args.hosts is not None:
        try:
            machines = hostfile.read(args.hosts)
        except hostfile.HostsError as e:
            say(str(e))
            return 1
        all_hosts = [m.login for m in machines]
    options = Options(source=source, target=target, jobs=args.jobs,
                      jobs_text=args.jobs if args.jobs not in (None, '0') else None,
                      recursive=args.recursive, hosts=args.hosts, ssh=args.ssh,
                      keep_going=args.keep_going, resume=args.resume, state=args.state,
                      retries=args.retries, stall_timeout=args.stall_timeout,
                      quiet=args.quiet, progress=args.progress, dry_run=args.dry_run,
                      all_hosts=all_hosts, unit_seconds=unit_seconds, slurm=args.slurm,
                      sbatch_args=args.sbatch_args, detach=args.detach,
                      listing=args.listing)
    if options.slurm and options.dry_run and slurm.missing_commands(env):
        return slurm_dry_run(options)  # no Slurm here to ask: the plan alone
    if options.slurm:
        return slurm.run_slurm(options, env, sbatch_words)
    return spread_run(options, machines=machines, env=env, extra_names=extra_names)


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
    words, problem = slurm.sbatch_args(args.sbatch_args or '')
    if problem:
        p.error(problem)
    return words


def slurm_dry_run(options):
    """The plan as --slurm would cut it; it needs no cluster."""
    tasks = int(options.jobs) if options.jobs not in (None, '0') else None
    try:
        job_state = state.State(options.state or state.default_folder(
            options.source, options.target, options.recursive))
        job_state.check_folder()
    except state.StateError as e:
        say(str(e))
        return 1
    where = 'as one Slurm job array (%s); state in %s' % (
        '%s at once' % dryrun.plural(tasks, 'task') if tasks else 'no cap on the tasks',
        job_state.folder)
    return dryrun.dry_run(options=options, slots=tasks or 1, machines=None,
                          job_state=job_state, where=where)


def local_problem(env):
    """The check of this machine: numpy, cv2 and the module are found on
    the units' path. Finding them costs milliseconds where importing them
    costs a tenth of a second; a library that one of them lacks stops
    the first unit at its import, with the library named, as the single
    job stops."""
    path = [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p] + sys.path
    for name in ('numpy', 'cv2', 'pallorix'):
        try:
            imp.find_module(name, path)
        except ImportError as e:
            return 'this machine cannot %s' % hostfile.missing_text(
                name, str(e) if name == 'pallorix' else 'No module named %s' % name)
    return None


def interrupted(the_run, signum, started):
    """An interrupted run still ends with its summary line."""
    status = run.interrupted_exit(the_run, signum)
    account.summary_line(the_run, started)
    return status


def spread_run(options, machines, env, extra_names):
    hangup_ignored = signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
    started = time.time()
    inline = machines is not None
    env_names = engine.passed_names(env, extra_names) if inline else ()

    # The machines first: their CPUs size the plan. This machine alone
    # (lines of ':') is checked as -j checks it, without starting numpy and
    # cv2 to compare its build with none.
    if machines is not None and all(m.login == ':' for m in machines):
        problem = local_problem(env)
        if problem:
            say(problem)
            return 1
        for m in machines:
            m.slots = m.given or local_slots(None)
        slots = sum(m.slots for m in machines)
        host_lines = [m.line(options.jobs_text) for m in machines]
    elif machines is not None:
        checked = hostfile.check(machines, options, env=env, env_names=env_names)
        if checked.error:
            say(checked.error)
            return 1
        for warning in checked.warnings:
            say('warning: ' + warning)
        machines = checked.machines
        slots = sum(m.slots for m in machines)
        host_lines = [m.line(options.jobs_text) for m in machines]
    else:
        problem = local_problem(env)
        if problem:
            say(problem)
            return 1
        slots = local_slots(options.jobs)
        host_lines = None

    try:
        folder = options.state or state.default_folder(options.source, options.target,
                                                       options.recursive)
    except state.StateError as e:
        say(str(e))
        return 1
    job_state = state.State(folder)
    try:
        job_state.check_folder()
    except state.StateError as e:
        say(str(e))
        return 1

    if options.dry_run:
        return dryrun.dry_run(options=options, slots=slots, machines=machines,
                              job_state=job_state)

    resume = options.resume and job_state.resumable()
    if resume:
        try:
            prepare.check_resume(options, job_state)
        except state.StateError as e:
            say(str(e))
            return 1

    # One run per target: the lock is on TARGET_DIR itself.
    try:
        lock = state.claim_target(options.target)
    except state.Busy as e:
        say(e.args[0])
        return 1
    busy = slurm.busy_text(job_state.folder, options.target, env)
    if busy:
        say(busy)
        if lock is not None:
            os.close(lock)
        return 1

    # Local units fork from a warm interpreter, which starts while the plan
    # is cut and parallel starts; so do those of --hosts on this machine
    # (':'), while other machines' units, which cannot reach it, start
    # their own.
    local = machines is None or any(m.login == ':' for m in machines)
    fork_server = engine.start_fork_server(env) if local else None
    try:
        try:
            units, done_before, total = prepare.prepare(options=options, job_state=job_state,
                                                        slots=slots, resume=resume)
        except (state.StateError, prepare.Changed) as e:
            say(str(e))
            return 1

        out = terminal.Output(options)
        the_run = run.Run(options=options, state=job_state, units=units, slots=slots,
                          hosts=host_lines, ssh=options.ssh, env=env, env_names=env_names,
                          inline=inline, done_before=done_before, total_files=total, out=out,
                          fork_server=fork_server)
        previous = run.install_signals(hangup_ignored)
        try:
            status = the_run.execute()
        except run.Interrupted as e:
            return interrupted(the_run, e.signum, started)
        except KeyboardInterrupt:
            return interrupted(the_run, signal.SIGINT, started)
        finally:
            run.restore_signals(previous)
    finally:
        if fork_server is not None:
            fork_server.stop()
        job_state.close()
        if lock is not None:
            os.close(lock)
    return account.account(the_run=the_run, status=status, job_state=job_state,
                           started=started)
