"""GNU parallel as the engine, on this machine (-j, -r) or over ssh
(--hosts): its command line, its process, and the rounds it runs.

parallel runs in a session of its own, so that the terminal's signals
(Ctrl-C, a closed terminal) reach only the command, which decides. Units
are fed on its standard input as the plan is cut, two ahead of its slots,
and it tells each end through its job log, a pipe here, which is never
kept on disk. A unit that must run again after its round's input was
closed goes to the next round.
"""
import collections
import errno
import fcntl
import os
import re
import select
import signal
import subprocess
import time

from pallorix_command import (cpus, display, dryrun, machines as machine_checks, processes,
                              records)
from pallorix_command.clock import monotonic
from pallorix_command.engines.base import Engine, EngineError
from pallorix_command.ledger import Attempt
from pallorix_command.processes import set_cloexec, start_in_own_session, wait_or_kill
from pallorix_command.state import StateError
from pallorix_command.terminal import write_out
from pallorix_command.unitenv import (PLAN_ENV, passed_names, path_names, unit_command,
                                      with_ssh, wrapper_command)

INSTALL = 'apt-get update && apt-get install -y parallel'
# Under --hosts a unit travels in its connection's data, not in a command
# line that parallel wraps anew for every job at a cost that grows with it
# (and that any local user can read): sshwrap.py finds job PARALLEL_SEQ's
# plan reference in the round's feed file and sends that part of the plan.
# The feed file also holds each attempt's token, which a local unit reads
# there and sshwrap.py sends with the unit: its records must carry it.
FEED_ENV = records.FEED_ENV
FEED_ENTRY = records.FEED_ENTRY
# How long an interrupted run waits for parallel to end its jobs.
STOP_SECONDS = 3.0
# A machine taken out of the run is asked again (the check before a run)
# after a pause that doubles from the first to the last; it is back once
# it answers. With none left, the run waits GRACE_SECONDS for one.
RETRY_SECONDS = (5.0, 300.0)
GRACE_SECONDS = 300.0
# The longest line of parallel's outputs held whole; a unit's records are
# lines of a few KB, and a longer line is nobody's record.
LINE_MAX = 4 << 20
# Units here start only while this much memory is available (the page
# cache counts): a sixteenth of the machine's, at most 1 GiB, so that a
# small machine still starts its first unit. The command feeds parallel no
# unit meanwhile: GNU parallel's own --memfree runs a script before every
# start, which costs a small run a sixth of its time. Under --hosts this
# machine's memory says nothing of the others', so there the units do not
# wait.
MEMFREE_SHARE = 16
MEMFREE_MAX = 1 << 30
# How often the free memory is read while units wait.
MEMFREE_LOOK = 0.2
# Rounds in a row in which parallel starts no unit (it cannot spawn one):
# then the run stops, where another round would only do the same.
EMPTY_ROUNDS = 3

# What parallel says of a halt, or of its machines, that the command has
# told in its own words.
CHATTER = ('parallel: SIGHUP received. No new jobs will be started.',
           'parallel: Waiting for these ')
CHATTER_WORDS = ('There are no job slots available',)
UNIT_WORDS = ('pallorix_command.unit', 'pallorix_command/forkclient.py', '"$PALLORIX_PYTHON"')
# parallel's warning when it may start no process at all, and its advice
# after it: said once, in the command's own line that ends the run.
NO_PROCESSES = 'parallel: Warning: Cannot spawn any jobs.'
NO_PROCESSES_ADVICE = ("parallel: Warning: Try increasing 'ulimit -u'",
                       "parallel: Warning: or increasing 'nproc'",
                       'parallel: Warning: or increasing /proc/sys/kernel/pid_max')


def process_limit():
    """The user's limit of processes, as ulimit -u shows it."""
    import resource
    soft = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    return 'unlimited' if soft == resource.RLIM_INFINITY else str(soft)


def find_parallel():
    for folder in os.environ.get('PATH', os.defpath).split(os.pathsep):
        path = os.path.join(folder or '.', 'parallel')
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def is_gnu_parallel(path):
    """GNU parallel is a perl script that names itself; moreutils' parallel
    is a small binary that does not."""
    try:
        with open(path, 'rb') as f:
            head = f.read(1 << 16)
    except IOError:
        return False
    return head.startswith('#!') and 'GNU parallel' in head


def memory_fields(meminfo, names):
    """{name: bytes} of those fields of /proc/meminfo; {} where the machine
    does not tell its memory."""
    found = {}
    try:
        with open(meminfo) as f:
            for line in f:
                name, _, rest = line.partition(':')
                if name in names:
                    found[name] = int(rest.split()[0]) * 1024
    except (IOError, ValueError, IndexError):
        return {}
    return found


def memfree_size(meminfo='/proc/meminfo'):
    """The free memory (bytes) below which no unit starts here, or None
    where the machine does not tell its memory."""
    total = memory_fields(meminfo, ('MemTotal',)).get('MemTotal')
    return None if total is None else min(MEMFREE_MAX, total // MEMFREE_SHARE)


def available_memory(meminfo='/proc/meminfo'):
    """The bytes a new process may have without swapping (MemAvailable,
    else free plus the page cache), or None where the machine does not
    tell."""
    found = memory_fields(meminfo, ('MemAvailable', 'MemFree', 'Buffers', 'Cached'))
    if 'MemAvailable' in found:
        return found['MemAvailable']
    if 'MemFree' in found:
        return found['MemFree'] + found.get('Buffers', 0) + found.get('Cached', 0)
    return None


def parallel_command(jobs, joblog, sshlogins=None, forked=False):
    """parallel's command line: no path of the user's is in its template
    (unitenv.py: PALLORIX_PYTHON and its kin), and no value but those
    paths goes with --env. Over ssh every unit starts through the fork
    client, which takes the environment sent ahead on the connection
    (sshwrap.py) and starts the unit runner with it, where no fork server
    is (another machine)."""
    command = ['parallel', '--plain', '--will-cite', '--joblog', joblog]
    if jobs is not None:
        command += ['--jobs', str(jobs)]
    # The outputs of concurrent jobs come through as they are written: each
    # unit writes whole records under PIPE_BUF, and over ssh sshwrap.py
    # writes whole lines so (parallel's --line-buffer would poll for them).
    command.append('--ungroup')
    if sshlogins is not None:
        command += ['--slf', sshlogins]
        forked = True
        # The variables of the units' command line that it names.
        for name in path_names():
            command += ['--env', name]
        command += ['--ssh', wrapper_command('sshwrap')]
    command.append(unit_command(plan=True, forked=forked, sent=sshlogins is not None))
    return command


def chatter(line):
    return line.startswith(CHATTER) or any(words in line for words in UNIT_WORDS + CHATTER_WORDS)


def local_slots(jobs):
    """The processes of -j on this machine: 0 or none is one per core."""
    if jobs is None or jobs == '0':
        return cpus.usable()
    if jobs.endswith('%'):
        return max(1, int(cpus.usable() * float(jobs[:-1]) / 100))
    return int(jobs)


class Parallel(object):
    """A running parallel: feed() lines of units, read its outputs, end().

    Its input is written only as far as its pipe takes it (write_input,
    when select says the pipe has room): parallel blocks writing its job
    log and its output, which only we read, so a blocking write of ours
    could wait for ever on a parallel that waits for us."""

    def __init__(self, command, env):
        read_end, write_end = os.pipe()
        set_cloexec(read_end)
        command = [c.replace('{joblog}', '/dev/fd/%d' % write_end) for c in command]
        try:
            self.child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=env, close_fds=False,
                                          preexec_fn=start_in_own_session)
        finally:
            os.close(write_end)
        self.joblog = read_end
        for f in (self.child.stdin, self.child.stdout, self.child.stderr):
            set_cloexec(f.fileno())
        self.input = self.child.stdin.fileno()
        fcntl.fcntl(self.input, fcntl.F_SETFL, fcntl.fcntl(self.input, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.unwritten = collections.deque()
        self.stdin_open = True
        self.closing = False

    def feed(self, line):
        """Queues a line for parallel's input; nothing here waits."""
        if self.stdin_open and not self.closing:
            self.unwritten.append(line + '\n')
            self.write_input()

    @property
    def input_waiting(self):
        """True while queued input waits for room in the pipe."""
        return self.stdin_open and bool(self.unwritten)

    def write_input(self):
        """Writes what the pipe takes now, and closes it once all is out
        if that was asked for."""
        while self.stdin_open and self.unwritten:
            data = self.unwritten[0]
            try:
                written = os.write(self.input, data)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EINTR):
                    return
                if e.errno != errno.EPIPE:
                    raise
                self.unwritten.clear()
                self._close()
                return
            if written < len(data):
                self.unwritten[0] = data[written:]
                return
            self.unwritten.popleft()
        if self.closing:
            self._close()

    def close_input(self, drop=False):
        """No more lines: the pipe is closed once what is queued is out,
        or at once with `drop` (what is queued is never started)."""
        self.closing = True
        if drop:
            self.unwritten.clear()
        self.write_input()

    def _close(self):
        if self.stdin_open:
            try:
                self.child.stdin.close()
            except IOError:
                pass
            self.stdin_open = False

    def hang_up(self):
        """parallel starts no more jobs and waits for the running ones."""
        self._signal(signal.SIGHUP)

    def terminate(self):
        """parallel ends its jobs by its termination sequence and exits."""
        self._signal(signal.SIGTERM)

    def _signal(self, signum):
        if self.child.poll() is None:
            try:
                self.child.send_signal(signum)
            except OSError:
                pass

    def wait(self, timeout):
        return wait_or_kill(self.child, timeout)

    def close(self):
        """Its outputs and job log closed: a round leaves no descriptor."""
        for f in (self.child.stdout, self.child.stderr):
            f.close()
        if self.joblog is not None:
            os.close(self.joblog)
            self.joblog = None
        self._close()

    def job_processes(self, seq):
        """The processes parallel started for job `seq`."""
        found = []
        for pid in processes.children(self.child.pid):
            try:
                with open('/proc/%d/environ' % pid) as f:
                    env = f.read().split('\0')
            except IOError:
                continue
            if 'PARALLEL_SEQ=%d' % seq in env:
                found.append(pid)
        return found


class Away(object):
    """A machine out of the run: its line, and when it is asked again."""

    def __init__(self, line):
        self.line = line
        self.pause = RETRY_SECONDS[0]
        self.due = monotonic() + self.pause
        self.check = None   # the check that asks it, while it runs


class HostsMachines(Engine):
    """The machines of --hosts: named in messages, taken out after two
    faults in a row and asked again after a back-off; the run is over
    when none has answered for GRACE_SECONDS."""
    names_machines = True
    takes_out = True

    def machine_name(self, login):
        if login in (None, '', ':'):
            return 'this machine'
        return 'machine %s' % display.escaped_path(login)

    @property
    def several_machines(self):
        return len(self.options.logins or []) > 1

    def line_of(self, login):
        """The hosts file line of a machine still in the run, by the name
        the job log gives it (the line without its N/)."""
        for line in self.sshlogins:
            if re.sub(r'^[0-9]+/', '', line) == login:
                return line
        return None

    def in_run(self, login):
        return self.line_of(login) is not None

    def ran_here(self, login):
        return login in (None, '', ':')

    def machines_left(self):
        if self.sshlogins:
            return True
        return self.none_since is not None and monotonic() - self.none_since < GRACE_SECONDS

    def can_start(self):
        return bool(self.sshlogins)

    def take_out(self, login, why):
        line = self.line_of(login)
        if line is None:
            return
        self.sshlogins.remove(line)
        self.away[login] = Away(line)
        self.ledger.say('taking %s out of the run: it %s twice in a row; asking it again in '
                        '%d s' % (self.machine_name(login), why, RETRY_SECONDS[0]))
        if not self.sshlogins:
            # parallel needs a machine to start on: its round ends, and the
            # run waits for one to answer.
            self.none_since = monotonic()
            self.ledger.say('no machine is left of %s; waiting up to %d s for one to answer'
                            % (self.logins_text(), GRACE_SECONDS))
            if self.parallel is not None:
                self.parallel.hang_up()
                self.parallel.close_input(drop=True)
            return
        self.write_sshlogins()

    def logins_text(self):
        return ', '.join(self.machine_name(h) for h in self.options.logins or [])

    def write_sshlogins(self):
        try:
            self.state.write_hosts(self.sshlogins)
        except StateError as e:
            self.ledger.fail_state(e)

    def poll_machines(self):
        """Asks the machines out of the run again as their pauses end; one
        that answers is back."""
        now = monotonic()
        for login, away in sorted(self.away.items()):
            if away.check is None:
                if now >= away.due:
                    away.check = subprocess.Popen(
                        machine_checks.check_command([login]),
                        stdin=open(os.devnull), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=machine_checks.check_environment(self.env, self.options,
                                                             self.env_names),
                        close_fds=True, preexec_fn=start_in_own_session)
                continue
            if away.check.poll() is None:
                continue
            out = away.check.communicate()[0]
            away.check = None
            answer = machine_checks.answers_of(out, [login]).get(login)
            if answer is None or answer[0] != 'ok':
                away.pause = min(away.pause * 2, RETRY_SECONDS[1])
                away.due = monotonic() + away.pause
                continue
            del self.away[login]
            self.sshlogins.append(away.line)
            self.ledger.strikes[login] = 0
            self.none_since = None
            self.ledger.say('%s answers again; back in the run' % self.machine_name(login))
            self.write_sshlogins()

    def wait_for_machines(self):
        """Before a round: with no machine in the run, waits for one to
        answer, or gives up after the grace time."""
        while not self.sshlogins and self.ledger.outcome.halted is None:
            if monotonic() - self.none_since >= GRACE_SECONDS:
                self.ledger.halt('no machine is left of %s (none answered for %d s)'
                                 % (self.logins_text(), GRACE_SECONDS))
                return
            self.poll_machines()
            self.ledger.draw()
            time.sleep(0.2)

    def end_checks(self):
        """Ends the checks still asking: parallel's termination sequence
        first, which ends their remote side too, then a kill."""
        checks = [away.check for away in self.away.values()
                  if away.check is not None and away.check.poll() is None]
        for check in checks:
            signal_session(check.pid, signal.SIGTERM)
        for check in checks:
            processes.wait_or_kill(check, 2)
            signal_session(check.pid, signal.SIGKILL)  # what it left of its own


def signal_session(leader, signum):
    """Signals the process group of a session's leader (start_in_own_session),
    whether the leader is alive or not."""
    try:
        os.killpg(leader, signum)
    except OSError:
        pass


def prepare(options, env, extra_names):
    """The engine for these options, its machines checked: this machine
    (-j) or the machines of --hosts, whose CPUs size the plan. Raises
    EngineError."""
    found = find_parallel()
    if found is None:
        raise EngineError('-j, -r and --hosts need GNU parallel, which is not installed; '
                          'as root: %s' % INSTALL)
    if not is_gnu_parallel(found):
        raise EngineError('%s is not GNU parallel, which -j, -r and --hosts need; as root: %s'
                          % (found, INSTALL))
    if options.hosts_file is None:
        problem = machine_checks.local_problem(env)
        if problem:
            raise EngineError(problem)
        return ParallelEngine(options, env, local_slots(options.jobs))
    try:
        listed = machine_checks.read(options.hosts_file)
    except machine_checks.HostsError as e:
        raise EngineError(str(e))
    options = options._replace(logins=[m.login for m in listed])
    env_names = passed_names(env, extra_names)
    if all(m.login == ':' for m in listed):
        # This machine alone is checked as -j checks it, without starting
        # numpy and cv2 to compare its build with none.
        problem = machine_checks.local_problem(env)
        if problem:
            raise EngineError(problem)
        for m in listed:
            m.slots = m.given or local_slots(None)
    else:
        checked = machine_checks.check(listed, options, env=env, env_names=env_names)
        if checked.error:
            raise EngineError(checked.error)
        for warning in checked.warnings:
            write_out(2, 'pallorix: warning: %s\n' % warning)
        listed = checked.machines
    return HostsEngine(options, env, sum(m.slots for m in listed), machines=listed,
                       env_names=env_names)


class ParallelEngine(Engine):
    name = 'GNU parallel'

    def __init__(self, options, env, slots, machines=None, env_names=()):
        self.options = options
        self.env = env
        self.slots = max(1, slots)
        self.machines = machines
        # The machines' lines for parallel's --slf, while they are in the run.
        self.sshlogins = [m.line(options.jobs_text) for m in machines] if machines else None
        self.env_names = env_names
        self.empty_rounds = 0
        self.no_processes = False  # parallel said it could start no process
        self.advice = False        # and its advice lines are coming
        self.started = False    # a unit of this round started
        self.away = {}          # login -> Away, the machines out of the run
        self.none_since = None  # since when no machine is in the run
        self.fork_server = None
        self.parallel = None
        self.running = {}        # attempt number in the round -> Attempt
        self.tokens = {}         # attempt number in the round -> its token
        self.next_attempt = 1
        self.buffers = {1: [], 2: [], 'log': []}  # pieces of each stream's last line
        self.feed_fd = None   # the round's feed file
        # The memory a unit here waits for (none over ssh), and what the
        # last look at it found.
        self.memfree = None if self.sshlogins is not None else memfree_size()
        self.memory_ok, self.memory_looked = None, 0.0
        self.streams = {}     # parallel's outputs: fd -> kind

    # ---- what the driver asks of every engine ----

    @staticmethod
    def busy(folder, target, env):
        return None  # a running parallel holds the target's lock

    @staticmethod
    def remove_state(folder):
        """The feed file, which a round ended by a kill leaves."""
        try:
            os.unlink(os.path.join(folder, 'feed'))
        except OSError:
            pass

    def dry_run(self, job_state):
        return dryrun.dry_run(options=self.options, slots=self.slots, machines=self.machines,
                              job_state=job_state)

    def begin(self, job_state, resume):
        """Before the plan is cut: local units fork from a warm
        interpreter, which starts while the plan is cut and parallel
        starts; so do those of --hosts on this machine (':'), while other
        machines' units, which cannot reach it, start their own."""
        if self.sshlogins is None or any(m.login == ':' for m in self.machines):
            self.fork_server = processes.start_fork_server(self.env)
        return True

    def end(self):
        self.end_checks()
        if self.fork_server is not None:
            self.fork_server.stop()
            self.fork_server = None

    def can_start(self):
        """Whether memory allows a new unit here (MEMFREE_SHARE), looked at
        every MEMFREE_LOOK s at most while it does not."""
        if self.memfree is None:
            return True
        now = monotonic()
        if self.memory_ok is None or now - self.memory_looked >= MEMFREE_LOOK:
            free = available_memory()
            self.memory_ok = free is None or free >= self.memfree
            self.memory_looked = now
        return self.memory_ok

    def poll_machines(self):
        pass

    def wait_for_machines(self):
        pass

    def end_checks(self):
        pass

    # ---- the rounds ----

    def run(self):
        """Runs rounds of parallel until no unit is left to run. Returns
        the last parallel's exit status."""
        if self.sshlogins is not None:
            self.state.write_hosts(self.sshlogins)
        processes.become_subreaper()
        env = with_ssh(self.env, self.options.ssh, self.env_names) \
            if self.sshlogins is not None else self.env
        if self.fork_server is not None:
            env = self.fork_server.environment(env)
        status = 0
        while True:
            self.wait_for_machines()
            if self.ledger.outcome.halted is not None:
                return status
            status = self.round(env)
            if not self.ledger.queue or self.ledger.outcome.halted is not None:
                return status

    def round(self, env):
        over_ssh = self.sshlogins is not None
        command = parallel_command(
            self.slots if not over_ssh else None, '{joblog}',
            sshlogins=self.state.hosts if over_ssh else None,
            forked=self.fork_server is not None)
        env = dict(env)
        env[PLAN_ENV] = self.state.plan
        try:
            env = self.open_feed(env)
        except StateError as e:
            # No unit can be sent its token: none starts.
            self.ledger.outcome.state_error = self.ledger.outcome.halted = str(e)
            self.ledger.say('%s; starting no more units' % e)
            return 1
        self.parallel = engine = Parallel(command, env)
        self.next_attempt = 1
        self.tokens = {}
        self.started = False
        self.streams = streams = {engine.child.stdout.fileno(): 1,
                                  engine.child.stderr.fileno(): 2, engine.joblog: 'log'}
        for fd in streams:
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        while True:
            self.feed()
            if not streams:
                break
            writing = [engine.input] if engine.input_waiting else []
            ready, room = select.select(list(streams), writing, [], 0.2)[:2]
            if room:
                engine.write_input()
            for fd in ready:
                if self.read(fd, streams[fd]) is False:
                    del streams[fd]
            self.check_stalls()
            self.poll_machines()
            self.ledger.draw()
            if engine.child.poll() is not None and engine.joblog not in ready:
                # Its jobs may hold its outputs open (a parallel that was
                # killed leaves them running): what is there is read, then
                # the rest is ended.
                for fd in list(streams):
                    while self.read(fd, streams[fd]):
                        pass
                break
        engine.wait(1)
        engine.close()
        self.close_feed()
        processes.end_leftovers(spare=self.spared())
        # What was fed and never started runs in the next round; what
        # started and has no end (parallel itself was killed) is a fault
        # of the machine it ran on.
        left, self.running = self.running, {}
        for number in sorted(left):
            attempt = left[number]
            if self.ledger.outcome.halted is not None:
                continue
            if attempt.host is None:
                self.ledger.queue.append(attempt.unit)
            else:
                self.ledger.machine_fault(attempt, 'lost its unit: GNU parallel ended before it')
        self.empty_rounds = 0 if self.started or not left else self.empty_rounds + 1
        if self.empty_rounds >= EMPTY_ROUNDS and self.ledger.outcome.halted is None:
            cause = ''
            if self.no_processes:
                cause = ': it can start no process, this user is at its limit (ulimit -u %s)' \
                    % process_limit()
            self.ledger.say('GNU parallel started no unit in %d rounds in a row (status %d)%s; '
                            'starting no more' % (EMPTY_ROUNDS, engine.child.returncode, cause))
            self.ledger.halt('GNU parallel could start no unit')
        return engine.child.returncode

    def open_feed(self, env):
        """The round's feed file, where entry k is the plan reference and
        the token of attempt k, and the environment that names it to the
        units and to sshwrap.py."""
        path = os.path.join(self.state.folder, 'feed')
        self.close_feed()
        try:
            self.feed_fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW,
                                   0o600)
        except OSError as e:
            raise StateError('cannot write %s: %s' % (path, e.strerror))
        env = dict(env)
        env[FEED_ENV] = path
        return env

    def close_feed(self):
        """The feed is the round's alone: its tokens prove nothing after it."""
        if self.feed_fd is not None:
            os.close(self.feed_fd)
            self.feed_fd = None
            self.remove_state(self.state.folder)

    def spared(self):
        """What a round leaves running of ours: the fork server, and the
        checks of machines out of the run."""
        spare = [self.fork_server.pid] if self.fork_server is not None else []
        return tuple(spare + [away.check.pid for away in self.away.values()
                              if away.check is not None])

    def feed(self):
        """Keeps parallel two units ahead of its slots: it reads the next
        line before it looks at its jobs again, so a line must always be
        there for it, or it would not notice that a job ended."""
        ledger = self.ledger
        if ledger.outcome.halted is not None or not self.parallel.stdin_open:
            self.parallel.close_input(drop=True)
            return
        if not self.can_start():
            return
        while len(self.running) < self.slots + 2:
            unit = ledger.next_unit()
            if unit is None:
                break
            number = self.next_attempt
            self.next_attempt += 1
            attempt = self.running[number] = Attempt(unit)
            attempt.token = self.tokens[number] = records.new_token()
            # Before parallel can start the job that reads it.
            try:
                os.lseek(self.feed_fd, (number - 1) * FEED_ENTRY, os.SEEK_SET)
                records.write_all(self.feed_fd, records.feed_entry(unit.ref, attempt.token))
            except OSError as e:
                ledger.fail_state(StateError('cannot write the feed file: %s' % e.strerror))
                return
            self.parallel.feed('%d:%s' % (number, unit.ref))
        if ledger.finished_planning:
            self.parallel.close_input()

    def read(self, fd, kind):
        """Reads what fd has: True when it gave data, None when it has
        none now, False at its end."""
        try:
            data = os.read(fd, 1 << 16)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EINTR):
                return None
            data = ''
        held = self.buffers[kind]
        if not data:
            if held:
                self.buffers[kind] = []
                self.lines(kind, [''.join(held)])
            return False
        cut = data.rfind('\n') + 1
        if not cut:
            held.append(data)  # joined once its line ends: no copy a read
            if sum(len(piece) for piece in held) > LINE_MAX:
                self.buffers[kind] = []
                self.ledger.say('dropped a line of more than %d MB from %s, which no unit '
                                'writes' % (LINE_MAX >> 20, 'GNU parallel' if kind == 'log'
                                            else 'the units'))
            return True
        text = ''.join(held) + data[:cut] if held else data[:cut]
        self.buffers[kind] = [data[cut:]] if cut < len(data) else []
        self.lines(kind, text.splitlines(True))
        return True

    def lines(self, kind, lines):
        if kind == 1:
            for line in lines:
                self.on_record(line)
        elif kind == 2:
            text = ''.join(line for line in lines if not chatter(line) and
                           not self.no_processes_line(line))
            if text:
                self.ledger.clear_live()
                write_out(2, text)
        else:
            self.drain_units()
            for line in lines:
                fields = line.rstrip('\n').split('\t')
                if len(fields) >= 9 and fields[0].isdigit():
                    self.on_end(int(fields[0]), fields[1], int(fields[6]), int(fields[7]))

    def no_processes_line(self, line):
        """Whether the line is parallel's warning that it can start no
        process, or its advice after it."""
        if line.startswith(NO_PROCESSES):
            self.no_processes = self.advice = True
            return True
        if self.advice and line.startswith(NO_PROCESSES_ADVICE):
            return True
        self.advice = False
        return False

    def drain_units(self):
        """Reads what the units have written so far, before an end is
        judged: a unit's last records can arrive after its job log line."""
        while self.read(self.parallel.child.stdout.fileno(), 1):
            pass

    def on_record(self, line):
        parsed = records.whole_record(line)
        if parsed is None:
            self.ledger.unexpected(line)
            return
        number, token, kind, fields = parsed
        if token is None or token != self.tokens.get(number):
            # Not the attempt's: another's replayed, or made up.
            self.ledger.unexpected(line, 'a record without its attempt\'s token, not counted')
            return
        attempt = self.running.get(number)
        if attempt is not None:  # else it ended: what it tells now proves nothing
            self.started = True
            self.ledger.on_record(attempt, kind, fields, line)

    def on_end(self, number, login, exitval, signum):
        attempt = self.running.pop(number, None)
        if attempt is None:
            return
        self.started = True
        if signum:
            why = 'was killed by signal %d' % signum
        elif 128 < exitval < 128 + 64:
            # The runner never exits so: a shell between parallel and the
            # unit tells a kill this way.
            why = 'was killed by signal %d' % (exitval - 128)
        elif exitval == 255:
            why = 'could not be reached, or dropped the connection'
        elif exitval == 0:
            why = None
        elif exitval == -1:
            why = 'was stopped'
        else:
            why = 'ended with status %d' % exitval
        self.ledger.on_end(attempt, login, why)

    # ---- stalls ----

    def check_stalls(self):
        limit = self.options.stall_timeout
        if not limit:
            return
        now = monotonic()
        for number, attempt in self.running.items():
            if attempt.stalled or now - attempt.last <= limit:
                continue
            pids = self.parallel.job_processes(number)
            if attempt.host is None and not attempt.running:
                # Fed ahead and still waiting for a slot, or started just
                # now: its time counts from when it is seen running.
                attempt.running = bool(pids)
                attempt.last = now
                continue
            attempt.stalled = True
            for pid in pids:
                processes.kill_group(pid, signal.SIGTERM)
                processes.kill_group(pid, signal.SIGKILL)

    # ---- the end ----

    def hold(self):
        """parallel starts no more jobs, before it sees the end of the one
        that halts the run: it may start the next one meanwhile."""
        if self.parallel is not None:
            self.parallel.hang_up()

    def halt(self, why):
        """SIGHUP is parallel's own way to say it, for what it has read
        ahead."""
        if self.parallel is None:
            return
        self.parallel.hang_up()
        running = len([a for a in self.running.values() if a.host is not None])
        if running:
            self.ledger.say('starting no more units, waiting for %d running' % running)
        self.parallel.close_input(drop=True)

    def drain_until_exit(self, seconds):
        """Reads parallel's outputs until it has ended, for at most
        `seconds` on a monotonic clock."""
        deadline = monotonic() + seconds
        streams = dict(self.streams)
        while streams and self.parallel.child.poll() is None:
            left = deadline - monotonic()
            if left <= 0:
                return
            for fd in select.select(list(streams), [], [], min(left, 0.1))[0]:
                if self.read(fd, streams[fd]) is False:
                    del streams[fd]

    def interrupt(self, signum, stopping):
        """Stops parallel and every unit within seconds; the proofs kept
        stay true. parallel's jobs are ended by its termination sequence
        while its outputs are still read, since a parallel blocked writing
        them would not get to its jobs; what is left then is killed.
        `stopping` are the exceptions of a second signal."""
        try:
            if self.parallel is not None:
                self.parallel.close_input(drop=True)
                self.parallel.terminate()
                self.drain_until_exit(STOP_SECONDS)
        except stopping:
            pass  # asked again: no more waiting
        if self.parallel is not None:
            self.parallel.wait(0)
        processes.end_leftovers(grace=1.0)
        self.ledger.say('interrupted; the same command with --resume runs the units that did '
                        'not finish')
        return 128 + signum


class HostsEngine(HostsMachines, ParallelEngine):
    """GNU parallel over ssh, on the machines of --hosts."""
