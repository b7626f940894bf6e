"""Slurm job arrays as the engine (--slurm): the plan's units run as the
tasks of one array, followed to its end.

The engine cuts the whole plan, gives each array task a share of the units
(contiguous in the plan; -j N makes N tasks), writes the task script, the
queue of the submission's units and each task's share into the state
folder, submits with `sbatch --parsable` and follows the
job: squeue, and the tasks' records files (the unit runner's records, as
on every engine), read as they grow, less often while nothing changes. The
ledger decides what the records prove. Slurm requeues a task whose node
failed (--requeue); the units a task left without proof run again in the
next submission, as the ledger's retry policy allows; a task killed at its
time limit is reported as that. Tasks write their own end file, so that
nothing depends on how long Slurm remembers a finished job.

Layout in the state folder:
  slurm/probe           the token of the run, read back by every task
  slurm/job             one line per submission: SUBMISSION JOBID
  slurm/N/task.sh       the task script of submission N
  slurm/N/units-K       the units of task K: NUMBER REF per line
  slurm/N/token-K       task K's token, which its units' records carry
  slurm/N/units         every unit of the submission, the tasks' shared
                        queue: NUMBER REF per line
  slurm/N/units-K       task K's share, which it takes first
  slurm/N/claims/NUMBER the task that took the unit (slurmtask.claim)
  slurm/N/records-K     what task K's units wrote (records.py)
  slurm/N/rest-K.NUMBER the rest of a unit that task K, run again after a
                        requeue, runs (slurmtask.rest_ref)
  slurm/N/task-K.out    task K's output and errors (Slurm's --output)
  slurm/N/end-K         task K's end (slurmtask.end_line)
  slurm/N/halt          a picture fault stopped the run: no unit starts
  slurm/N/keep-going    run every unit after a picture fault
"""
import ast
import binascii
import os
import re
import shutil
import subprocess
import sys
import time

from pallorix_command import (claims, display, dryrun, machines, records, sbatchargs,
                              slurmtask, state, terminal)
from pallorix_command.clock import monotonic
from pallorix_command.engines.base import Engine, EngineError
from pallorix_command.ledger import Attempt, describe_items
from pallorix_command.state import StateError
from pallorix_command.terminal import say
from pallorix_command.unitenv import quote

COMMANDS = ('sbatch', 'squeue', 'scancel', 'scontrol')
INSTALL = ('on a cluster they are on its login nodes (perhaps after `module load slurm`); '
           'on Debian, as root: apt-get update && apt-get install -y slurm-client')
# Following a job: the pause between looks at the tasks' files, and
# between squeue calls, grows by half at each look that finds nothing new
# (no task started or ended) up to its longest, and is short again when
# something is new; on shared storage a look costs a stat of the
# submission's folder and an open of each running task's records.
LOOK_SECONDS = (0.5, 10.0)
SQUEUE_SECONDS = (1.0, 30.0)
# The age from which the live line tells how old its news are.
NEWS_AGE_SHOWN = 3.0
CANCEL_SECONDS = 60
UNREACHABLE_SECONDS = 10
JOB_NAME = 'pallorix'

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


# ---- the options ----

def missing_commands(env):
    path = env.get('PATH', os.defpath).split(os.pathsep)
    return [c for c in COMMANDS if not any(
        os.path.isfile(os.path.join(d or '.', c)) and os.access(os.path.join(d or '.', c), os.X_OK)
        for d in path)]


# ---- asking Slurm ----

# The user's display and filter settings of the commands that the follower
# reads (SQUEUE_STATES=RUNNING hides every pending task, SCANCEL_STATE
# narrows a cancel): the follower's own questions are asked without them.
QUERY_DROPPED_PREFIXES = ('SQUEUE_', 'SCANCEL_', 'SCONTROL_', 'SINFO_')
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
    """{task index: (state, reason, node)} of the job's tasks that Slurm still
    holds queued or running; {} for a job it no longer knows; None when
    squeue could not answer (its words appended to `errors`)."""
    status, out, err = client(['squeue', '--noheader', '--array', '--job', job,
                               '--format=%K %T %r %N'], env)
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
            found[index] = (fields[1], fields[2] if len(fields) > 2 else '',
                            fields[3] if len(fields) > 3 else '')
    return found


# A node in these states (sinfo's %T), or one that does not answer (a *
# after its state), takes its tasks down with it.
FAILING_NODE = ('down', 'drain', 'fail')


def failing_nodes(nodes, env):
    """{node: (state, reason)} of those nodes that are going down or are
    down, as sinfo tells it; {} when it does not answer."""
    status, out, _ = client(['sinfo', '--noheader', '--Node', '--nodes=' + ','.join(sorted(nodes)),
                             '--format=%N|%T|%E'], env)
    found = {}
    if status != 0:
        return found
    for line in out.splitlines():
        fields = line.split('|', 2)
        if len(fields) == 3 and fields[0].strip() in nodes and (
                fields[1].endswith('*') or any(w in fields[1].lower() for w in FAILING_NODE)):
            found[fields[0].strip()] = (fields[1].strip(), fields[2].strip())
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


# ---- a task's end ----

TIME_LIMIT = 'DUE TO TIME LIMIT'
NODE_FAILURE = ('DUE TO NODE FAILURE', 'DUE TO PREEMPTION')
# slurmstepd's word for a plain scancel: no "DUE TO" after the time.
CANCELLED_LINE = re.compile(r'\*\*\* (?:JOB|STEP) \S+ ON \S+ CANCELLED AT \S+ \*\*\*')


def task_end(end, slurm_state, output):
    """What ended a task: 'probe' (it did not see the state folder), 'node'
    (its node cannot run units),
    'timeout', 'ended' (it recorded its end), 'cancelled' (scancel, as Slurm
    or the task's output says), 'lost' (its node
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
    if slurm_state in (None, UNKNOWN) and CANCELLED_LINE.search(output):
        # Slurm forgot the task (MinJobAge) before it was asked: a
        # cancelled task must not be taken for a lost one and run again.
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
        # tasks: each task's share; any task may run any unit of them.
        self.number, self.folder, self.tasks = number, folder, tasks
        self.units = [u for group in tasks for u in group]
        self.job = None
        self.owned = owned
        self.offsets = dict((k, 0) for k in range(len(tasks)))
        self.ended = {}        # task index -> what ended it
        self.probes = {}       # task index -> (its node, its words) of a probe refused
        self.why = {}          # task index -> Slurm's state, for the message
        self.stamp = None      # the folder's time at the last look
        self.tokens = {}       # task index -> its token
        self.nodes = {}        # task index -> the node it was last seen running on
        self.refs = None       # unit number -> the plan reference its tasks ran
        self.rests = {}        # unit number -> its rest, which its task run again runs
        self.unknown = set()   # units whose task runs again what the ledger does not hold

    def ref(self, number):
        """The plan reference that the submission's tasks ran unit `number`
        by, or None."""
        if self.refs is None:
            self.refs = {}
            names = ['units'] + ['units-%d' % k for k in range(len(self.tasks))]
            for name in names:
                try:
                    listed = slurmtask.read_units(os.path.join(self.folder, name))
                except (IOError, ValueError):
                    continue
                for n, ref in listed:
                    self.refs.setdefault(n, ref)
        return self.refs.get(number)

    def path(self, name, index):
        return os.path.join(self.folder, '%s-%d' % (name, index))

    def runs(self, unit):
        """Whether a task of the submission runs the unit as the ledger
        holds it: as submitted, or the rest that a task run again runs."""
        rest = self.rests.get(unit.number)
        return unit.ref == (rest.ref if rest is not None else self.ref(unit.number))

    def token(self, index):
        """Task index's token (written at submission, or read back for a
        job that was submitted by an earlier run), or None."""
        if index not in self.tokens:
            self.tokens[index] = slurmtask.read_token(self.path('token', index))
        return self.tokens[index]


def prepare(options, env, words):
    """The engine for these options, or EngineError: Slurm's commands are
    here, the units can start on this machine, and the cluster answers
    with its limits. A dry run needs none of them but the answer; without
    it, it shows the plan alone."""
    missing = missing_commands(env)
    if missing:
        if options.dry_run:
            return SlurmEngine(options, env, None, words)
        raise EngineError('--slurm needs Slurm\'s commands %s, and %s not on PATH; %s'
                          % (', '.join(COMMANDS), ', '.join(missing) +
                             (' is' if len(missing) == 1 else ' are'), INSTALL))
    problem = machines.local_problem(env)
    if problem:
        raise EngineError(problem)
    try:
        limits = cluster_limits(env)
    except StateError as e:
        if not options.dry_run:
            raise EngineError(str(e))
        limits = None
    return SlurmEngine(options, env, limits, words)


class SlurmEngine(Engine):
    """The plan's units as one Slurm job array, followed to its end."""
    name = 'Slurm'

    def __init__(self, options, env, limits, sbatch_words):
        self.options = options
        self.env = env
        self.limits = limits
        self.sbatch_words = sbatch_words
        self.slots = slots_of(options)
        self.slurm_dir = None
        self.running = {}         # unit number -> Attempt, started by a task
        self.adopt = None
        self.current = None
        self.timed_out = set()
        self.stop = None          # what ended the run besides a halt
        self.token = None
        self.harvest_only = False
        self.waiting = ''       # why tasks are pending, for the live line
        self.probe_passed = False  # a task saw the state folder
        self.excluded = set()      # nodes that did not
        self.silent_since = None   # since when squeue has not answered
        self.answered = None       # when it last did
        self.silent_why = None     # its words when it last failed
        self.silent_told = False
        self.looked = None         # the last look at the tasks' files
        self.failing = {}          # node -> its state, told
        self.kept = {}             # unit number -> the rest of it, after a task's end

    # ---- what the driver asks of every engine ----

    @staticmethod
    def busy(folder, target, env):
        """Why a new run into target must wait, or None: one run per
        target covers an array that runs without the command."""
        found = running_job(folder, env)
        if found is None:
            return None
        return ("job %s of an earlier run into %s (state in %s) is still queued or running; "
                "follow it with that run's command and --slurm --resume, or cancel it with: "
                "scancel %s" % (found[1], display.escaped_path(target),
                                display.escaped_path(folder), found[1]))

    @staticmethod
    def remove_state(folder):
        shutil.rmtree(os.path.join(folder, 'slurm'), ignore_errors=True)

    def dry_run(self, job_state):
        if self.limits is None:
            return plan_only(self.options, job_state)
        return dry_run(self.options, job_state, self.limits, self.sbatch_words)

    def begin(self, job_state, resume):
        """A fresh run starts without the Slurm state of an earlier one; a
        resumed one keeps its sbatch options and -j, and follows its last
        job first."""
        self.slurm_dir = os.path.join(job_state.folder, 'slurm')
        if not resume:
            self.remove_state(job_state.folder)
            return
        self.options = stored_options(job_state.folder, self.options)
        words, problem = sbatchargs.parse(self.options.sbatch_args or '')
        if problem:
            raise EngineError('%s (kept by the run being resumed; give --sbatch-args anew)'
                              % problem)
        self.sbatch_words = words
        self.slots = slots_of(self.options)
        jobs = stored_jobs(job_state.folder)
        if jobs:
            self.adopt = running_job(job_state.folder, self.env) or jobs[-1]

    def report_detached(self):
        job = self.detached.job
        # The job id alone on stdout, as sbatch --parsable gives it.
        terminal.write_out(1, '%s\n' % job)
        say('submitted job %s (%d tasks); follow it with: %s; cancel it with: scancel %s'
            % (job, len(self.detached.tasks), follow_command(self.options), job))
        return 0

    # ---- the plan, whole ----

    def run(self):
        ledger = self.ledger
        while ledger.pull():
            pass
        if self.adopt is not None:
            self.follow_adopted()
        while ledger.outcome.halted is None and self.stop is None:
            todo = self.todo()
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
        if self.stop is not None and ledger.outcome.halted is None:
            ledger.outcome.halted = self.stop
        return 0

    def todo(self):
        """The units to submit: the ledger's queue, each once, in plan
        order, without those proven or failed meanwhile."""
        ledger = self.ledger
        found = dict((u.number, self.kept.pop(u.number, u)) for u in ledger.queue
                     if u.number in ledger.pending and not u.failed)
        ledger.queue.clear()
        return [found[n] for n in sorted(found)]

    def next_number(self):
        numbers = [int(n) for n in os.listdir(self.slurm_dir) if n.isdigit()] \
            if os.path.isdir(self.slurm_dir) else []
        return max(numbers or [0]) + 1

    def submit(self, todo):
        # -j N: N tasks that share the units, not N at a time of more.
        tasks = min(len(todo), self.limits.tasks, self.task_cap() or len(todo))
        if tasks < 1:
            self.stop = 'the cluster allows no job arrays (%s)' % self.limits.describe()
            self.ledger.say(self.stop)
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
            self.ledger.fail_state(state.failure('write', self.slurm_dir, e))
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
            self.ledger.say('sbatch refused the array of %d tasks (status %d): %s%s'
                % (tasks, status, last_lines(err or out), self.refusal_hint(err)))
            return None
        sub.job = job
        try:
            with open(os.path.join(self.slurm_dir, 'job'), 'a') as f:
                f.write('%d %s\n' % (sub.number, job))
        except (IOError, OSError) as e:
            self.ledger.fail_state(state.failure('write', self.slurm_dir, e))
        try:
            claims.record(self.options.target, self.state.folder)
        except (IOError, OSError, StateError):
            pass  # the state folder's own job file still tells a run of it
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
            os.makedirs(self.slurm_dir, 0o700)
        if self.token is None:
            self.token = binascii.hexlify(os.urandom(16))
            state.write_file(os.path.join(self.slurm_dir, 'probe'), self.token + '\n')
            store_options(self.state.folder, self.options)
        number = self.next_number()
        folder = os.path.join(self.slurm_dir, str(number))
        os.mkdir(folder, 0o700)
        tokens = {}
        state.write_file(os.path.join(folder, 'units'), ''.join(
            '%d %s\n' % (u.number, u.ref) for group in groups for u in group))
        for k, group in enumerate(groups):
            tokens[k] = records.new_token()
            state.write_file(os.path.join(folder, 'token-%d' % k), tokens[k] + '\n')
            state.write_file(os.path.join(folder, 'units-%d' % k),
                             ''.join('%d %s\n' % (u.number, u.ref) for u in group))
        if self.options.keep_going:
            state.write_file(os.path.join(folder, 'keep-going'), '')
        script = os.path.join(folder, 'task.sh')
        state.write_file(script, '#!/bin/sh\n# One task of pallorix\'s Slurm job array.\n'
                         'exec %s -m pallorix_command.slurmtask %s %d\n'
                         % (quote(sys.executable), quote(self.state.folder),
                            number))
        sub = Submission(number, folder, groups)
        sub.tokens = tokens
        return sub

    def sbatch_command(self, sub, tasks):
        words = self.sbatch_words
        if self.excluded:
            # After the user's own: sbatch takes the last --exclude.
            given = [w.split('=', 1)[1] for w in words if w.startswith('--exclude=')]
            words = words + ['--exclude=' + ','.join(given + sorted(self.excluded))]
        return sbatch_command(sub.folder, tasks, words)

    def task_cap(self):
        return int(self.options.jobs) if self.options.jobs not in (None, '0') else None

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
            pending = self.ledger.pending
            groups.append([pending[n] for n, _ in listed if n in pending])
            k += 1
        sub = Submission(int(number), folder, groups, owned=False)
        sub.job = job
        self.current = sub
        tasks = job_tasks(job, self.env)
        if tasks:
            self.ledger.say('following job %s of an earlier run (%d tasks queued or running); Ctrl-C '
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
        """Looks at the job until every task has ended: squeue, and the
        tasks' own files (the records and the ends), each with a pause
        that grows while nothing is new (Backoff); the live line is drawn
        every second meanwhile."""
        tasks, asked = None, None
        looks, queries = Backoff(*LOOK_SECONDS), Backoff(*SQUEUE_SECONDS)
        while True:
            fresh = asked is None or monotonic() - asked >= queries.pause
            new = False
            if fresh:
                # A silence already long enough is told before squeue is
                # asked again, which may take seconds and find it over.
                self.tell_silence()
                errors, before = [], monotonic()
                answer = job_tasks(sub.job, self.env, errors)
                self.unreachable(answer, errors, before)
                new = answer is not None and answer != tasks
                tasks, asked = (answer if answer is not None else tasks), monotonic()
                self.pending_reasons(sub, answer)
                self.watch_nodes(sub, answer)
            new = self.read_tasks(sub, answer if fresh else tasks, gone=fresh) or new
            self.looked = monotonic()
            looks.step(new)
            if new:
                queries.step(True)
            elif fresh:
                queries.step(False)
            if self.stop is not None and sub.owned and sub.job:
                self.cancel(sub)
            if len(sub.ended) == len(sub.tasks) or (self.stop is not None and not sub.owned):
                return
            due = min(self.looked + looks.pause, asked + queries.pause)
            while True:
                self.ledger.draw()
                left = due - monotonic()
                if left <= 0:
                    break
                time.sleep(min(left, 1.0))

    def unreachable(self, tasks, errors, asked):
        """Says once when squeue stops answering, and when it is back;
        `asked` is when the call began. The silence counts from the last
        answer: a squeue that cannot reach the controller retries for about
        as long as the limit before it says so, and the next call may
        already find the controller back."""
        if tasks is not None:
            if self.silent_since is not None and self.silent_told:
                self.ledger.say('squeue answers again after %d s'
                                % (monotonic() - self.silent_since))
            self.silent_since, self.silent_told = None, False
            self.answered = monotonic()
            return
        if self.silent_since is None:
            self.silent_since = self.answered if self.answered is not None else asked
        self.silent_why = errors[-1] if errors else 'no answer'
        self.tell_silence()

    def tell_silence(self):
        if self.silent_since is None or self.silent_told or \
                monotonic() - self.silent_since < UNREACHABLE_SECONDS:
            return
        self.silent_told = True
        self.ledger.say('squeue has not answered for %d s (%s); waiting for Slurm, the '
                        'tasks go on' % (UNREACHABLE_SECONDS, self.silent_why))

    def watch_nodes(self, sub, tasks):
        """Says once when a node that holds tasks of the job is going down
        (down, drained, failing, not answering), with Slurm's reason: its
        tasks are requeued or end lost, which takes Slurm a while."""
        for index, (slurm_state, _, node) in (tasks or {}).items():
            if slurm_state == 'RUNNING' and node:
                sub.nodes[index] = node
        # Every node that ran tasks of the job: those killed when it went
        # down may have told their end before squeue is asked again.
        nodes = set(sub.nodes.values())
        if not nodes or self.harvest_only:
            return
        found = failing_nodes(nodes, self.env)
        for node in nodes:
            if node not in found:
                self.failing.pop(node, None)
                continue
            node_state, reason = found[node]
            if self.failing.get(node) == node_state:
                continue
            self.failing[node] = node_state
            ran = sorted(k for k, n in sub.nodes.items() if n == node)
            held = [k for k in ran if k not in sub.ended] or ran
            self.ledger.say('node %s is %s%s, with task%s %s of job %s on it; Slurm requeues '
                            'what ran there once it has the node down' % (
                                node, node_state, ' (%s)' % reason if reason else '',
                                's' if len(held) > 1 else '', ', '.join(map(str, held)), sub.job))

    def pending_reasons(self, sub, tasks):
        """Why tasks wait, for the live line; a reason that never clears
        stops the run (the follower's loop cancels the job it owns)."""
        reasons = {}
        for slurm_state, reason, _ in (tasks or {}).values():
            if slurm_state == 'PENDING' and reason not in ('', 'None', '(null)'):
                reasons[reason] = reasons.get(reason, 0) + 1
        self.waiting = ', '.join('%d pending (%s)' % (n, r) for r, n in sorted(reasons.items()))
        never = sorted(r for r in reasons if r in NEVER)
        if not never or self.stop is not None or self.harvest_only:
            return
        reason = never[0]
        self.stop = 'job %s cannot start: %s' % (sub.job, reason)
        self.ledger.clear_live()
        if sub.owned:
            say('job %s cannot start: Slurm holds its tasks pending for %s (%s), which does '
                'not clear by itself; cancelling it' % (sub.job, reason, NEVER[reason]))
        else:
            say('job %s cannot start: Slurm holds its tasks pending for %s (%s), which does '
                'not clear by itself; cancel it with: scancel %s'
                % (sub.job, reason, NEVER[reason], sub.job))

    def live_note(self):
        notes = [self.waiting] if self.waiting else []
        if self.looked is not None and monotonic() - self.looked >= NEWS_AGE_SHOWN:
            notes.append('as of %d s ago' % (monotonic() - self.looked))
        return ', '.join(notes) or None

    def read_tasks(self, sub, tasks, final=False, gone=True):
        """Reads what the tasks wrote; a task has ended with its end file,
        or (`gone`: tasks is squeue's answer of just now) when Slurm no
        longer holds it. The end files are looked for when the folder
        changed (a task's files are made in it, its end renamed into it)
        or Slurm holds a task no more. True when a task started or ended."""
        try:
            stamp = os.stat(sub.folder).st_mtime
        except OSError:
            stamp = None
        new = stamp != sub.stamp
        sub.stamp = stamp
        ended = len(sub.ended)
        for index in range(len(sub.tasks)):
            if index in sub.ended:
                continue
            slurm = tasks.get(index) if tasks else None
            if slurm is not None and slurm[0] == 'PENDING' and not final:
                continue
            self.read_records(sub, index)
            if (new or final or slurm is None) and os.path.exists(sub.path('end', index)):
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
        return new or len(sub.ended) != ended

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
            self.on_task_record(index, line, sub.token(index), sub)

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
        # What it started and did not prove keeps the files it surely
        # converted, where it ran the unit as the ledger holds it now.
        for number in [n for n, a in self.running.items() if a.task == index]:
            attempt = self.running.pop(number)
            if attempt.converted and sub.runs(attempt.unit):
                piece = self.ledger.keep_progress(attempt)
                if piece is not None:
                    self.kept[number] = piece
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
                self.ledger.say('no task could run its units: %s; install pallorix and its libraries at '
                    'the same place on the nodes' % text.replace('pallorix task: ', ''))
                return
            self.stop = 'the state folder is not shared'
            self.ledger.outcome.state_error = self.stop
            self.ledger.say('the tasks do not see the state folder %s as this machine does (%s); it must '
                'be on storage that the nodes share: give --state DIR on shared storage'
                % (display.escaped_path(self.state.folder), text or
                   'on node %s, Slurm could not make the task\'s output file in it'
                   % (node or '?')))
            return
        self.excluded.update(nodes)
        self.ledger.clear_live()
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

    def machine_name(self, login):
        return 'node %s' % display.escaped_path(login) if login else 'a task'

    def ran_here(self, login):
        return False  # a node, whatever its name

    def leave_out(self, attempt, why):
        node = attempt.host
        if node is None or node in self.excluded:
            return
        self.excluded.add(node)
        self.ledger.say('its units run on the other nodes; leave node %s out of later runs '
                        'with --sbatch-args --exclude=%s' % (
                            display.escaped_path(node), display.escaped_path(node)))

    def task_node(self, sub, index):
        status, out, _ = client(['scontrol', 'show', 'job', '%s_%d' % (sub.job, index)],
                                self.env)
        found = re.search(r'\bBatchHost=(\S+)', out) if status == 0 else None
        return found.group(1) if found else None

    def on_task_record(self, index, line, token, sub=None):
        parsed = records.whole_record(line)
        if parsed is None:
            return
        number, told, kind, fields = parsed
        if told is None or told != token:
            self.ledger.unexpected(line, 'a record without its task\'s token, not counted')
            return
        if kind == 'S':
            self.probe_passed = True
            earlier = self.running.pop(number, None)
            if sub is not None and (number in sub.unknown or (
                    earlier is not None and earlier.task == index and
                    not self.run_again(sub, earlier))):
                # What this run runs is not known here: its unit runs again
                # once the job is over.
                sub.unknown.add(number)
                return
            unit = self.ledger.pending.get(number)
            if unit is None:
                return
            attempt = TaskAttempt(unit, index)
            attempt.host = fields[0]
            self.running[number] = attempt
            return
        attempt = self.running.get(number)
        if attempt is None:
            return
        if kind == 'X' and self.harvest_only:
            del self.running[number]
            return
        self.ledger.on_record(attempt, kind, fields, line)
        if kind in ('D', 'X'):
            del self.running[number]
            self.ledger.on_end(attempt, attempt.host)

    def run_again(self, sub, earlier):
        """The task began the unit once more: Slurm ran it again (its node
        failed), and its earlier attempt ended without proof. It keeps what
        that attempt surely converted, and the task runs the rest, which it
        reckons from the same records (slurmtask.rest_ref). False where
        the earlier attempt ran another unit than the ledger holds (a run
        resumed after the command was killed)."""
        if not sub.runs(earlier.unit):
            return False
        if earlier.converted:
            piece = self.ledger.keep_progress(earlier)
            if piece is not None:
                sub.rests[piece.number] = piece
        return True

    def halt(self, why):
        """The tasks see the halt file; the ones still queued are
        cancelled."""
        sub = self.current
        if sub is None:
            return
        try:
            state.write_file(os.path.join(sub.folder, 'halt'), why + '\n')
        except (IOError, OSError):
            pass
        if sub.owned and sub.job:
            client(['scancel', '--state=PENDING', sub.job], self.env)

    # ---- after a submission ----

    def settle(self, sub):
        """What the job's end means for its units without proof."""
        self.probe_refusals(sub)
        ledger = self.ledger
        told = set()
        for index, group in enumerate(self.taken(sub)):
            kind = sub.ended.get(index, 'lost')
            # A unit whose task kept part of its work runs the rest.
            group = [sub.rests.get(u.number, u) for u in group]
            left = [self.kept.pop(u.number, u) for u in group
                    if u.number in ledger.pending and not u.failed]
            if not left or ledger.outcome.halted is not None:
                continue
            if kind in ('probe', 'node'):
                ledger.queue.extend(left)  # on the other nodes, next time
                continue
            where = 'task %d of job %s' % (index, sub.job)
            items = describe_items([i for u in left for i in u.items][:3])
            if kind == 'timeout':
                self.timed_out.update(u.number for u in left)
                if 'timeout' not in told:
                    told.add('timeout')
                    ledger.say("%s was killed at its time limit (units of %s); give the tasks "
                               "more time with --sbatch-args '--time=...' (or larger -j), and "
                               "run the same command with --resume" % (where, items))
                continue
            if kind == 'cancelled':
                if self.stop is None:
                    self.stop = 'job %s was cancelled' % sub.job
                    self.ledger.say('%s was cancelled (scancel)' % where)
                continue
            slurm_state, output = sub.why.get(index, (None, ''))
            if kind == 'nostart':
                why = 'failed (%s): %s' % (slurm_state, last_lines(output) or 'no output')
                for unit in left:
                    ledger.unit_failed(unit, '%s %s' % (where, why), Attempt(unit))
                continue
            if kind == 'lost':
                cause = '%s: its node failed, or it was preempted' % (
                    slurm_state or 'Slurm holds no state of it')
            else:
                cause = 'a unit crashed or was killed'
            tail = last_lines(output)
            why = 'ended without proof for %d units (%s%s)' % (
                len(left), cause, ': ' + tail if tail else '')
            again = [unit for unit in left
                     if ledger.machine_fault(Attempt(unit), why, where=where, told=True)]
            if again:
                self.ledger.say('%s %s, of %s; submitting them again' % (where, why, items))

    @staticmethod
    def taken(sub):
        """The units of each task: those it claimed; a unit that no task
        took goes with the first task that did not end by itself (killed
        at its time limit, cancelled, lost, refused), whose end is why it
        did not run."""
        folder = os.path.join(sub.folder, 'claims')
        if not os.path.isdir(folder) and not os.path.exists(os.path.join(sub.folder, 'units')):
            return sub.tasks  # tasks of an earlier version ran their own share only
        owners = slurmtask.claims(folder)
        groups = [[] for _ in sub.tasks]
        ended = [k for k in range(len(sub.tasks)) if sub.ended.get(k, 'lost') != 'ended']
        for unit in sub.units:
            owner = owners.get(unit.number)
            if owner is None or not 0 <= owner < len(groups):
                owner = ended[0] if ended else 0
            groups[owner].append(unit)
        return groups

    # ---- the end ----

    def cancel(self, sub):
        """scancel, and wait until Slurm holds none of the job's tasks."""
        client(['scancel', sub.job], self.env)
        deadline = monotonic() + CANCEL_SECONDS
        while monotonic() < deadline:
            tasks = job_tasks(sub.job, self.env)
            if tasks == {}:
                break
            time.sleep(0.2)
        self.read_tasks(sub, {}, final=True)

    def interrupt(self, signum, stopping):
        """Cancels the job this run submitted, or stops following one of an
        earlier run, which goes on."""
        sub = self.current
        if sub is not None and sub.job and sub.owned:
            self.cancel(sub)
            self.ledger.say('interrupted; job %s cancelled; the same command with --resume runs '
                            'the units that did not finish' % sub.job)
        elif sub is not None and sub.job:
            self.read_tasks(sub, job_tasks(sub.job, self.env) or {})
            self.ledger.say('stopped following job %s, which goes on; follow it again with the '
                            'same command, or cancel it with: scancel %s' % (sub.job, sub.job))
        else:
            self.ledger.say('interrupted; the same command with --resume runs the units that '
                            'did not finish')
        return 128 + signum


class TaskAttempt(Attempt):
    """An attempt started by one of a submission's tasks."""

    def __init__(self, unit, task):
        Attempt.__init__(self, unit)
        self.task = task


class Backoff(object):
    """A pause that grows by half at each step with nothing new, from
    `shortest` to `longest`, and is `shortest` again at a step with news."""

    def __init__(self, shortest, longest):
        self.shortest, self.longest = shortest, longest
        self.pause = shortest

    def step(self, new):
        self.pause = self.shortest if new else min(self.pause * 1.5, self.longest)


def slots_of(options):
    return int(options.jobs) if options.jobs not in (None, '0') else 1


def sbatch_command(folder, tasks, words):
    """The sbatch line of a submission's folder."""
    # % starts Slurm's file name patterns: the folder's own are doubled.
    output = os.path.join(folder.replace('%', '%%'), 'task-%a.out')
    # One CPU unless the user's words ask for more (-c): sbatch takes the
    # last one given.
    return (['sbatch', '--parsable', '--job-name=' + JOB_NAME, '--cpus-per-task=1'] + words +
            ['--array=0-%d' % (tasks - 1), '--ntasks=1',
             '--requeue', '--export=ALL', '--open-mode=append', '--output=' + output,
             '--error=' + output, os.path.join(folder, 'task.sh')])


def plan_only(options, job_state):
    """The plan as --slurm would cut it, where no cluster answers."""
    tasks = int(options.jobs) if options.jobs not in (None, '0') else None
    where = 'as one Slurm job array (%s); state in %s' % (
        '%s at once' % dryrun.plural(tasks, 'task') if tasks else 'no cap on the tasks',
        job_state.folder)
    return dryrun.dry_run(options=options, slots=tasks or 1, machines=None,
                          job_state=job_state, where=where)


def dry_run(options, job_state, limits, words):
    """The plan, the array it would be and its sbatch line; nothing is
    submitted or made."""
    tasks = []
    cap = int(options.jobs) if options.jobs not in (None, '0') else None

    def where(count):
        tasks.append(min(count, limits.tasks, cap or count))
        return 'Slurm as one job array of %d tasks (%s)' % (tasks[0], limits.describe())
    status = dryrun.dry_run(options=options, slots=1, machines=None, job_state=job_state,
                            where=where)
    if tasks and tasks[0] > 0:
        line = sbatch_command(os.path.join(job_state.folder, 'slurm', '1'), tasks[0], words)
        terminal.write_out(1, 'sbatch line: %s\n' % ' '.join(quote(w) for w in line))
    return status


def follow_command(options):
    words = ['pallorix', '--slurm', '--resume'] + (['-r'] if options.recursive else []) + \
        (['--state', options.state] if options.state else []) + \
        ['--', options.source, options.target]
    return ' '.join(quote(display.escaped_path(w)) for w in words)
