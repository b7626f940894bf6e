"""The ledger of a spread run, the same whatever engine runs the units: the
units as the plan is cut, their attempts, what their records say, and every
decision the run makes of them.

- A unit is done only when its own `done` record came (records.py); an exit
  status alone proves nothing.
- A picture fault (the job's own exception, on a folder its machine could
  read) is final: it stops the run, or with --keep-going it is listed and
  the rest of its unit runs as a piece of it (pieces.py).
- A machine fault (no answer, a dropped connection, a kill, no proof, a
  stall, or on several machines a folder its machine could not read) is run
  again, up to --retries times; a unit that failed on two machines is the
  job's fault after all. A machine that fails twice in a row is taken out,
  where the engine has machines to take out.
- Memory is a limit, not a machine fault: a job that ran out of it (a
  MemoryError, or the kernel's OOM killer) names the file it was at, and
  its unit runs again, counted as a try; the same file out of memory a
  second time is that file's failure.

An engine (engines/) starts attempts of the units the ledger gives it,
hands it each record and each end, and does what the ledger asks of it:
halt, take a machine out.
"""
import collections
import os
import re

from pallorix_command import audit, display, joblog, pieces, plan, records, terminal
from pallorix_command.clock import monotonic
from pallorix_command.state import StateError
from pallorix_command.terminal import write_out
from pallorix_command.unit import below

# A unit's progress lines held in memory before they go to a file.
SPOOL_BYTES = 64 * 1024
# How much of a line that is no record the user is shown.
UNEXPECTED_SHOWN = 300
# The job's progress line of a file: 'k/n name'.
PROGRESS = re.compile(r'^\d+/\d+ ')
NEEDS_MEMORY = 'needs more memory than this machine gives a process'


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

    def drop_last_line(self):
        """Leaves out the last line. Every piece appended is whole lines,
        so the last one is in the last piece held, or at the file's end."""
        if self.held:
            data = ''.join(self.held)
            self.held = [data[:data.rfind('\n', 0, len(data) - 1) + 1]]
            self.size = len(self.held[0])
            return
        if self.file is None:
            return
        try:
            self.file.seek(0, 2)
            end = self.file.tell()
            start = max(0, end - SPOOL_BYTES)
            self.file.seek(start)
            tail = self.file.read()
            self.file.truncate(start + tail.rfind('\n', 0, len(tail) - 1) + 1)
        except (IOError, OSError):
            pass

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
    """One run of a unit on a machine (or a task's node)."""

    def __init__(self, unit):
        self.unit = unit
        self.login = None   # the machine it ran on, as the engine names it
        self.token = None   # what its records carry: the engine's, random
        self.host = None    # the machine's own name, from its start record
        self.item = None    # the item it is at
        self.item_base = 0  # its files converted before that item
        self.ended_items = set()  # the items it told the end of
        self.lines = Spool()
        self.logged = []    # (item, name) of its progress lines, for --joblog
        self.errors = []
        self.converted = 0
        self.gone = 0
        self.fault = None   # (item index, kind, file, exception)
        self.done = False
        self.broken = None  # what its records said that its unit cannot have
        self.stalled = False
        self.at = None        # (item, name): the file its runner said it is at
        self.out_of_memory = None  # (item, name) at which the OOM killer ended it
        self.last_told = None  # (item, name) of its last progress line
        self.running = False  # seen running before any record
        self.last = monotonic()  # its last record
        self.started = None      # monotonic, when its start record came


class UnitState(object):
    """What the run keeps of a unit while it is not done: its folders, and
    where it failed."""

    def __init__(self, number, ref, items):
        self.number, self.ref = number, ref
        self.items = [(item.src, item.part, item.files) for item in items]
        self.targets = [item.dst for item in items]
        self.files = sum(item.files for item in items)
        self.tries = 0
        self.failed_on = set()
        self.spent = 0      # files its failed attempt converted or failed on
        self.failed = False  # its failure is final


class Outcome(object):
    def __init__(self):
        self.converted = 0
        self.gone = 0
        self.failures = []      # (path, message) of the files that failed
        self.unit_failures = []  # (folder, message) of the units that failed as a whole
        self.machine_failed = False
        self.halted = None      # what stopped the run
        self.state_error = None
        self.output_error = None  # what kept the progress lines from stdout


class Ledger(object):
    def __init__(self, options, state, units, done_before=0, total_files=None, out=None):
        self.options = options
        self.state = state
        self.units = units            # iterator of UnitState, cut as we go
        self.engine = None            # set by the engine that runs them
        self.queue = collections.deque()
        self.planned_all = False
        self.planned_files = total_files or 0
        self.known_total = total_files is not None
        self.pending = {}             # unit number -> UnitState, not done yet
        self.strikes = collections.Counter()
        self.outcome = Outcome()
        self.outcome.converted = done_before
        self.start = monotonic()
        self.quiet = out.quiet if out else False
        self.live = terminal.Live(out)
        self.joblog = None   # --joblog, opened by the driver
        self.memory_failed = set()  # the files that ran out of memory once

    # ---- the plan as it is cut ----

    def pull(self):
        """Cuts the next unit of the plan into the queue; False at its end."""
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

    def next_unit(self):
        """The unit to start next (one to run again first), or None when
        none is left now."""
        while not self.queue:
            if self.planned_all or not self.pull():
                return None
        return self.queue.popleft()

    @property
    def finished_planning(self):
        return self.planned_all and not self.queue

    # ---- records ----

    def on_record(self, attempt, kind, fields, line):
        """What a record of one of the attempt's own says."""
        if kind in ('A', 'O'):
            # Where the job is, which is no progress.
            if int(fields[0]) >= len(attempt.unit.items):
                attempt.broken = attempt.broken or 'a file of item %s of a unit of %d' % (
                    fields[0], len(attempt.unit.items))
            elif kind == 'A':
                attempt.at = (int(fields[0]), fields[1])
            else:
                attempt.out_of_memory = (int(fields[0]), fields[1])
            return
        attempt.last = monotonic()
        attempt.at = None  # what comes after it tells that the file is done
        # Its progress, as a task that Slurm runs again reads it back.
        pieces.note(attempt, kind, fields)
        if kind == 'S':
            attempt.host = fields[0]
            attempt.started = monotonic()
        elif kind == 'L':
            if not self.quiet:
                attempt.lines.append(self.shown_lines(attempt, line, fields[1]))
            if self.joblog is not None:
                self.log_lines(attempt, records.lines_of(line))
        elif kind == 'P':
            if not self.quiet:
                attempt.lines.append(fields[0] + '\n')
            if self.joblog is not None:
                self.log_lines(attempt, [fields[0]])
        elif kind == 'C':
            audit.item_ended(attempt, fields)
            audit.item_gone(attempt, fields)
        elif kind == 'E':
            attempt.errors.append(fields[0] + '\n')
        elif kind == 'X':
            if int(fields[0]) >= len(attempt.unit.items):
                attempt.broken = attempt.broken or 'a fault of item %s of a unit of %d' % (
                    fields[0], len(attempt.unit.items))
                return
            attempt.fault = (int(fields[0]), fields[1], fields[2], fields[3])
            if not self.options.keep_going and (fields[1] == 'job' or (
                    fields[1] == 'listing' and not self.engine.several_machines)):
                # A final failure, which halts the run at its end: no unit
                # starts from now on, not even one that the engine would
                # start as it sees this one end.
                self.engine.hold()
        elif kind == 'D':
            if attempt.done:
                attempt.broken = attempt.broken or 'its end twice'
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

    def log_lines(self, attempt, lines):
        item = attempt.item if attempt.item is not None else 0
        for text in lines:
            if PROGRESS.match(text):
                attempt.logged.append((item, text.partition(' ')[2]))

    def write_log(self, attempt, converted, failed=None):
        """The joblog's lines of an attempt decided: its first `converted`
        files, and the file it failed on (path, error)."""
        if self.joblog is None:
            return
        unit = attempt.unit
        out = []
        for item, name in attempt.logged[:converted]:
            if item < len(unit.items):
                out.append(joblog.line(unit.number, 'converted',
                                       os.path.join(unit.items[item][0], name),
                                       joblog.target_of(unit.targets[item], name)))
        if failed is not None:
            path, index, name, error = failed
            target = joblog.target_of(unit.targets[index], name) if name else ''
            out.append(joblog.line(unit.number, 'failed', path, target, error))
        self.joblog.write(''.join(out))
        if self.joblog.error is not None and self.outcome.output_error is None:
            self.outcome.output_error = self.joblog.error
            self.say('cannot write the joblog %s (%s); starting no more units'
                     % (display.escaped_path(self.joblog.path), self.joblog.error))
            self.halt('the joblog could not be written')

    def unexpected(self, line, why=None):
        """Shown as text, and not all of a long one."""
        text = line.rstrip('\n')
        if text.strip():
            shown = display.escaped_path(text[:UNEXPECTED_SHOWN])
            if len(text) > UNEXPECTED_SHOWN:
                shown += '... (%d bytes)' % len(text)
            self.say('unexpected output of a unit%s: %s' % (' (%s)' % why if why else '', shown))

    # ---- the end of an attempt ----

    def on_end(self, attempt, login, why=None):
        """An attempt is over: its records decide. `why` is what the engine
        saw of an end that proved nothing (a kill, no connection)."""
        attempt.login = login
        unit = attempt.unit
        if attempt.broken is not None:
            # Records from outside: what no unit of ours tells proves nothing.
            self.machine_fault(attempt, 'told %s' % attempt.broken)
            return
        if attempt.done and attempt.fault is None and attempt.gone and \
                not self.engine.ran_here(login) and self.sees_another_disk(attempt):
            return
        if attempt.done and attempt.fault is None:
            self.strikes[login] = 0
            self.pending.pop(unit.number, None)
            self.outcome.converted += attempt.converted
            self.outcome.gone += attempt.gone
            plan.observe(unit, attempt.started)  # what later units are cut from
            # The proof first: its outputs are made, whatever becomes of
            # its lines.
            try:
                if getattr(unit, 'settled', None) is not None:
                    pieces.ended(self.state, unit, attempt)
                else:
                    self.state.add_done(unit.number, attempt.converted, attempt.gone,
                                        audit.unit_size(attempt))
            except StateError as e:
                self.fail_state(e)
            self.show(attempt)
            self.write_log(attempt, len(attempt.logged))
            return
        if attempt.out_of_memory is not None and not attempt.done:
            index, name = attempt.out_of_memory
            self.memory_fault(attempt, index, name, " (the kernel's OOM killer ended its job)")
            return
        if attempt.fault is not None:
            index, kind, name, exception = attempt.fault
            if kind == 'memory':
                self.memory_fault(attempt, index, name, '')
                return
            if kind == 'listing' and self.engine.several_machines:
                self.machine_fault(attempt, 'cannot read the folder %s there' % repr_path(
                    unit.items[index][0]), job_fault=attempt.fault)
                return
            self.job_fault(attempt, index, name, exception)
            return
        if attempt.stalled:
            why = 'showed no progress for %d s' % self.options.stall_timeout
            if attempt.at is not None:
                # One picture alone outlasted the timeout.
                why += ': converting %s alone took longer (a larger --stall-timeout lets it ' \
                    'finish)' % repr_path(self.file_path(attempt.unit, *attempt.at))
        self.machine_fault(attempt, why or 'ended without proof that the unit ran')

    def sees_another_disk(self, attempt):
        """Whether names the attempt's machine counted gone are here after
        all: then that machine sees another disk, which is its fault."""
        try:
            here, folder = audit.here_after_all(self.state, attempt)
        except StateError as e:
            self.fail_state(e)
            return True
        if not here:
            return False
        why = 'found %d names of the plan gone that are in %s here; it does not see the ' \
            'source as this machine does' % (here, repr_path(folder))
        self.machine_fault(attempt, why)
        self.engine.leave_out(attempt, why)
        return True

    def machine_fault(self, attempt, why, job_fault=None, where=None, told=False):
        """The attempt proved nothing through no fault of its pictures: the
        unit runs again, or has failed. Returns True when it runs again.
        `told`: the engine has said why, for several units at once."""
        unit, login = attempt.unit, attempt.login
        if self.outcome.state_error is not None:
            return False  # the run is stopping for its state, said once
        if not os.path.isdir(self.state.folder):
            # Its units cannot read the plan: no machine's fault.
            self.fail_state(StateError('the state folder %s is gone' % self.state.folder))
            return False
        where = where or self.engine.machine_name(login)
        counted = self.engine.in_run(login)
        # Where machines can be taken out, one that never started the unit
        # (no connection, nothing run) says nothing of the unit: the machine
        # takes the strike, the unit runs again elsewhere.
        charged = counted and (attempt.host is not None or not self.engine.takes_out)
        if not told:
            self.say('%s %s (unit of %s)%s' % (
                where, why, describe_items(unit.items),
                '; running it again' if not charged or self.retry_allowed(unit, login)
                else ''))
        if counted and self.engine.takes_out:
            self.strikes[login] += 1
            if self.strikes[login] >= 2:
                self.engine.take_out(login, why)
        if charged:
            unit.tries += 1
            if login is not None:
                unit.failed_on.add(login)
        if charged and not self.retry_allowed(unit, login, counted=True):
            if job_fault is not None:
                index, kind, name, exception = job_fault
                self.job_fault(attempt, index, name, exception)
                return False
            self.unit_failed(unit, '%s %s' % (where, why), attempt)
            return False
        if not self.engine.machines_left():
            self.unit_failed(unit, 'no machine is left', attempt)
            return False
        self.queue.appendleft(unit)
        return True

    def keep_progress(self, attempt):
        """An attempt that ended without proof keeps the files it surely
        converted (pieces.progress): its unit runs again as the rest of
        it. Returns the unit to run again, or None where nothing was
        kept."""
        unit = attempt.unit
        if self.outcome.state_error is not None or unit.failed or \
                self.pending.get(unit.number) is not unit or attempt.broken is not None:
            return None
        try:
            found = pieces.progress(self.state, unit, attempt)
        except StateError as e:
            self.fail_state(e)
            return None
        if found is None:
            return None
        (ref, items, settled, origins), converted, gone = found
        piece = pieces.attach(UnitState(unit.number, ref, items), settled, origins)
        # The retry policy goes on counting the unit's tries.
        piece.tries, piece.failed_on = unit.tries, unit.failed_on
        self.pending[unit.number] = piece
        self.outcome.converted += converted
        self.outcome.gone += gone
        # The lines of its files; the last one's file runs again.
        unsure = attempt.converted - converted
        if unsure:
            attempt.lines.drop_last_line()
        self.show(attempt)
        self.write_log(attempt, max(0, len(attempt.logged) - unsure))
        return piece

    def memory_fault(self, attempt, index, name, how):
        """The job ran out of memory at a file: its unit runs again once
        for that file (memory may be free by then, or on another machine);
        a second time, or with no try left, it is the file's failure."""
        unit = attempt.unit
        if self.outcome.state_error is not None:
            return
        path = self.file_path(unit, index, name)
        if name and path not in self.memory_failed and unit.tries < self.options.retries and \
                self.engine.machines_left():
            self.memory_failed.add(path)
            unit.tries += 1
            self.say('%s ran out of memory converting %s%s (unit of %s); running it again' % (
                self.engine.machine_name(attempt.login), repr_path(path), how,
                describe_items(unit.items)))
            self.queue.appendleft(unit)
            return
        self.job_fault(attempt, index, name, NEEDS_MEMORY if name else 'ran out of memory' + how,
                       told=attempt.out_of_memory is None or attempt.last_told == (index, name))

    @staticmethod
    def file_path(unit, index, name):
        return os.path.join(unit.items[index][0], name) if name else unit.items[index][0]

    def retry_allowed(self, unit, login, counted=False):
        """The one retry policy: up to --retries tries, and never on a third
        machine."""
        failed_on = unit.failed_on
        tries = unit.tries
        if not counted:
            failed_on = failed_on | ({login} if login is not None else set())
            tries += 1
        if len(failed_on) >= 2:
            return False
        return tries <= self.options.retries

    def job_fault(self, attempt, index, name, exception, told=True):
        """A file's failure (a folder's, without a name). `told`: the
        file's own progress line came (not where the job was killed before
        its lines were written)."""
        unit = attempt.unit
        unit.failed = True
        folder = unit.items[index][0] if index < len(unit.items) else unit.items[0][0]
        path = os.path.join(folder, name) if name else folder
        where = ' on %s' % self.engine.machine_name(attempt.login) \
            if self.engine.names_machines else ''
        own_line = 1 if name and told else 0
        self.outcome.converted += max(0, attempt.converted - own_line)
        unit.spent = attempt.converted + (1 if name and not told else 0)
        self.show(attempt)
        self.write_log(attempt, max(0, len(attempt.logged) - own_line),
                       (path, min(index, len(unit.items) - 1), name, exception))
        message = '%s: %s%s' % (display.escaped_path(path), exception, where)
        self.say('failed: %s' % message)
        # A fault of the folder itself (its listing, its target) is the
        # unit's, not a file's.
        (self.outcome.failures if name else self.outcome.unit_failures).append((path, message))
        if not self.options.keep_going:
            self.halt(display.escaped_path(path) + ' failed')
        elif name and self.outcome.state_error is None:
            self.run_rest(attempt, index, name, exception)

    def run_rest(self, attempt, index, name, exception):
        """Under --keep-going, the rest of a unit that failed at a file
        runs as a piece of it, in its place."""
        unit = attempt.unit
        try:
            found = pieces.cut(self.state, unit, index, name, exception, attempt)
        except StateError as e:
            self.fail_state(e)
            return
        if found is None:
            return
        rest, gone = found
        self.outcome.gone += gone
        if rest is None:
            self.pending.pop(unit.number, None)
            return
        ref, items, settled, origins = rest
        piece = pieces.attach(UnitState(unit.number, ref, items), settled, origins)
        self.pending[unit.number] = piece
        self.queue.append(piece)

    def unit_failed(self, unit, why, attempt):
        unit.failed = True
        self.outcome.machine_failed = True
        self.outcome.converted += attempt.converted
        unit.spent = attempt.converted
        # The file it was at when it was lost may be cut short.
        self.write_log(attempt, max(0, len(attempt.logged) - 1))
        message = '%s: %s' % (describe_items(unit.items), why)
        self.say('failed: %s' % message)
        self.outcome.unit_failures.append((unit.items[0][0], message))
        if not self.options.keep_going:
            self.halt('a unit failed')

    def halt(self, why):
        """No unit starts after this; the running ones finish."""
        if self.outcome.halted is None:
            self.outcome.halted = why
            self.engine.halt(why)

    def fail_state(self, e):
        if self.outcome.state_error is None:
            self.outcome.state_error = str(e)
            self.say('%s; starting no more units' % e)
        self.halt('the job state could not be written')

    def show(self, attempt):
        """A unit's own lines, together: its progress lines, then what it
        said of its failure."""
        if attempt.lines:
            self.clear_live()
            attempt.lines.write_to(1)
            if 1 in terminal.failed and self.outcome.output_error is None:
                self.outcome.output_error = terminal.failed[1]
                self.say('cannot write the progress lines to standard output (%s); starting '
                         'no more units' % terminal.failed[1])
                self.halt('standard output could not be written')
        if attempt.errors:
            self.clear_live()
            write_out(2, ''.join(attempt.errors))

    def say(self, text):
        self.clear_live()
        write_out(2, 'pallorix: %s\n' % text)

    # ---- the live line ----

    def draw(self, force=False):
        self.live.draw(self.live_text, force)

    def live_text(self, stopped=None):
        running = sum(a.converted for a in self.engine.attempts())
        text = display.live_line(done=self.outcome.converted + running, total=self.planned_files,
                                 planned=self.planned_all, elapsed=monotonic() - self.start,
                                 width=self.live.width, stopped=stopped)
        note = None if stopped else self.engine.live_note()
        return display.cut(text + '; ' + note, self.live.width) if note else text

    def clear_live(self):
        self.live.clear()

    def finish_live(self, stopped):
        self.live.finish(lambda: self.live_text(stopped))


def describe_items(items):
    return ', '.join(display.describe_item(src, part, files) for src, part, files in items)


def repr_path(path):
    return "'%s'" % display.escaped_path(path)
