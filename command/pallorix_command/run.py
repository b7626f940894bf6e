"""One spread run: feeds the plan's units to GNU parallel as slots free up,
reads what each unit reports, and decides.

- A unit is done only when its own `done` record came (records.py); an exit
  status alone proves nothing.
- A picture fault (the job's own exception, on a folder its machine could
  read) is final: it stops the run, or with --keep-going it is listed.
- A machine fault (no answer, a dropped connection, a kill, no proof, a
  stall, or with --hosts a folder its machine could not read) is run again,
  up to --retries times; a unit that failed on two machines is the job's
  fault after all. A machine that fails twice in a row is taken out.
"""
import collections
import errno
import fcntl
import os
import re
import select
import signal
import time

from pallorix_command import display, engine, plan, records, terminal
from pallorix_command.clock import monotonic
from pallorix_command.unit import below
from pallorix_command.terminal import write_out
from pallorix_command.state import StateError

# A unit's progress lines held in memory before they go to a file.
SPOOL_BYTES = 64 * 1024
# How long an interrupted run waits for parallel to end its jobs.
STOP_SECONDS = 3.0


class Interrupted(Exception):
    def __init__(self, signum):
        Exception.__init__(self, signum)
        self.signum = signum


def on_signal(signum, frame):
    raise Interrupted(signum)


class Spool(object):
    """A unit's progress lines, held until the unit ends so that they come
    out together: in memory up to SPOOL_BYTES, then in a file of its own
    that is gone once closed, so that the command's memory does not grow
    with the size of units."""

    def __init__(self):
        self.held, self.size, self.file = [], 0, None

    def __nonzero__(self):
        return bool(self.held) or self.file is not None

    def append(self, text):
        self.held.append(text)
        self.size += len(text)
        if self.size > SPOOL_BYTES:
            self._spill()

    def _spill(self):
        data = ''.join(self.held)
        self.held, self.size = [], 0
        try:
            if self.file is None:
                import tempfile
                self.file = tempfile.TemporaryFile(prefix='pallorix-')
            self.file.write(data)
        except (IOError, OSError):
            # No room for it: the lines go out now, in pieces.
            write_out(1, data)

    def write_to(self, fd):
        data = ''.join(self.held)
        self.held, self.size = [], 0
        if self.file is not None:
            try:
                self.file.seek(0)
                while True:
                    block = self.file.read(1 << 16)
                    if not block:
                        break
                    write_out(fd, block)
            except (IOError, OSError):
                pass
            self.close()
        write_out(fd, data)

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None


class Attempt(object):
    def __init__(self, unit):
        self.unit = unit
        self.login = None
        self.host = None
        self.item = None
        self.lines = Spool()
        self.errors = []
        self.converted = 0
        self.gone = 0
        self.fault = None   # (item index, kind, file, exception)
        self.done = False
        self.stalled = False
        self.running = False  # seen among parallel's jobs before any record
        self.last = time.time()
        self.started = None   # monotonic, when its start record came


class UnitState(object):
    """What the run keeps of a unit while it is not done: its folders, and
    where it failed."""

    def __init__(self, number, ref, items):
        self.number, self.ref = number, ref
        self.items = [(item.src, item.part, item.files) for item in items]
        self.files = sum(item.files for item in items)
        self.tries = 0
        self.failed_on = set()
        self.spent = 0      # files its failed attempt converted or failed on


class Outcome(object):
    def __init__(self):
        self.converted = 0
        self.gone = 0
        self.failures = []      # (path, message) of the files that failed
        self.unit_failures = []  # (folder, message) of the units that failed as a whole
        self.machine_failed = False
        self.halted = None      # what stopped the run
        self.state_error = None


class Run(object):
    def __init__(self, options, state, units, slots, hosts=None, ssh=None, env=None,
                 env_names=(), inline=False, done_before=0, total_files=None, out=None,
                 fork_server=None):
        self.options = options
        self.state = state
        self.units = units            # iterator of (UnitState), cut as we go
        self.slots = max(1, slots)
        self.hosts = list(hosts) if hosts else None
        self.ssh = ssh
        self.env = engine.with_ssh(env, ssh) if hosts else env
        self.fork_server = fork_server
        if fork_server is not None:
            self.env = fork_server.environment(self.env)
        self.env_names = env_names
        self.inline = inline
        self.queue = collections.deque()
        self.attempts = {}
        self.next_attempt = 1
        self.planned_all = False
        self.planned_files = total_files or 0
        self.known_total = total_files is not None
        self.pending = {}             # unit number -> UnitState, not done yet
        self.strikes = collections.Counter()
        self.outcome = Outcome()
        self.outcome.converted = done_before
        self.start = time.time()
        self.quiet = out.quiet if out else False
        self.live = terminal.Live(out)
        self.buffers = {1: [], 2: [], 'log': []}  # pieces of each stream's last line
        self.feed_fd = None   # under --hosts, the round's feed file
        self.streams = {}     # parallel's outputs: fd -> kind

    # ---- the plan as it is cut ----

    def pull(self):
        try:
            unit = next(self.units)
        except StopIteration:
            self.planned_all = True
            return False
        except StateError as e:
            self.planned_all = True
            self.fail_state(e)
            return False
        if not self.known_total:
            self.planned_files += unit.files
        self.pending[unit.number] = unit
        self.queue.append(unit)
        return True

    # ---- the loop ----

    def execute(self):
        """Runs rounds of parallel until no unit is left to run: a unit that
        must run again after its round's input was closed goes to the next
        round. Returns the last parallel's exit status."""
        if self.hosts is not None:
            self.state.write_hosts(self.hosts)
        engine.become_subreaper()
        status = 0
        while True:
            status = self.round()
            if not self.queue or self.outcome.halted is not None:
                return status

    def round(self):
        command = engine.parallel_command(
            self.slots if self.hosts is None else None, '{joblog}',
            hosts=self.state.hosts if self.hosts is not None else None,
            env_names=self.env_names,
            plan_path=self.state.plan,
            forked=self.fork_server is not None)
        env = self.env
        if self.inline:
            try:
                env = self.open_feed()
            except StateError as e:
                # No unit can be sent: none starts.
                self.outcome.state_error = self.outcome.halted = str(e)
                self.clear_live()
                write_out(2, 'pallorix: %s; starting no more units\n' % e)
                return 1
        self.parallel = engine.Parallel(command, env)
        self.next_attempt = 1
        self.streams = streams = {self.parallel.child.stdout.fileno(): 1,
                                  self.parallel.child.stderr.fileno(): 2,
                                  self.parallel.joblog: 'log'}
        for fd in streams:
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        while True:
            self.feed()
            if not streams:
                break
            writing = [self.parallel.input] if self.parallel.input_waiting else []
            ready, room = select.select(list(streams), writing, [], 0.2)[:2]
            if room:
                self.parallel.write_input()
            for fd in ready:
                if self.read(fd, streams[fd]) is False:
                    del streams[fd]
            self.check_stalls()
            self.draw()
            if self.parallel.child.poll() is not None and self.parallel.joblog not in ready:
                # Its jobs may hold its outputs open (a parallel that was
                # killed leaves them running): what is there is read, then
                # the rest is ended.
                for fd in list(streams):
                    while self.read(fd, streams[fd]):
                        pass
                break
        self.parallel.wait(1)
        self.close_feed()
        engine.end_leftovers(spare=self.spared())
        # What was fed and never started runs in the next round; what
        # started and has no end (parallel itself was killed) is a fault
        # of the machine it ran on.
        left, self.attempts = self.attempts, {}
        for number in sorted(left):
            attempt = left[number]
            if self.outcome.halted is not None:
                continue
            if attempt.host is None:
                self.queue.append(attempt.unit)
            else:
                self.machine_fault(attempt, 'lost its unit: GNU parallel ended before it')
        return self.parallel.child.returncode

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

    def open_feed(self):
        """The round's feed file, where entry k is the plan reference of
        attempt k, and the environment that names it to sshwrap.py."""
        path = os.path.join(self.state.folder, 'feed')
        self.close_feed()
        try:
            self.feed_fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW,
                                   0o600)
        except OSError as e:
            raise StateError('cannot write %s: %s' % (path, e.strerror))
        env = dict(self.env)
        env[engine.FEED_ENV] = path
        env[engine.PLAN_ENV] = self.state.plan
        return env

    def close_feed(self):
        if self.feed_fd is not None:
            os.close(self.feed_fd)
            self.feed_fd = None

    def spared(self):
        return (self.fork_server.pid,) if self.fork_server is not None else ()

    def feed(self):
        """Keeps parallel two units ahead of its slots: it reads the next
        line before it looks at its jobs again, so a line must always be
        there for it, or it would not notice that a job ended."""
        if self.outcome.halted is not None or not self.parallel.stdin_open:
            self.parallel.close_input(drop=True)
            return
        while len(self.attempts) < self.slots + 2:
            if not self.queue and (self.planned_all or not self.pull()):
                break
            if not self.queue:
                continue
            unit = self.queue.popleft()
            number = self.next_attempt
            self.next_attempt += 1
            self.attempts[number] = Attempt(unit)
            if self.inline:
                # Before parallel can start the job that reads it.
                entry = engine.feed_entry(unit.ref)
                try:
                    os.lseek(self.feed_fd, (number - 1) * engine.FEED_ENTRY, os.SEEK_SET)
                    records.write_all(self.feed_fd, entry)
                except OSError as e:
                    self.fail_state(StateError('cannot write the feed file: %s' % e.strerror))
                    return
            self.parallel.feed('%d:%s' % (number, unit.ref))
        if self.planned_all and not self.queue:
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
            text = ''.join(line for line in lines if not chatter(line))
            if text:
                self.clear_live()
                write_out(2, text)
        else:
            self.drain_units()
            for line in lines:
                fields = line.rstrip('\n').split('\t')
                if len(fields) >= 9 and fields[0].isdigit():
                    self.on_end(int(fields[0]), fields[1], int(fields[6]), int(fields[7]))

    def drain_units(self):
        """Reads what the units have written so far, before an end is
        judged: a unit's last records can arrive after its job log line."""
        while self.read(self.parallel.child.stdout.fileno(), 1):
            pass

    # ---- records ----

    def on_record(self, line):
        parsed = records.whole_record(line)
        if parsed is None:
            self.unexpected(line)
            return
        number, kind, fields = parsed
        attempt = self.attempts.get(number)
        if attempt is None:
            return
        attempt.last = time.time()
        if kind == 'S':
            attempt.host = fields[0]
            attempt.started = monotonic()
        elif kind == 'I':
            attempt.item = int(fields[0])
        elif kind == 'L':
            attempt.converted += int(fields[0])
            if not self.quiet:
                attempt.lines.append(self.shown_lines(attempt, line, fields[1]))
        elif kind == 'P':
            attempt.converted += 1
            if not self.quiet:
                attempt.lines.append(fields[0] + '\n')
        elif kind == 'C':
            attempt.gone += int(fields[2])
        elif kind == 'E':
            attempt.errors.append(fields[0] + '\n')
        elif kind == 'X':
            if int(fields[0]) >= len(attempt.unit.items):
                self.unexpected(line)
                return
            attempt.fault = (int(fields[0]), fields[1], fields[2], fields[3])
        elif kind == 'D':
            attempt.done = True

    def shown_lines(self, attempt, record, text):
        """The progress lines of an L record as the user reads them: under
        -r, the name in a folder below SOURCE_DIR is led by that folder, so
        that a line says which file it was."""
        if not self.options.recursive:
            return text
        items = attempt.unit.items
        index = attempt.item if attempt.item is not None and attempt.item < len(items) else 0
        rel = below(self.options.source, items[index][0])
        if not rel:
            return text
        shown = []
        for line in records.lines_of(record):
            count, space, name = line.partition(' ')
            shown.append('%s %s\n' % (count, os.path.join(rel, name)) if space else line + '\n')
        return ''.join(shown)

    def unexpected(self, line):
        if line.strip():
            self.clear_live()
            write_out(2, 'pallorix: unexpected output of a unit: %s' % line)

    # ---- the end of an attempt ----

    def on_end(self, number, login, exitval, signum):
        attempt = self.attempts.pop(number, None)
        if attempt is None:
            return
        attempt.login = login
        unit = attempt.unit
        if attempt.done and attempt.fault is None:
            self.strikes[login] = 0
            self.pending.pop(unit.number, None)
            self.outcome.converted += attempt.converted
            self.outcome.gone += attempt.gone
            plan.observe(unit, attempt.started)
            self.show(attempt)
            try:
                self.state.add_done(unit.number, attempt.converted, attempt.gone)
            except StateError as e:
                self.fail_state(e)
            return
        if attempt.fault is not None:
            index, kind, name, exception = attempt.fault
            if kind == 'listing' and self.several_machines():
                self.machine_fault(attempt, 'cannot read the folder %s there' % repr_path(
                    unit.items[index][0]), job_fault=attempt.fault)
                return
            self.job_fault(attempt, index, name, exception)
            return
        if attempt.stalled:
            why = 'showed no progress for %d s' % self.options.stall_timeout
        elif signum:
            why = 'was killed by signal %d' % signum
        elif 128 < exitval < 128 + 64:
            # The runner never exits so: a shell between parallel and the
            # unit tells a kill this way.
            why = 'was killed by signal %d' % (exitval - 128)
        elif exitval == 255:
            why = 'could not be reached, or dropped the connection'
        elif exitval == 0:
            why = 'ended without proof that the unit ran'
        elif exitval == -1:
            why = 'was stopped'
        else:
            why = 'ended with status %d' % exitval
        self.machine_fault(attempt, why)

    def line_of(self, login):
        """The hosts file line of a machine still in the run, by the name
        the job log gives it (the line without its N/)."""
        for line in self.hosts or ():
            if re.sub(r'^[0-9]+/', '', line) == login:
                return line
        return None

    def several_machines(self):
        return self.hosts is not None and len(self.hosts_all) > 1

    @property
    def hosts_all(self):
        return self.options.all_hosts or []

    def machine_fault(self, attempt, why, job_fault=None):
        unit, login = attempt.unit, attempt.login
        where = self.machine_name(login)
        self.clear_live()
        write_out(2, 'pallorix: %s %s (unit of %s); running it again\n'
                  % (where, why, describe_items(unit.items)) if self.retry_allowed(unit, login)
                  else 'pallorix: %s %s (unit of %s)\n' % (where, why, describe_items(unit.items)))
        counted = self.hosts is None or self.line_of(login) is not None
        if self.hosts is not None and self.line_of(login) is not None:
            self.strikes[login] += 1
            if self.strikes[login] >= 2:
                self.take_out(login, why)
        if counted:
            unit.tries += 1
            unit.failed_on.add(login)
        if not self.retry_allowed(unit, login, counted=True):
            if job_fault is not None:
                index, kind, name, exception = job_fault
                self.job_fault(attempt, index, name, exception)
                return
            self.unit_failed(unit, '%s %s' % (where, why), attempt)
            return
        if self.hosts is not None and not self.hosts:
            self.unit_failed(unit, 'no machine is left', attempt)
            return
        self.queue.appendleft(unit)

    def retry_allowed(self, unit, login, counted=False):
        failed_on = unit.failed_on if counted else unit.failed_on | {login}
        tries = unit.tries if counted else unit.tries + 1
        if len(failed_on) >= 2:
            return False
        return tries <= self.options.retries

    def take_out(self, login, why):
        line = self.line_of(login)
        if line is None:
            return
        self.hosts.remove(line)
        self.clear_live()
        write_out(2, 'pallorix: taking %s out of the run: it %s twice in a row\n'
                  % (self.machine_name(login), why))
        if not self.hosts:
            self.halt('no machine is left of %s' % ', '.join(
                self.machine_name(h) for h in self.hosts_all))
            return
        try:
            self.state.write_hosts(self.hosts)
        except StateError as e:
            self.fail_state(e)

    def machine_name(self, login):
        if login in (None, '', ':'):
            return 'this machine'
        return 'machine %s' % login

    def job_fault(self, attempt, index, name, exception):
        unit = attempt.unit
        folder = unit.items[index][0] if index < len(unit.items) else unit.items[0][0]
        path = os.path.join(folder, name) if name else folder
        where = '' if self.hosts is None else ' on %s' % self.machine_name(attempt.login)
        self.outcome.converted += max(0, attempt.converted - (1 if name else 0))
        unit.spent = attempt.converted
        self.show(attempt)
        message = '%s: %s%s' % (display.escaped_path(path), exception, where)
        self.clear_live()
        write_out(2, 'pallorix: failed: %s\n' % message)
        # A fault of the folder itself (its listing, its target) is the
        # unit's, not a file's.
        (self.outcome.failures if name else self.outcome.unit_failures).append((path, message))
        if not self.options.keep_going:
            self.halt(display.escaped_path(path) + ' failed')

    def unit_failed(self, unit, why, attempt):
        self.outcome.machine_failed = True
        self.outcome.converted += attempt.converted
        unit.spent = attempt.converted
        message = '%s: %s' % (describe_items(unit.items), why)
        self.clear_live()
        write_out(2, 'pallorix: failed: %s\n' % message)
        self.outcome.unit_failures.append((unit.items[0][0], message))
        if not self.options.keep_going:
            self.halt('a unit failed')

    def halt(self, why):
        """No unit starts after this; the running ones finish. SIGHUP is
        parallel's own way to say that, for what it has read ahead."""
        if self.outcome.halted is None:
            self.outcome.halted = why
            self.parallel.hang_up()
            running = len([a for a in self.attempts.values() if a.host is not None])
            if running:
                self.clear_live()
                write_out(2, 'pallorix: starting no more units, waiting for %d running\n'
                          % running)
        self.parallel.close_input(drop=True)

    def fail_state(self, e):
        if self.outcome.state_error is None:
            self.outcome.state_error = str(e)
            self.clear_live()
            write_out(2, 'pallorix: %s; starting no more units\n' % e)
        self.halt('the job state could not be written')

    def show(self, attempt):
        """A unit's own lines, together: its progress lines, then what it
        said of its failure."""
        if attempt.lines:
            self.clear_live()
            attempt.lines.write_to(1)
        if attempt.errors:
            self.clear_live()
            write_out(2, ''.join(attempt.errors))

    # ---- stalls ----

    def check_stalls(self):
        limit = self.options.stall_timeout
        if not limit:
            return
        now = time.time()
        for number, attempt in self.attempts.items():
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
                engine.kill_group(pid, signal.SIGTERM)
                engine.kill_group(pid, signal.SIGKILL)

    # ---- the live line ----

    def draw(self, force=False):
        self.live.draw(self.live_text, force)

    def live_text(self, stopped=None):
        running = sum(a.converted for a in self.attempts.values())
        return display.live_line(done=self.outcome.converted + running, total=self.planned_files,
                                 planned=self.planned_all, elapsed=time.time() - self.start,
                                 width=self.live.width, stopped=stopped)

    def clear_live(self):
        self.live.clear()

    def finish_live(self, stopped):
        self.live.finish(lambda: self.live_text(stopped))


# What parallel says of a halt that the command has told in its own words.
CHATTER = ('parallel: SIGHUP received. No new jobs will be started.',
           'parallel: Waiting for these ')


UNIT_WORDS = ('pallorix_command.unit', 'pallorix_command/forkclient.py')


def chatter(line):
    return line.startswith(CHATTER) or any(words in line for words in UNIT_WORDS)


def describe_items(items):
    return ', '.join(describe_item(src, part, files) for src, part, files in items)


def describe_item(src, part, files):
    text = "'%s'" % display.escaped_path(src)
    if part:
        text += ' (shard %s, %d files)' % (part, files)
    return text


def repr_path(path):
    return "'%s'" % display.escaped_path(path)


def install_signals(hangup_ignored):
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signum == signal.SIGHUP and hangup_ignored:
            continue
        previous[signum] = signal.signal(signum, on_signal)
    return previous


def restore_signals(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def interrupted_exit(run, signum):
    """Stops parallel and every unit within seconds; the proofs kept stay
    true. parallel's jobs are ended by its termination sequence while its
    outputs are still read, since a parallel blocked writing them would
    not get to its jobs; what is left then is killed."""
    try:
        if getattr(run, 'parallel', None) is not None:
            run.parallel.close_input(drop=True)
            run.parallel.terminate()
            run.drain_until_exit(STOP_SECONDS)
    except (Interrupted, KeyboardInterrupt):
        pass  # asked again: no more waiting
    if getattr(run, 'parallel', None) is not None:
        run.parallel.wait(0)
    engine.end_leftovers(grace=1.0)
    run.clear_live()
    write_out(2, 'pallorix: interrupted; the same command with --resume runs the units '
              'that did not finish\n')
    return 128 + signum
