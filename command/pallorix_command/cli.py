"""The pallorix command: one import of the module, or many through GNU
parallel."""
import argparse
import base64
import collections
import imp
import multiprocessing
import os
import pipes
import re
import signal
import sys
import time

from pallorix_command import display, engine, hosts as hostfile, plan, run, slurm, state

VERSION = '0.2.0'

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
the units without proof. Only one run at a time writes into a TARGET_DIR.
With --hosts every machine must see SOURCE_DIR and TARGET_DIR at the same
paths and have pallorix installed at the same place. With --slurm the same
holds for the cluster's nodes, and the state folder too must be on storage
that they share (the tasks check it).

Exit status: 0 when every file of the plan was converted (by units that
proved their end), 1 when a file or a unit failed or the run could not
start, 2 for a usage error, 128 + the signal when interrupted (130 for
Ctrl-C, 129 for a closed terminal). With --detach, 0 means submitted."""

Options = collections.namedtuple('Options', [
    'source', 'target', 'jobs', 'jobs_text', 'recursive', 'hosts', 'ssh', 'keep_going',
    'resume', 'state', 'retries', 'stall_timeout', 'quiet', 'progress', 'dry_run',
    'all_hosts', 'unit_seconds', 'slurm', 'sbatch_args', 'detach'])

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


class PrintVersion(argparse.Action):
    """--version on stdout, where the other tools print it (Python 2's
    argparse prints it on stderr)."""

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write('pallorix %s\n' % VERSION)
        sys.exit(0)


def parser():
    p = argparse.ArgumentParser(
        prog='pallorix', description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage='%(prog)s [-j N] [-r] [--hosts FILE] [options] [--] SOURCE_DIR TARGET_DIR')
    p.add_argument('--version', action=PrintVersion, nargs=0,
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
                        'state folder) and make nothing')
    p.add_argument('source', metavar='SOURCE_DIR')
    p.add_argument('target', metavar='TARGET_DIR')
    return p


SPREAD_ONLY = [('ssh', '--ssh'), ('keep_going', '--keep-going'), ('resume', '--resume'),
               ('state', '--state'), ('quiet', '--quiet'), ('progress', '--progress'),
               ('dry_run', '--dry-run')]


def cores():
    try:
        return multiprocessing.cpu_count()
    except NotImplementedError:
        return 1


def local_slots(jobs):
    if jobs is None or jobs == '0':
        return cores()
    if jobs.endswith('%'):
        return max(1, int(cores() * float(jobs[:-1]) / 100))
    return int(jobs)


def say(text):
    run.write_out(2, 'pallorix: %s\n' % text)


def main(argv=None):
    argv = slurm.joined(sys.argv[1:] if argv is None else argv)
    p = parser()
    args = p.parse_args(argv)
    sbatch_words = slurm_usage(p, args)
    spread = args.jobs is not None or args.recursive or args.hosts is not None or args.slurm
    explicit = set(a for a in argv if a.startswith('-'))
    if not spread:
        for name, flag in SPREAD_ONLY:
            value = getattr(args, name)
            if value not in (None, False):
                p.error('%s goes with -j, -r or --hosts' % flag)
        for flag in ('--retries', '--stall-timeout'):
            if any(a == flag or a.startswith(flag + '=') for a in explicit):
                p.error('%s goes with -j, -r or --hosts' % flag)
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
                      sbatch_args=args.sbatch_args, detach=args.detach)
    if options.slurm:
        return slurm.run_slurm(options, env, sbatch_words)
    return spread_run(options, machines, env, extra_names)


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
    if args.dry_run:
        p.error('--dry-run does not go with --slurm')
    if args.detach and args.resume:
        p.error('--detach does not go with --resume')
    words, problem = slurm.sbatch_args(args.sbatch_args or '')
    if problem:
        p.error(problem)
    return words


class Output(object):
    def __init__(self, options):
        self.quiet = options.quiet
        if options.progress is not None:
            self.live = options.progress
        else:
            # Not into stdout's lines through `| tee` on the same terminal.
            self.live = os.isatty(2) and not is_pipe(1)
        self.width = terminal_width(2)


def is_pipe(fd):
    import stat
    try:
        return stat.S_ISFIFO(os.fstat(fd).st_mode)
    except OSError:
        return False


def terminal_width(fd):
    try:
        import fcntl
        import struct
        import termios
        rows, columns = struct.unpack('hh', fcntl.ioctl(fd, termios.TIOCGWINSZ, '1234'))
        if columns > 0:
            return columns
    except (IOError, OSError, ImportError):
        pass
    try:
        return int(os.environ.get('COLUMNS', '')) or 80
    except ValueError:
        return 80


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


def spread_run(options, machines, env, extra_names):
    hangup_ignored = signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
    started = time.time()
    inline = machines is not None
    env_names = engine.passed_names(env, extra_names) if inline else ()

    # The machines first: their CPUs size the plan.
    if machines is not None:
        checked = hostfile.check(machines, options, env, env_names)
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
        return dry_run(options, slots, machines, job_state, inline)

    resume = options.resume and job_state.resumable()
    if resume:
        try:
            check_resume(options, job_state)
        except state.StateError as e:
            say(str(e))
            return 1

    # One run per target: the lock is on TARGET_DIR itself, made here as the
    # job would make it (units of one target must not race to make it).
    if not os.path.exists(options.target):
        try:
            os.makedirs(options.target)
        except OSError:
            pass
    try:
        lock = state.lock_target(options.target)
    except state.Busy as e:
        say('another run is writing into %s (%s); wait for it to end, or stop it'
            % (options.target, e.args[0]))
        return 1
    busy = slurm.busy_text(job_state.folder, options.target, env)
    if busy:
        say(busy)
        if lock is not None:
            os.close(lock)
        return 1

    try:
        units, done_before, total = prepare(options, job_state, slots, inline, resume)
    except state.StateError as e:
        say(str(e))
        return 1
    except Changed as e:
        say(str(e))
        return 1

    out = Output(options)
    the_run = run.Run(options, job_state, units, slots, hosts=host_lines, ssh=options.ssh,
                      env=env, env_names=env_names, inline=inline, done_before=done_before,
                      total_files=total, out=out)
    previous = run.install_signals(hangup_ignored)
    try:
        try:
            status = the_run.execute()
        except run.Interrupted as e:
            return run.interrupted_exit(the_run, e.signum)
        except KeyboardInterrupt:
            return run.interrupted_exit(the_run, signal.SIGINT)
    finally:
        run.restore_signals(previous)
        job_state.close()
        if lock is not None:
            os.close(lock)
    return account(the_run, status, job_state, started)


class Changed(Exception):
    pass


def prepare(options, job_state, slots, inline, resume):
    """The units to run: (iterator of run.UnitState, files proven before,
    total files or None while the plan streams)."""
    if resume:
        stored = check_resume(options, job_state)
        try:
            slots, inline, seconds = int(stored[4]), stored[5] == 'True', float(stored[6])
        except ValueError:
            raise state.StateError('%s: the job description is damaged; plan anew without '
                                   '--resume' % job_state.job)
        return resumed(options, job_state, slots, inline, seconds)
    about = state.describe_job(options.source, options.target, options.recursive, slots, inline,
                               options.unit_seconds)
    job_state.start(about)
    walk = plan.walk(options.source, options.target, options.recursive)
    cut = plan.units(walk, slots, plan.INLINE_MAX_BYTES if inline else None,
                     options.unit_seconds)
    return fresh(cut, job_state, inline), 0, None


def check_resume(options, job_state):
    """The stored job's description, when it is this job's."""
    stored = parse_job(job_state.read_job())
    if stored is None or stored[:4] != (state.JOB_FORMAT, options.source, options.target,
                                        str(options.recursive)):
        raise state.StateError(
            '%s holds the state of another job; give --state DIR for this one, or '
            'remove that folder' % job_state.folder)
    return stored


def parse_job(text):
    if not text:
        return None
    lines = text.splitlines()
    if len(lines) != 7:
        return None
    values = [lines[0]] + [line.split(' ', 1)[1] if ' ' in line else '' for line in lines[1:]]
    return tuple(values)


def reference(data, ref, inline):
    return '=' + base64.b64encode(data) if inline else ref


def fresh(cut, job_state, inline):
    count = 0
    for unit in cut:
        data = plan.encoded(unit)
        ref = job_state.add_unit(data)
        make_targets(unit)
        count = unit.number
        yield run.UnitState(unit.number, reference(data, ref, inline), unit.items)
    job_state.end_plan(count)


def resumed(options, job_state, slots, inline, seconds):
    """The stored plan without the units that proved their end. The source
    is held against it by names, not sizes (a file mended after a failure
    may change size): names added or gone, folders new or gone, are
    refused with what changed. A plan that was not finished is cut again
    as the first run cut it; its stored part must come out the same."""
    stored, finished = job_state.stored_units()
    proven = job_state.proven()
    problem = source_change(options, job_state, stored) if finished else None
    if problem:
        raise Changed(changed_text(options, problem))
    keep = stored[-1][0] + stored[-1][1] if stored else 0
    job_state.start(job_state.read_job(), keep_plan=keep)
    todo = []
    total = done_before = 0
    for number, (offset, length) in enumerate(stored, 1):
        data = job_state.read_unit(offset, length)
        unit = plan.decoded(data)
        total += unit.files
        if number in proven:
            done_before += proven[number][0]
            continue
        todo.append(run.UnitState(number, reference(data, '%d+%d' % (offset, length), inline),
                                  unit.items))
        make_targets(unit)
    if not finished:
        walk = plan.walk(options.source, options.target, options.recursive)
        count = 0
        for unit in plan.units(walk, slots, plan.INLINE_MAX_BYTES if inline else None, seconds):
            count = unit.number
            if unit.number <= len(stored):
                offset, length = stored[unit.number - 1]
                if not same_work(plan.decoded(job_state.read_unit(offset, length)), unit):
                    raise Changed(changed_text(options, source_change(options, job_state, stored)
                                               or 'its files changed size'))
                continue
            data = plan.encoded(unit)
            ref = job_state.add_unit(data)
            total += unit.files
            todo.append(run.UnitState(unit.number, reference(data, ref, inline), unit.items))
            make_targets(unit)
        job_state.end_plan(count)
    return iter(todo), done_before, total


def same_work(old, new):
    return [(i.src, i.dst, i.part, i.names) for i in old.items] == \
        [(i.src, i.dst, i.part, i.names) for i in new.items]


def stored_folders(job_state, stored):
    """(folder, names) of the stored plan in its order, shards joined."""
    folder, names = None, None
    for offset, length in stored:
        for item in plan.decoded(job_state.read_unit(offset, length)).items:
            if item.src == folder and item.part:
                names.extend(item.names)
                continue
            if folder is not None:
                yield folder, names
            folder, names = item.src, list(item.names) if item.names is not None else None
    if folder is not None:
        yield folder, names


def source_change(options, job_state, stored):
    """What differs between the stored plan's folders and the source now,
    in the first folder where they part; None when the names agree. Only
    as far as the stored plan goes."""
    walk = plan.walk(options.source, options.target, options.recursive)
    for folder, before in stored_folders(job_state, stored):
        now = next(walk, None)
        if now is None or now.src != folder:
            if now is not None and not os.path.isdir(folder):
                return "'%s' is gone" % display.escaped_path(folder)
            return "the folders below '%s' are not the same" % display.escaped_path(
                os.path.dirname(folder) or folder)
        if (before is None) != (now.names is None):
            return "'%s' %s" % (display.escaped_path(folder),
                                'cannot be listed now' if now.names is None else
                                'can be listed now')
        if before is None:
            continue
        old, new = set(before), set(now.names)
        added = [n for n in now.names if n not in old]
        gone = [n for n in before if n not in new]
        if added or gone:
            return "in '%s', %d names added%s, %d gone%s" % (
                display.escaped_path(folder), len(added), examples(added), len(gone),
                examples(gone))
    if next(walk, None) is not None:
        return 'there are new folders'
    return None


def changed_text(options, what):
    command = ['pallorix'] + (['-r'] if options.recursive else []) + \
        (['-j', options.jobs] if options.jobs else []) + \
        (['--hosts', options.hosts] if options.hosts else []) + [options.source, options.target]
    return ('the source changed since this job was planned: %s; to plan it anew and '
            'convert everything, run: %s' % (what, ' '.join(quote_arg(a) for a in command)))


def examples(names):
    if not names:
        return ''
    shown = ', '.join("'%s'" % display.escaped_path(n) for n in names[:3])
    return ' (%s%s)' % (shown, ', ...' if len(names) > 3 else '')


def quote_arg(text):
    return pipes.quote(text)


def make_targets(unit):
    """Makes a unit's target folders before it starts. The job makes its
    target when it does not exist, a test and a step apart: units of one
    target (its shards, or a folder and one below it) starting together
    would race there, and the loser fail. What cannot be made is left for
    the job to meet as the single job would."""
    for item in unit.items:
        if not os.path.exists(item.dst):
            try:
                os.makedirs(item.dst)
            except OSError:
                pass


def dry_run(options, slots, machines, job_state, inline):
    walk = plan.walk(options.source, options.target, options.recursive)
    out = []
    folders = set()
    files = size = count = 0
    for unit in plan.units(walk, slots, plan.INLINE_MAX_BYTES if inline else None,
                           options.unit_seconds):
        count += 1
        parts = []
        for item in unit.items:
            folders.add(item.src)
            parts.append(describe(item))
        files += unit.files
        size += unit.size
        out.append('unit %d: %d files, %s: %s\n' % (unit.number, unit.files,
                                                    megabytes(unit.size), ', '.join(parts)))
    run.write_out(1, ''.join(out))
    where = ', '.join('%s (%d processes)' % (m.login, m.slots) for m in machines) \
        if machines else 'this machine (%d processes)' % slots
    run.write_out(1, '%d folders, %d files, %s, in %d units; on %s; state in %s\n'
                  % (len(folders), files, megabytes(size), count, where, job_state.folder))
    return 0


def describe(item):
    text = "'%s'" % display.escaped_path(item.src)
    if item.part:
        text += ' shard %s' % item.part
    return text


def megabytes(size):
    return '%.1f MB' % (size / 1e6)


def account(the_run, status, job_state, started):
    """The summary, and the exit status: 0 only when every unit proved its
    end."""
    outcome = the_run.outcome
    elapsed = time.time() - started
    not_started = sum(u.files - u.spent for u in the_run.pending.values())
    # A unit waiting to run again is still pending: counted once.
    pending_units = len(the_run.pending)
    failed = len(outcome.failures)
    complete = (the_run.planned_all and not the_run.pending and not failed
                and outcome.state_error is None)
    stopped = None
    if not complete:
        stopped = outcome.halted or (
            'GNU parallel ended with status %d' % status if status else 'units did not finish')
    the_run.finish_live(stopped)
    if the_run.options.keep_going and failed:
        run.write_out(2, 'pallorix: failed files:\n' + ''.join(
            display.escaped_path(path) + '\n' for path, _ in outcome.failures))
    run.write_out(2, display.summary(outcome.converted, failed,
                                     max(0, not_started), outcome.gone, elapsed))
    if complete:
        job_state.remove()
        return 0
    if not the_run.planned_all:
        say('the plan was not finished')
    elif status and not outcome.halted and not failed:
        say('GNU parallel ended with status %d' % status)
    # Where nothing was converted and no machine failed (no source, a target
    # that is a file) a rerun meets the same, and --resume would not help.
    helps = outcome.converted or outcome.machine_failed or not failed
    if outcome.state_error is None and helps:
        say('%d units did not finish; the same command with --resume runs only those '
            '(state in %s)' % (pending_units, job_state.folder))
    return 1
