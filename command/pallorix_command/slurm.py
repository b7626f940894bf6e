"""pallorix --slurm: the plan run as one Slurm job array.

The plan, its units and their proofs are the other modes' own; only the
engine differs. The command cuts the whole plan, gives each array task one
or more units (contiguous in the plan), writes the task script and the
tasks' unit lists into the state folder, submits with `sbatch --parsable`
and follows the job: squeue about once a second, and the tasks' records
files (the unit runner's records, as in the other modes), read as they
grow. A unit is done only on its own done record. Slurm requeues a task
whose node failed (--requeue); a task that ended without proof for some of
its units is resubmitted, up to --retries times; a task killed at its time
limit is reported as that. Tasks write their own end file, so that nothing
depends on how long Slurm remembers a finished job.

Layout in the state folder:
  slurm/probe           the token of the run, read back by every task
  slurm/job             one line per submission: SUBMISSION JOBID
  slurm/N/task.sh       the task script of submission N
  slurm/N/units-K       the units of task K: NUMBER REF per line
  slurm/N/records-K     what task K's units wrote (records.py)
  slurm/N/task-K.out    task K's output and errors (Slurm's --output)
  slurm/N/end-K         task K's end (slurmtask.end_line)
  slurm/N/halt          a picture fault stopped the run: no unit starts
  slurm/N/keep-going    run every unit after a picture fault
"""
import ast
import binascii
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

from pallorix_command import (account, display, engine, prepare, run, slurmtask, state,
                              terminal)
from pallorix_command.terminal import say
from pallorix_command.state import StateError

COMMANDS = ('sbatch', 'squeue', 'scancel', 'scontrol')
INSTALL = ('on a cluster they are on its login nodes (perhaps after `module load slurm`); '
           'on Debian, as root: apt-get update && apt-get install -y slurm-client')
POLL_SECONDS = 1.0
CANCEL_SECONDS = 60
UNREACHABLE_SECONDS = 10
JOB_NAME = 'pallorix'

# sbatch options that decide what runs, and where its output goes: always
# pallorix's own. Long name: its short form, if any.
OURS = {'--array': 'a', '--export': None, '--export-file': None, '--output': 'o',
        '--error': 'e', '--input': 'i', '--open-mode': None, '--requeue': None,
        '--no-requeue': None, '--wrap': None, '--ntasks': 'n', '--cpus-per-task': 'c',
        '--wait': 'W', '--test-only': None, '--parsable': None}
# sbatch options that take no value of their own word (flags, and the ones
# whose value may only follow an '=').
LONG_FLAGS = set(['--contiguous', '--exclusive', '--hold', '--ignore-pbs', '--no-kill',
                  '--overcommit', '--oversubscribe', '--quiet', '--reboot', '--spread-job',
                  '--use-min-nodes', '--verbose', '--get-user-env', '--nice', '--help',
                  '--usage', '--version', '--requeue', '--no-requeue', '--wait',
                  '--test-only', '--parsable'])
SHORT_FLAGS = set('HhkOQsvVW')
# The environment that would change how sbatch itself behaves for us.
SBATCH_DROPPED = ('SBATCH_WAIT',)
# Pending reasons that do not clear by themselves: the job can never start
# as it was submitted. Each with what the user can do.
NEVER = {
    'PartitionTimeLimit': "the --time asked is over the partition's limit",
    'PartitionNodeLimit': "the nodes asked are over the partition's limit",
    'PartitionConfig': 'the partition cannot give what was asked',
    'BadConstraints': 'no node has what was asked (--constraint, memory, CPUs)',
    'JobHeldUser': 'it was submitted held (--hold)',
    'DependencyNeverSatisfied': 'its --dependency can never be met',
    'InvalidAccount': 'the account is not valid',
    'InvalidQOS': 'the QOS is not valid',
    'QOSMaxWallDurationPerJobLimit': "the --time asked is over the QOS's limit",
    'AssocMaxWallDurationPerJobLimit': "the --time asked is over the account's limit",
}
FINAL = ('COMPLETED', 'FAILED', 'CANCELLED', 'TIMEOUT', 'NODE_FAIL', 'PREEMPTED',
         'BOOT_FAIL', 'DEADLINE', 'OUT_OF_MEMORY')


# ---- the options ----

def sbatch_args(text):
    """(the words of --sbatch-args, None) or (None, what is wrong): the
    options that decide what runs are refused, and so is any word that is
    no option's value (sbatch would take it for the script)."""
    try:
        words = shlex.split(text)
    except ValueError as e:
        return None, '--sbatch-args: %s' % e
    short_ours = dict((v, k) for k, v in OURS.items() if v)
    k = 0
    while k < len(words):
        word = words[k]
        k += 1
        if word.startswith('--'):
            name = word.split('=', 1)[0]
            taken = [o for o in OURS if o.startswith(name)] if len(name) > 2 else []
            if taken:
                return None, ("--sbatch-args: %s is pallorix's own (it decides what runs)"
                              % (name if name in OURS else '%s (%s)' % (name, sorted(taken)[0])))
            if '=' not in word and name not in LONG_FLAGS:
                k += 1
            continue
        if word.startswith('-') and len(word) > 1:
            for n, letter in enumerate(word[1:]):
                if letter in short_ours:
                    return None, ("--sbatch-args: -%s (%s) is pallorix's own (it decides "
                                  "what runs)" % (letter, short_ours[letter]))
                if letter not in SHORT_FLAGS:
                    if n == len(word) - 2:
                        k += 1
                    break
            continue
        return None, ("--sbatch-args: '%s' is no option: the job's script is pallorix's own"
                      % word)
    return words, None


def joined(argv):
    """argv with `--sbatch-args ARGS` as one word: the value of
    --sbatch-args starts with a dash, where argparse takes a separate word
    for an option of its own."""
    out = list(argv)
    for k, word in enumerate(out[:-1]):
        if word == '--':
            break
        if word == '--sbatch-args':
            out[k:k + 2] = ['--sbatch-args=' + out[k + 1]]
            break
    return out


def missing_commands(env):
    path = env.get('PATH', os.defpath).split(os.pathsep)
    return [c for c in COMMANDS if not any(
        os.path.isfile(os.path.join(d or '.', c)) and os.access(os.path.join(d or '.', c), os.X_OK)
        for d in path)]


# ---- asking Slurm ----

# The user's display and filter settings of the commands that the follower
# reads (SQUEUE_STATES=RUNNING hides every pending task, SCANCEL_STATE
# narrows a cancel): the follower's own questions are asked without them.
QUERY_DROPPED_PREFIXES = ('SQUEUE_', 'SCANCEL_', 'SCONTROL_')
QUERY_DROPPED = ('SLURM_TIME_FORMAT', 'SLURM_BITSTR_LEN')


def query_env(env):
    return dict((k, v) for k, v in env.items()
                if not k.startswith(QUERY_DROPPED_PREFIXES) and k not in QUERY_DROPPED)


def client(argv, env):
    """Runs a Slurm client command; returns (status, stdout, stderr). Only
    sbatch sees the user's settings of its own."""
    if argv[0] != 'sbatch':
        env = query_env(env)
    try:
        proc = subprocess.Popen(argv, stdin=open(os.devnull), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, close_fds=True)
    except OSError as e:
        return 127, '', '%s: %s' % (argv[0], e.strerror)
    out, err = proc.communicate()
    return proc.returncode, out, err


class Limits(object):
    """What the cluster allows one array: tasks at most. slurmctld takes an
    array only while the jobs it holds plus the array's tasks stay below
    MaxJobCount: on an empty controller, MaxJobCount - 1 tasks."""

    def __init__(self, max_array_size, max_array_tasks=None, max_job_count=None):
        self.max_array_size = max_array_size
        self.max_array_tasks = max_array_tasks
        self.max_job_count = max_job_count

    @property
    def tasks(self):
        jobs = self.max_job_count - 1 if self.max_job_count is not None else None
        return min(n for n in (self.max_array_size, self.max_array_tasks, jobs)
                   if n is not None)

    def describe(self):
        text = 'MaxArraySize=%d' % self.max_array_size
        if self.max_array_tasks is not None:
            text += ', max_array_tasks=%d' % self.max_array_tasks
        if self.max_job_count is not None:
            text += ', MaxJobCount=%d' % self.max_job_count
        return text


def parse_config(text):
    """Limits of `scontrol show config` output."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition('=')
        if sep:
            values[key.strip()] = value.strip()
    def number(key):
        try:
            return int(values[key].split()[0])
        except (KeyError, ValueError, IndexError):
            return None
    size = number('MaxArraySize')
    if size is None:
        size = 1001
    tasks = None
    for part in values.get('SchedulerParameters', '').split(','):
        if part.startswith('max_array_tasks='):
            try:
                tasks = int(part.split('=', 1)[1])
            except ValueError:
                pass
    return Limits(size, tasks, number('MaxJobCount'))


def cluster_limits(env):
    status, out, err = client(['scontrol', 'show', 'config'], env)
    if status != 0:
        raise StateError('scontrol show config failed (status %d): %s'
                         % (status, (err or out).strip()))
    return parse_config(out)


def expand_indexes(text):
    """Task indexes of squeue's %K: 7, or a folded [2-5,9%2]."""
    text = text.strip('[]').split('%')[0]
    found = []
    for part in text.split(','):
        if re.match(r'^\d+-\d+$', part):
            a, b = part.split('-')
            found.extend(range(int(a), int(b) + 1))
        elif part.isdigit():
            found.append(int(part))
    return found


def job_tasks(job, env, errors=None):
    """{task index: (state, reason)} of the job's tasks that Slurm still
    holds queued or running; {} for a job it no longer knows; None when
    squeue could not answer (its words appended to `errors`)."""
    status, out, err = client(['squeue', '--noheader', '--array', '--job', job,
                               '--format=%K %T %r'], env)
    if status != 0:
        if 'Invalid job id' in err:
            return {}
        if errors is not None:
            errors.append(last_lines(err or out, 1) or 'status %d' % status)
        return None
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        for index in expand_indexes(fields[0]):
            found[index] = (fields[1], fields[2] if len(fields) > 2 else '')
    return found


# What scontrol says of a task that Slurm still holds: not ended, whatever
# squeue showed.
HELD = ('PENDING', 'RUNNING', 'CONFIGURING', 'COMPLETING', 'REQUEUED', 'REQUEUE_HOLD',
        'REQUEUE_FED', 'RESIZING', 'SUSPENDED', 'STOPPED', 'SIGNALING', 'STAGE_OUT')
UNKNOWN = 'UNKNOWN'


def task_state(job, index, env):
    """(JobState, ExitCode) of a task as scontrol tells it; (None, None)
    when Slurm has forgotten it, (UNKNOWN, None) when scontrol could not
    answer."""
    status, out, err = client(['scontrol', 'show', 'job', '%s_%d' % (job, index)], env)
    if status != 0:
        return (None, None) if 'Invalid job id' in err else (UNKNOWN, None)
    found = re.search(r'JobState=(\S+)', out)
    code = re.search(r'ExitCode=(\S+)', out)
    return (found.group(1) if found else None), (code.group(1) if code else None)


def store_options(folder, options):
    """--sbatch-args and -j of the run, for a --resume that gives neither."""
    # A Python literal: the words are bytes, not always UTF-8.
    state.write_file(os.path.join(folder, 'slurm', 'options'),
                     repr({'sbatch_args': options.sbatch_args, 'jobs': options.jobs}) + '\n')


def stored_options(folder, options):
    """options with the stored --sbatch-args and -j where the user gave none."""
    try:
        with open(os.path.join(folder, 'slurm', 'options')) as f:
            stored = ast.literal_eval(f.read())
        stored.get
    except (IOError, ValueError, SyntaxError, AttributeError):
        return options
    if options.sbatch_args is None and stored.get('sbatch_args') is not None:
        options = options._replace(sbatch_args=stored['sbatch_args'])
    if options.jobs is None and stored.get('jobs') is not None:
        options = options._replace(jobs=stored['jobs'], jobs_text=stored['jobs']
                                   if stored['jobs'] != '0' else None)
    return options


def stored_jobs(folder):
    """[(submission, job id)] of the state folder's submissions, in order."""
    try:
        with open(os.path.join(folder, 'slurm', 'job')) as f:
            return [tuple(line.split()) for line in f if len(line.split()) == 2]
    except IOError:
        return []


def running_job(folder, env):
    """(submission, job id) of the state folder's last job while Slurm
    holds any of its tasks queued or running, else None."""
    jobs = stored_jobs(folder)
    if not jobs or missing_commands(env):
        return None
    tasks = job_tasks(jobs[-1][1], env)
    return jobs[-1] if tasks or tasks is None else None


def busy_text(folder, target, env):
    """Why a new run into target must wait, or None: one run per target
    covers a detached array by its job id."""
    found = running_job(folder, env)
    if found is None:
        return None
    return ("job %s of an earlier run into %s is still queued or running; follow it with "
            "the same command and --slurm --resume, or cancel it with: scancel %s"
            % (found[1], display.escaped_path(target), found[1]))


# ---- a task's end ----

TIME_LIMIT = 'DUE TO TIME LIMIT'
NODE_FAILURE = ('DUE TO NODE FAILURE', 'DUE TO PREEMPTION')


def task_end(end, slurm_state, output):
    """What ended a task: 'probe' (it did not see the state folder), 'node'
    (its node cannot run units),
    'timeout', 'ended' (it recorded its end), 'cancelled', 'lost' (its node
    failed, it was preempted, or Slurm forgot it without an end of its
    own), or 'nostart' (the task script itself failed). output is None when
    the task's output file was never made."""
    if output is None:
        # The node could not open the output file in the state folder: it
        # does not see that folder, and the task failed before its probe.
        if end is None and slurm_state == 'FAILED':
            return 'probe'
        output = ''
    if slurmtask.PROBE_MARK in output:
        return 'probe'
    if slurmtask.NODE_MARK in output or (
            end is None and slurm_state == 'FAILED' and 'No module named' in output):
        return 'node'
    if slurm_state == 'TIMEOUT' or TIME_LIMIT in output:
        return 'timeout'
    if end is not None:
        return 'ended'
    if any(text in output for text in NODE_FAILURE) or slurm_state in (
            'NODE_FAIL', 'PREEMPTED', 'BOOT_FAIL'):
        return 'lost'
    if slurm_state == 'CANCELLED':
        return 'cancelled'
    if slurm_state in ('FAILED', 'OUT_OF_MEMORY'):
        return 'nostart'
    return 'lost'


def read_text(path, limit=1 << 20):
    try:
        with open(path, 'rb') as f:
            return f.read(limit)
    except IOError:
        return ''


def last_lines(text, count=3):
    lines = [line for line in text.splitlines() if line.strip()]
    return ' / '.join(lines[-count:])


# ---- the run ----

class Submission(object):
    """One sbatch of units: its folder, its job, what each task holds."""

    def __init__(self, number, folder, tasks, owned=True):
        self.number, self.folder, self.tasks = number, folder, tasks
        self.job = None
        self.owned = owned
        self.offsets = dict((k, 0) for k in range(len(tasks)))
        self.ended = {}        # task index -> what ended it
        self.probes = {}       # task index -> (its node, its words) of a probe refused
        self.why = {}          # task index -> Slurm's state, for the message

    def path(self, name, index):
        return os.path.join(self.folder, '%s-%d' % (name, index))


class SlurmRun(run.Run):
    def __init__(self, options, job_state, units, env, limits, sbatch_words, done_before,
                 total_files, out, adopt=None):
        run.Run.__init__(self, options, job_state, units, 1, env=env, done_before=done_before,
                         total_files=total_files, out=out)
        self.limits = limits
        self.sbatch_words = sbatch_words
        self.slurm_dir = os.path.join(job_state.folder, 'slurm')
        self.adopt = adopt
        self.current = None
        self.detached = None
        self.faulted = set()
        self.given_up = set()
        self.timed_out = set()
        self.stop = None          # what ended the run besides a halt
        self.token = None
        self.harvest_only = False
        self.waiting = ''       # why tasks are pending, for the live line
        self.probe_passed = False  # a task saw the state folder
        self.excluded = set()      # nodes that did not
        self.silent_since = None   # since when squeue has not answered
        self.silent_told = False

    # ---- the plan, whole ----

    def execute(self):
        while self.pull():
            pass
        if self.adopt is not None:
            self.follow_adopted()
        while self.outcome.halted is None and self.stop is None:
            todo = [self.pending[n] for n in sorted(self.pending)
                    if n not in self.faulted | self.given_up | self.timed_out]
            if not todo:
                break
            sub = self.submit(todo)
            if sub is None:
                break
            if self.options.detach:
                self.detached = sub
                return 0
            self.follow(sub)
            self.settle(sub)
        return 0

    def next_number(self):
        numbers = [int(n) for n in os.listdir(self.slurm_dir) if n.isdigit()] \
            if os.path.isdir(self.slurm_dir) else []
        return max(numbers or [0]) + 1

    def submit(self, todo):
        tasks = min(len(todo), self.limits.tasks)
        if tasks < 1:
            self.stop = 'the cluster allows no job arrays (%s)' % self.limits.describe()
            say(self.stop)
            return None
        # Contiguous runs of the plan, the first ones one unit longer.
        share, extra = divmod(len(todo), tasks)
        groups, at = [], 0
        for k in range(tasks):
            size = share + (1 if k < extra else 0)
            groups.append(todo[at:at + size])
            at += size
        try:
            sub = self.write_submission(groups)
        except (IOError, OSError) as e:
            self.fail_state(state.failure('write', self.slurm_dir, e))
            return None
        command = self.sbatch_command(sub, tasks)
        env = dict(self.env)
        env[slurmtask.TOKEN_ENV] = self.token
        for name in SBATCH_DROPPED:
            env.pop(name, None)
        status, out, err = client(command, env)
        job = out.strip().split(';')[0]
        if status != 0 or not job.isdigit():
            self.stop = 'sbatch refused the array'
            say('sbatch refused the array of %d tasks (status %d): %s%s'
                % (tasks, status, last_lines(err or out), self.refusal_hint(err)))
            return None
        sub.job = job
        try:
            with open(os.path.join(self.slurm_dir, 'job'), 'a') as f:
                f.write('%d %s\n' % (sub.number, job))
        except (IOError, OSError) as e:
            self.fail_state(state.failure('write', self.slurm_dir, e))
        self.current = sub
        return sub

    def refusal_hint(self, err):
        # sbatch's words when the array passes MaxArraySize or max_array_tasks.
        if 'Invalid job array' in err:
            return '; the cluster allows %s' % self.limits.describe()
        if 'Resource temporarily unavailable' in err:
            return ('; the controller holds at most MaxJobCount=%s jobs, each task of an '
                    'array counting as one, and the queue has no room for these now: run the '
                    'same command with --resume later' % self.limits.max_job_count)
        return ''

    def write_submission(self, groups):
        if not os.path.isdir(self.slurm_dir):
            os.makedirs(self.slurm_dir)
        if self.token is None:
            self.token = binascii.hexlify(os.urandom(16))
            state.write_file(os.path.join(self.slurm_dir, 'probe'), self.token + '\n')
            store_options(self.state.folder, self.options)
        number = self.next_number()
        folder = os.path.join(self.slurm_dir, str(number))
        os.mkdir(folder)
        for k, group in enumerate(groups):
            state.write_file(os.path.join(folder, 'units-%d' % k),
                             ''.join('%d %s\n' % (u.number, u.ref) for u in group))
        if self.options.keep_going:
            state.write_file(os.path.join(folder, 'keep-going'), '')
        script = os.path.join(folder, 'task.sh')
        state.write_file(script, '#!/bin/sh\n# One task of pallorix\'s Slurm job array.\n'
                         'exec %s -m pallorix_command.slurmtask %s %d\n'
                         % (engine.quote(sys.executable), engine.quote(self.state.folder),
                            number))
        return Submission(number, folder, groups)

    def sbatch_command(self, sub, tasks):
        words = self.sbatch_words
        if self.excluded:
            # After the user's own: sbatch takes the last --exclude.
            given = [w.split('=', 1)[1] for w in words if w.startswith('--exclude=')]
            words = words + ['--exclude=' + ','.join(given + sorted(self.excluded))]
        return sbatch_command(sub.folder, tasks, self.options.jobs, words)

    # ---- a job that runs already (--resume) ----

    def follow_adopted(self):
        number, job = self.adopt
        folder = os.path.join(self.slurm_dir, number)
        groups = []
        k = 0
        while os.path.exists(os.path.join(folder, 'units-%d' % k)):
            try:
                listed = slurmtask.read_units(os.path.join(folder, 'units-%d' % k))
            except (IOError, ValueError):
                listed = []
            groups.append([self.pending[n] for n, _ in listed if n in self.pending])
            k += 1
        sub = Submission(int(number), folder, groups, owned=False)
        sub.job = job
        self.current = sub
        tasks = job_tasks(job, self.env)
        if tasks:
            say('following job %s of an earlier run (%d tasks queued or running); Ctrl-C '
                'stops following, not the job' % (job, len(tasks)))
            self.follow(sub)
        else:
            # Over: only its proofs count; its faults are met again.
            self.harvest_only = True
            self.follow(sub)
            self.harvest_only = False
        self.current = None

    # ---- following ----

    def follow(self, sub):
        """squeue about once a second; the tasks' own files, the records
        and the ends, five times as often (they cost the scheduler nothing)."""
        tasks, asked = None, 0
        while True:
            fresh = time.time() - asked >= POLL_SECONDS
            if fresh:
                errors, before = [], time.time()
                tasks, asked = job_tasks(sub.job, self.env, errors), time.time()
                self.unreachable(tasks, errors, before)
                self.pending_reasons(sub, tasks)
            self.read_tasks(sub, tasks, gone=fresh)
            if self.stop is not None and sub.owned and sub.job:
                self.cancel(sub)
            if len(sub.ended) == len(sub.tasks) or (self.stop is not None and not sub.owned):
                return
            self.draw()
            time.sleep(POLL_SECONDS / 5)

    def unreachable(self, tasks, errors, asked):
        """Says once when squeue stops answering, and when it is back;
        `asked` is when the call began (a squeue that cannot reach the
        controller takes seconds to say so)."""
        if tasks is not None:
            if self.silent_since is not None and self.silent_told:
                self.clear_live()
                say('squeue answers again after %d s' % (time.time() - self.silent_since))
            self.silent_since, self.silent_told = None, False
            return
        if self.silent_since is None:
            self.silent_since = asked
        if not self.silent_told and time.time() - self.silent_since >= UNREACHABLE_SECONDS:
            self.silent_told = True
            self.clear_live()
            say('squeue has not answered for %d s (%s); waiting for Slurm, the tasks go on'
                % (UNREACHABLE_SECONDS, errors[-1] if errors else 'no answer'))

    def pending_reasons(self, sub, tasks):
        """Why tasks wait, for the live line; a reason that never clears
        stops the run (the follower's loop cancels the job it owns)."""
        reasons = {}
        for slurm_state, reason in (tasks or {}).values():
            if slurm_state == 'PENDING' and reason not in ('', 'None', '(null)'):
                reasons[reason] = reasons.get(reason, 0) + 1
        self.waiting = ', '.join('%d pending (%s)' % (n, r) for r, n in sorted(reasons.items()))
        never = sorted(r for r in reasons if r in NEVER)
        if not never or self.stop is not None or self.harvest_only:
            return
        reason = never[0]
        self.stop = 'job %s cannot start: %s' % (sub.job, reason)
        self.clear_live()
        if sub.owned:
            say('job %s cannot start: Slurm holds its tasks pending for %s (%s), which does '
                'not clear by itself; cancelling it' % (sub.job, reason, NEVER[reason]))
        else:
            say('job %s cannot start: Slurm holds its tasks pending for %s (%s), which does '
                'not clear by itself; cancel it with: scancel %s'
                % (sub.job, reason, NEVER[reason], sub.job))

    def live_text(self, stopped=None):
        text = run.Run.live_text(self, stopped)
        if self.waiting and not stopped:
            text = display.cut(text + '; ' + self.waiting, self.live.width)
        return text

    def read_tasks(self, sub, tasks, final=False, gone=True):
        """Reads what the tasks wrote; a task has ended with its end file,
        or (`gone`: tasks is squeue's answer of just now) when Slurm no
        longer holds it."""
        for index in range(len(sub.tasks)):
            if index in sub.ended:
                continue
            slurm = tasks.get(index) if tasks else None
            if slurm is not None and slurm[0] == 'PENDING' and not final:
                continue
            self.read_records(sub, index)
            if os.path.exists(sub.path('end', index)):
                self.task_ended(sub, index)
            elif gone and tasks is not None and slurm is None:
                # squeue may miss a task (a requeue, a filter): it has ended
                # only when scontrol too holds it no more.
                asked = False
                if sub.job and not self.harvest_only and not final:
                    asked = task_state(sub.job, index, self.env)[0]
                    if asked in HELD or asked == UNKNOWN:
                        continue
                self.task_ended(sub, index, asked)

    def read_records(self, sub, index):
        path = sub.path('records', index)
        try:
            with open(path, 'rb') as f:
                f.seek(sub.offsets[index])
                data = f.read()
        except IOError:
            return
        cut = data.rfind('\n') + 1
        sub.offsets[index] += cut
        for line in data[:cut].splitlines(True):
            self.on_task_record(index, line)

    def task_ended(self, sub, index, slurm_state=False):
        """slurm_state: what scontrol said of it just now, False if not asked."""
        self.read_records(sub, index)
        end = read_text(sub.path('end', index)) or None
        output_path = os.path.join(sub.folder, 'task-%d.out' % index)
        output = read_text(output_path) if os.path.exists(output_path) else None
        if slurm_state is False:
            slurm_state = None
            if end is None and sub.job and not self.harvest_only:
                slurm_state, _ = task_state(sub.job, index, self.env)
        kind = task_end(end, slurm_state, output)
        output = output or ''
        sub.ended[index] = kind
        sub.why[index] = (slurm_state, output)
        # What it started and did not prove is no progress.
        for number in [n for n, a in self.attempts.items() if a.task == index]:
            del self.attempts[number]
        if kind in ('probe', 'node') and not self.harvest_only:
            # Judged once the submission is over: one node that does not see
            # the folder (or cannot run units), or none that does.
            sub.probes[index] = (self.task_node(sub, index), last_lines(output, 1), kind)

    def probe_refusals(self, sub):
        """The nodes whose tasks did not see the state folder: left out of
        the next submission while other tasks saw it; the run stops when no
        task ever did."""
        if not sub.probes or self.stop is not None:
            return
        nodes = sorted(set(node for node, _, _ in sub.probes.values()))
        node, text, kind = sorted(sub.probes.values())[0]
        if not self.probe_passed or None in nodes or not set(nodes) - self.excluded:
            if kind == 'node':
                self.stop = 'no node can run the units'
                self.clear_live()
                say('no task could run its units: %s; install pallorix and its libraries at '
                    'the same place on the nodes' % text.replace('pallorix task: ', ''))
                return
            self.stop = 'the state folder is not shared'
            self.outcome.state_error = self.stop
            self.clear_live()
            say('the tasks do not see the state folder %s as this machine does (%s); it must '
                'be on storage that the nodes share: give --state DIR on shared storage'
                % (display.escaped_path(self.state.folder), text or
                   'on node %s, Slurm could not make the task\'s output file in it'
                   % (node or '?')))
            return
        self.excluded.update(nodes)
        self.clear_live()
        if kind == 'node':
            told = text.replace('pallorix task: ', '') if slurmtask.NODE_MARK in text else \
                'node %s cannot run units (%s)' % (node, text)
            say('%s; its units run on the other nodes; leave it out of later runs with '
                '--sbatch-args --exclude=%s' % (told, ','.join(nodes)))
            return
        say('node %s does not see the state folder %s as this machine does (%s); its units '
            'run on the other nodes; leave it out of later runs with --sbatch-args '
            '--exclude=%s' % (','.join(nodes), display.escaped_path(self.state.folder),
                              text or "Slurm could not make the task's output file in it",
                              ','.join(nodes)))

    def task_node(self, sub, index):
        status, out, _ = client(['scontrol', 'show', 'job', '%s_%d' % (sub.job, index)],
                                self.env)
        found = re.search(r'\bBatchHost=(\S+)', out) if status == 0 else None
        return found.group(1) if found else None

    def on_task_record(self, index, line):
        parsed = run.records.whole_record(line)
        if parsed is None:
            return
        number, kind, fields = parsed
        if kind == 'S':
            self.probe_passed = True
            unit = self.pending.get(number)
            if unit is None:
                return
            attempt = run.Attempt(unit)
            attempt.host = fields[0]
            attempt.task = index
            self.attempts[number] = attempt
            return
        attempt = self.attempts.get(number)
        if attempt is None:
            return
        if kind == 'X' and self.harvest_only:
            del self.attempts[number]
            return
        self.on_record(line)
        if kind == 'D':
            self.on_end(number, attempt.host, 0, 0)
        elif kind == 'X':
            self.on_end(number, attempt.host, 0, 0)

    def job_fault(self, attempt, index, name, exception):
        self.faulted.add(attempt.unit.number)
        run.Run.job_fault(self, attempt, index, name, exception)

    def unit_failed(self, unit, why, attempt):
        self.given_up.add(unit.number)
        run.Run.unit_failed(self, unit, why, attempt)

    def halt(self, why):
        """No unit starts after this; the running ones finish. The tasks see
        the halt file; the ones still queued are cancelled."""
        if self.outcome.halted is not None:
            return
        self.outcome.halted = why
        sub = self.current
        if sub is None:
            return
        try:
            state.write_file(os.path.join(sub.folder, 'halt'), why + '\n')
        except (IOError, OSError):
            pass
        if sub.owned and sub.job:
            client(['scancel', '--state=PENDING', sub.job], self.env)

    def fail_state(self, e):
        if self.outcome.state_error is None:
            self.outcome.state_error = str(e)
            self.clear_live()
            say('%s; starting no more units' % e)
        self.halt('the job state could not be written')

    # ---- after a submission ----

    def settle(self, sub):
        """What the job's end means for its units without proof."""
        self.probe_refusals(sub)
        told = set()
        for index, group in enumerate(sub.tasks):
            kind = sub.ended.get(index, 'lost')
            left = [u for u in group if u.number in self.pending and
                    u.number not in self.faulted | self.given_up]
            if not left or self.outcome.halted is not None or kind in ('probe', 'node'):
                continue
            where = 'task %d of job %s' % (index, sub.job)
            items = run.describe_items([i for u in left for i in u.items][:3])
            if kind == 'timeout':
                self.timed_out.update(u.number for u in left)
                if 'timeout' not in told:
                    told.add('timeout')
                    self.clear_live()
                    say("%s was killed at its time limit (units of %s); give the tasks more "
                        "time with --sbatch-args '--time=...' (or larger -j), and run the same "
                        "command with --resume" % (where, items))
                continue
            if kind == 'cancelled':
                if self.stop is None:
                    self.stop = 'job %s was cancelled' % sub.job
                    self.clear_live()
                    say('%s was cancelled (scancel)' % where)
                continue
            slurm_state, output = sub.why.get(index, (None, ''))
            if kind == 'nostart':
                why = 'failed (%s): %s' % (slurm_state, last_lines(output) or 'no output')
                for unit in left:
                    self.unit_failed(unit, '%s %s' % (where, why), run.Attempt(unit))
                continue
            if kind == 'lost':
                cause = '%s: its node failed, or it was preempted' % (
                    slurm_state or 'Slurm holds no state of it')
            else:
                cause = 'a unit crashed or was killed'
            tail = last_lines(output)
            why = 'ended without proof for %d units (%s%s)' % (
                len(left), cause, ': ' + tail if tail else '')
            again = []
            for unit in left:
                unit.tries += 1
                if unit.tries > self.options.retries:
                    self.unit_failed(unit, '%s %s' % (where, why), run.Attempt(unit))
                else:
                    again.append(unit)
            if again:
                self.clear_live()
                say('%s %s, of %s; submitting them again' % (where, why, items))

    # ---- the end ----

    def cancel(self, sub):
        """scancel, and wait until Slurm holds none of the job's tasks."""
        client(['scancel', sub.job], self.env)
        deadline = time.time() + CANCEL_SECONDS
        while time.time() < deadline:
            tasks = job_tasks(sub.job, self.env)
            if tasks == {}:
                break
            time.sleep(0.2)
        self.read_tasks(sub, {}, final=True)

    def interrupted(self, signum):
        sub = self.current
        self.clear_live()
        if sub is not None and sub.job and sub.owned:
            self.cancel(sub)
            say('interrupted; job %s cancelled; the same command with --resume runs the '
                'units that did not finish' % sub.job)
        elif sub is not None and sub.job:
            self.read_tasks(sub, job_tasks(sub.job, self.env) or {})
            say('stopped following job %s, which goes on; follow it again with the same '
                'command, or cancel it with: scancel %s' % (sub.job, sub.job))
        else:
            say('interrupted; the same command with --resume runs the units that did not '
                'finish')
        return 128 + signum


def interrupted(the_run, signum, started):
    """Like every spread run, an interrupted one ends with its summary."""
    status = the_run.interrupted(signum)
    account.summary_line(the_run, started)
    return status


def sbatch_command(folder, tasks, jobs, words):
    """The sbatch line of a submission's folder."""
    # % starts Slurm's file name patterns: the folder's own are doubled.
    output = os.path.join(folder.replace('%', '%%'), 'task-%a.out')
    cap = ''
    if jobs not in (None, '0'):
        cap = '%%%d' % int(jobs)
    return (['sbatch', '--parsable', '--job-name=' + JOB_NAME] + words +
            ['--array=0-%d%s' % (tasks - 1, cap), '--ntasks=1', '--cpus-per-task=1',
             '--requeue', '--export=ALL', '--open-mode=append', '--output=' + output,
             '--error=' + output, os.path.join(folder, 'task.sh')])


def dry_run(options, job_state, limits, words):
    """The plan, the array it would be and its sbatch line; nothing is
    submitted or made."""
    from pallorix_command import dryrun

    tasks = []

    def where(count):
        tasks.append(min(count, limits.tasks))
        return 'Slurm as one job array of %d tasks (%s)' % (tasks[0], limits.describe())
    status = dryrun.dry_run(options=options, slots=1, machines=None, job_state=job_state,
                            where=where)
    if tasks and tasks[0] > 0:
        line = sbatch_command(os.path.join(job_state.folder, 'slurm', '1'), tasks[0],
                              options.jobs, words)
        terminal.write_out(1, 'sbatch line: %s\n' % ' '.join(engine.quote(w) for w in line))
    return status


def remove(folder):
    shutil.rmtree(os.path.join(folder, 'slurm'), ignore_errors=True)


# ---- the command ----

def run_slurm(options, env, words):
    """pallorix --slurm: returns the exit status."""
    from pallorix_command import cli
    started = time.time()
    hangup_ignored = run.signal.getsignal(run.signal.SIGHUP) == run.signal.SIG_IGN
    missing = missing_commands(env)
    if missing:
        say('--slurm needs Slurm\'s commands %s, and %s not on PATH; %s'
            % (', '.join(COMMANDS), ', '.join(missing) + (' is' if len(missing) == 1 else
                                                            ' are'), INSTALL))
        return 1
    problem = cli.local_problem(env)
    if problem:
        say(problem)
        return 1
    try:
        folder = options.state or state.default_folder(options.source, options.target,
                                                       options.recursive)
        job_state = state.State(folder)
        job_state.check_folder()
    except StateError as e:
        say(str(e))
        return 1
    try:
        limits = cluster_limits(env)
    except StateError as e:
        if options.dry_run:
            return cli.slurm_dry_run(options)  # no cluster answers: the plan alone
        say(str(e))
        return 1
    if options.dry_run:
        return dry_run(options, job_state, limits, words)
    slots = int(options.jobs) if options.jobs not in (None, '0') else 1

    try:
        lock = state.claim_target(options.target)
    except state.Busy as e:
        say(e.args[0])
        return 1
    try:
        running = running_job(folder, env)
        if running is not None and not options.resume:
            say(busy_text(folder, options.target, env))
            return 1
        resume = options.resume and job_state.resumable()
        if not resume:
            remove(folder)
        else:
            options = stored_options(folder, options)
            words = sbatch_args(options.sbatch_args or '')[0] or []
            slots = int(options.jobs) if options.jobs not in (None, '0') else 1
        adopt = None
        if resume and stored_jobs(folder):
            adopt = running or stored_jobs(folder)[-1]
        try:
            units, done_before, total = prepare.prepare(
                options=options, job_state=job_state, slots=slots, resume=resume)
        except (StateError, prepare.Changed) as e:
            say(str(e))
            return 1
        out = terminal.Output(options)
        the_run = SlurmRun(options, job_state, units, env, limits, words, done_before, total,
                           out, adopt=adopt)
        previous = run.install_signals(hangup_ignored)
        try:
            try:
                the_run.execute()
            except run.Interrupted as e:
                return interrupted(the_run, e.signum, started)
            except KeyboardInterrupt:
                return interrupted(the_run, run.signal.SIGINT, started)
        finally:
            run.restore_signals(previous)
            job_state.close()
    finally:
        if lock is not None:
            os.close(lock)
    if the_run.detached is not None:
        job = the_run.detached.job
        # The job id alone on stdout, as sbatch --parsable gives it.
        run.write_out(1, '%s\n' % job)
        say('submitted job %s (%d tasks); follow it with: %s; cancel it with: scancel %s'
            % (job, len(the_run.detached.tasks), follow_command(options), job))
        return 0
    if the_run.stop is not None and the_run.outcome.halted is None:
        the_run.outcome.halted = the_run.stop
    status = account.account(the_run, 0, job_state, started)
    if status in (0, account.GONE_STATUS):
        remove(folder)
        try:
            os.rmdir(folder)
        except OSError:
            pass
    return status


def follow_command(options):
    words = ['pallorix', '--slurm', '--resume'] + (['-r'] if options.recursive else []) + \
        (['--state', options.state] if options.state else []) + \
        ['--', options.source, options.target]
    return ' '.join(engine.quote(display.escaped_path(w)) for w in words)
