"""What the user reads of a spread run and what the command reads from
outside, in-process: the live line, the summary, paths on one line, the
terminal, the hosts file, and which of parallel's lines are let through."""
import collections
import errno
import os
import signal

import pytest

from pallorix_command import display, ledger, machines as hostfile, records, terminal
from pallorix_command.engines import parallel, slurm


# ---- the display's text ----

@pytest.mark.parametrize('seconds, text', [
    (0, '0:00:00'), (59.9, '0:00:59'), (61, '0:01:01'), (3600, '1:00:00'),
    (86399, '23:59:59'), (100 * 3600 + 5, '100:00:05'), (-3, '0:00:00'),
])
def test_clock(seconds, text):
    assert display.clock(seconds) == text


@pytest.mark.parametrize('files, elapsed, text', [
    (0, 10, '0 files/s'), (5, 0, '0 files/s'), (5, -1, '0 files/s'),
    (150, 10, '15 files/s'), (5, 2, '2.5 files/s'), (99, 10, '9.9 files/s'),
    (1000, 3, '333 files/s'),
])
def test_rate_text(files, elapsed, text):
    assert display.rate_text(files, elapsed) == text


@pytest.mark.parametrize('done, total, planned, elapsed, stopped, text', [
    (5, 10, True, 10, None,
     'pallorix: 5/10 files, 0.5 files/s, 0:00:10 elapsed, 0:00:10 left'),
    (300, 1200, True, 60, None,
     'pallorix: 300/1200 files, 5.0 files/s, 0:01:00 elapsed, 0:03:00 left'),
    # The walk has not seen the whole tree: no time left to tell.
    (5, 10, False, 10, None,
     'pallorix: 5/10+ files, 0.5 files/s, 0:00:10 elapsed, time left not known yet'),
    (0, 10, True, 3, None,
     'pallorix: 0/10 files, 0 files/s, 0:00:03 elapsed, time left not known yet'),
    (10, 10, True, 4, None, 'pallorix: 10/10 files, 2.5 files/s, 0:00:04 elapsed, done'),
    (0, 0, True, 0, None, 'pallorix: 0/0 files, 0 files/s, 0:00:00 elapsed, done'),
    # What stopped a run is said even where every file was done.
    (10, 10, True, 4, 'a unit failed',
     'pallorix: 10/10 files, 2.5 files/s, 0:00:04 elapsed, stopped: a unit failed'),
    (3, 10, False, 4, 'units did not finish',
     'pallorix: 3/10+ files, 0.8 files/s, 0:00:04 elapsed, stopped: units did not finish'),
])
def test_live_line(done, total, planned, elapsed, stopped, text):
    assert display.live_line(done=done, total=total, planned=planned, elapsed=elapsed,
                             width=200, stopped=stopped) == text


# What a narrow terminal keeps: the count, then the time left (or what
# ended the run), then the rate; the time elapsed and the name go first.
RUNNING = dict(done=300, total=1200, planned=True, elapsed=60)
WALKING = dict(done=5, total=10, planned=False, elapsed=10)
STARTING = dict(done=0, total=500, planned=True, elapsed=0)
DONE = dict(done=10, total=10, planned=True, elapsed=4)
HUGE = dict(done=123456, total=1000000, planned=True, elapsed=3600)


@pytest.mark.parametrize('state, stopped, width, text', [
    (RUNNING, None, 20, '300/1200 files'),
    (RUNNING, None, 40, '300/1200 files, 0:03:00 left'),
    (RUNNING, None, 80, 'pallorix: 300/1200 files, 5.0 files/s, 0:01:00 elapsed, 0:03:00 left'),
    (RUNNING, None, 200, 'pallorix: 300/1200 files, 5.0 files/s, 0:01:00 elapsed, 0:03:00 left'),
    (RUNNING, None, 50, '300/1200 files, 5.0 files/s, 0:03:00 left'),
    (RUNNING, None, 60, 'pallorix: 300/1200 files, 5.0 files/s, 0:03:00 left'),
    # No time left to tell: the rate is worth more than saying so.
    (WALKING, None, 20, '5/10+ files'),
    (WALKING, None, 40, '5/10+ files, 0.5 files/s'),
    (WALKING, None, 80, 'pallorix: 5/10+ files, 0.5 files/s, 0:00:10 elapsed, '
                        'time left not known yet'),
    (STARTING, None, 40, '0/500 files, 0 files/s'),
    (STARTING, None, 200, 'pallorix: 0/500 files, 0 files/s, 0:00:00 elapsed, '
                          'time left not known yet'),
    (DONE, None, 20, '10/10 files, done'),
    (DONE, None, 40, '10/10 files, 2.5 files/s, done'),
    (DONE, 'a unit failed', 20, '10/10 files'),
    (DONE, 'a unit failed', 40, '10/10 files, stopped: a unit failed'),
    (DONE, 'a unit failed', 80, 'pallorix: 10/10 files, 2.5 files/s, 0:00:04 elapsed, '
                                'stopped: a unit failed'),
    (HUGE, None, 20, '123456/1000000 fil~'),
    (HUGE, None, 40, '123456/1000000 files, 7:06:00 left'),
    (HUGE, None, 80, 'pallorix: 123456/1000000 files, 34 files/s, 1:00:00 elapsed, 7:06:00 left'),
    (RUNNING, None, 2, '~'),
    (RUNNING, None, 1, ''),
    (RUNNING, None, 0, ''),
])
def test_live_line_at_any_width(state, stopped, width, text):
    shown = display.live_line(width=width, stopped=stopped, **state)
    assert shown == text
    # Never into the last column: the cursor would wrap.
    assert len(shown) < max(width, 1)


@pytest.mark.parametrize('converted, failed, not_started, gone, elapsed, text', [
    (10, 1, 2, 0, 65,
     'pallorix: 10 files converted, 1 failed, 2 not started in 0:01:05 (0.2 files/s)\n'),
    (120, 0, 0, 3, 4,
     'pallorix: 120 files converted, 0 failed, 0 not started in 0:00:04 (30 files/s); '
     '3 named in the plan were gone when their unit ran\n'),
    (0, 0, 0, 0, 0, 'pallorix: 0 files converted, 0 failed, 0 not started in 0:00:00 '
     '(0 files/s)\n'),
])
def test_summary(converted, failed, not_started, gone, elapsed, text):
    assert display.summary(converted=converted, failed=failed, not_started=not_started,
                           gone=gone, elapsed=elapsed) == text


@pytest.mark.parametrize('path, shown', [
    ('/data/in/a.png', '/data/in/a.png'),
    ("/data/it's \"here\" -rf", "/data/it's \"here\" -rf"),
    ('a\nb.png', 'a\\nb.png'),
    ('a\rb\tc', 'a\\rb\\tc'),
    ('back\\slash', 'back\\\\slash'),
    ('\\n', '\\\\n'),                            # not a newline, and must not read as one
    ('bell\x07 del\x7f esc\x1b[2J', 'bell\\x07 del\\x7f esc\\x1b[2J'),
    ('caf\xc3\xa9.png', 'caf\xc3\xa9.png'),      # UTF-8 text stays text
    ('csi\xc2\x9b2J nel\xc2\x85', 'csi\\xc2\\x9b2J nel\\xc2\\x85'),  # C1 controls in UTF-8
    ('\xc2\xa0nbsp', '\xc2\xa0nbsp'),              # the first character after them is text
    ('\xff\xfe.png', '\\xff\\xfe.png'),
    # Not UTF-8 as a whole: every byte above 127 is escaped, also those that
    # would be UTF-8 on their own.
    ('caf\xc3\xa9\xff', 'caf\\xc3\\xa9\\xff'),
])
def test_escaped_path(path, shown):
    text = display.escaped_path(path)
    assert text == shown
    assert '\n' not in text and '\r' not in text
    # A script reads it back with Python's own string escapes.
    assert text.decode('string_escape') == path


# ---- the terminal ----

@pytest.fixture
def pipe():
    read_end, write_end = os.pipe()
    yield read_end, write_end
    for fd in (read_end, write_end):
        try:
            os.close(fd)
        except OSError:
            pass


@pytest.mark.parametrize('columns, width', [
    (None, 80), ('132', 132), ('wide', 80), ('0', 80), ('-5', 80), ('', 80),
])
def test_width_where_there_is_no_terminal(monkeypatch, pipe, columns, width):
    monkeypatch.delenv('COLUMNS', raising=False)
    if columns is not None:
        monkeypatch.setenv('COLUMNS', columns)
    assert terminal.terminal_width(pipe[1]) == width


def test_is_pipe(tmpdir, pipe):
    with open(str(tmpdir.join('file')), 'w') as f:
        answers = [terminal.is_pipe(fd) for fd in (pipe[0], pipe[1], f.fileno())]
    bad = os.dup(pipe[0])
    os.close(bad)
    assert answers + [terminal.is_pipe(bad)] == [True, True, False, False]


def test_write_out_to_a_reader_that_went_away(pipe):
    os.close(pipe[0])
    terminal.write_out(pipe[1], 'nobody reads this\n')   # no EPIPE out of it


def test_write_out_to_no_file_or_a_full_one_is_noted_not_raised(monkeypatch):
    monkeypatch.setattr(terminal, 'failed', {})
    full = os.open('/dev/full', os.O_WRONLY)
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    terminal.write_out(fd, 'x')
    try:
        terminal.write_out(full, 'x')
        terminal.write_out(full, 'y')   # nothing more is tried there
    finally:
        os.close(full)
    assert terminal.failed == {fd: os.strerror(errno.EBADF), full: os.strerror(errno.ENOSPC)}


class Out(object):
    def __init__(self, live, width=80):
        self.live, self.width, self.quiet = live, width, False


CLEAR = '\r\x1b[K'


# Steps at a time (s) each: draw, draw! (forced), clear, finish.
@pytest.mark.parametrize('live, steps, written', [
    (True, [('draw', 100), ('clear', 100), ('clear', 100)], CLEAR + 'line' + CLEAR),
    # At most every 0.2 s, unless forced.
    (True, [('draw', 100), ('draw', 100.1), ('draw', 100.3)], 2 * (CLEAR + 'line')),
    (True, [('draw', 100), ('draw!', 100)], 2 * (CLEAR + 'line')),
    # The last line stays, on a line of its own; nothing is left to clear.
    (True, [('draw', 100), ('finish', 100), ('clear', 100)],
     CLEAR + 'line' + CLEAR + 'end\n'),
    (True, [('finish', 100)], CLEAR + 'end\n'),
    (True, [('clear', 100)], ''),
    (False, [('draw', 100), ('draw!', 105), ('clear', 105), ('finish', 105)], ''),
])
def test_the_live_line_on_stderr(monkeypatch, capfd, live, steps, written):
    now = [None]
    monkeypatch.setattr(terminal, 'monotonic', lambda: now[0])
    line = terminal.Live(Out(live))
    for step, at in steps:
        now[0] = at
        if step == 'finish':
            line.finish(lambda: 'end')
        elif step == 'clear':
            line.clear()
        else:
            line.draw(lambda: 'line', force=step == 'draw!')
    out, err = capfd.readouterr()
    assert (out, err) == ('', written)


# ---- the hosts file ----

@pytest.mark.parametrize('line, login, given', [
    ('server', 'server', None),
    ('8/user@server.example.com', 'user@server.example.com', 8),
    ('  2/hostA  ', 'hostA', 2),
    (':', ':', None),
    ('4/:', ':', 4),
    ('user@host:2222', 'user@host:2222', None),
    ('16/10.0.0.7', '10.0.0.7', 16),
    ('[2001:db8::1]', '[2001:db8::1]', None),
])
def test_a_machine_line(line, login, given):
    machine = hostfile.parse_line(line)
    assert (machine.login, machine.given, machine.slots) == (login, given, given or 1)


@pytest.mark.parametrize('line', ['', '   ', '# the machines', '   # indented', '#8/hostA'])
def test_lines_that_name_no_machine(line):
    assert hostfile.parse_line(line) is None


@pytest.mark.parametrize('line, why', [
    ('0/hostA', 'no processes'),
    ('8/', 'no machine'),
    ('user@', 'no machine'),
    ('hostA,hostB', 'one machine a line'),
    ('2/hostA, 2/hostB', 'one machine a line'),
    ('ssh -p 2222 hostA', 'one machine a line, and the ssh command goes in --ssh'),
    ('-oProxyCommand=touch /tmp/x', 'one machine a line'),
    ('-oProxyCommand=x', 'ssh would take it for an option'),
    ('4/-lroot', 'ssh would take it for an option'),
    ('@cluster/hostA', 'N/ once, then the machine'),
    ('8/8/hostA', 'N/ once, then the machine'),
    ('x/hostA', 'N/ once, then the machine'),
    ('user:secret@hostA', 'no password here: log in with a key'),
])
def test_a_bad_line_is_refused_naming_it(line, why):
    with pytest.raises(hostfile.HostsError) as e:
        hostfile.parse_line(line)
    assert str(e.value).startswith("'%s' is not a machine (%s" % (line, why))


def test_a_bad_line_is_shown_with_its_controls_escaped():
    with pytest.raises(hostfile.HostsError) as e:
        hostfile.parse_line('8/8/host\x1b]0;owned\x07\x1b[2J')
    assert str(e.value).startswith("'8/8/host\\x1b]0;owned\\x07\\x1b[2J' is not a machine (N/ once")


@pytest.mark.parametrize('text, machines', [
    ('# two machines\n2/hostA\n\n4/hostB\n', [('hostA', 2), ('hostB', 4)]),
    ('hostA\n:\n', [('hostA', None), (':', None)]),
    # A machine named twice runs as its first line says.
    ('2/hostA\nhostB\n8/hostA\n', [('hostA', 2), ('hostB', None)]),
    ('hostA', [('hostA', None)]),                 # no newline at the end
])
def test_read_a_hosts_file(tmpdir, text, machines):
    path = tmpdir.join('hosts')
    path.write(text)
    assert [(m.login, m.given) for m in hostfile.read(str(path))] == machines


@pytest.mark.parametrize('text, message', [
    ('# nothing yet\n\n', "the hosts file '{path}' names no machine"),
    ('', "the hosts file '{path}' names no machine"),
    ('hostA\n# next\n0/hostB\n',
     "the hosts file '{path}', line 3: '0/hostB' is not a machine (no processes); lines are "
     "like 8/user@machine, or : for this machine"),
    (None, "cannot read the hosts file '{path}': No such file or directory"),
])
def test_a_hosts_file_that_cannot_be_used(tmpdir, text, message):
    path = tmpdir.join('hosts')
    if text is not None:
        path.write(text)
    with pytest.raises(hostfile.HostsError) as e:
        hostfile.read(str(path))
    assert str(e.value) == message.format(path=path)


@pytest.mark.parametrize('given, jobs, line', [
    (None, None, '1/hostA'),            # before the check counts its CPUs
    (4, None, '4/hostA'),
    (4, '2', '2/hostA'),                # -j N holds on every machine
    (4, '50%', '4/hostA'),              # a share is of the line's own
])
def test_the_line_parallel_gets(given, jobs, line):
    machine = hostfile.parse_line('%shostA' % ('%d/' % given if given else ''))
    assert machine.line(jobs) == line


# ---- what parallel says on stderr ----

@pytest.mark.parametrize('line, dropped', [
    # What it says of a halt that the command tells in its own words, and
    # the units it lists then.
    ('parallel: SIGHUP received. No new jobs will be started.\n', True),
    ('parallel: Waiting for these 2 jobs to finish. Send SIGTERM to stop now.\n', True),
    ('parallel: /usr/bin/python2.7 -m pallorix_command.unit --plan /home/u/.cache/pallorix/'
     '0123456789abcdef/plan 3:120+455\n', True),
    ('parallel: /usr/bin/python2.7 -m pallorix_command.unit 4:=eJzLSM3JyVcozy/KSQEAGgQEXQ==\n',
     True),
    ('parallel: /usr/bin/python2.7 -S /opt/p/pallorix_command/forkclient.py --plan /home/u/'
     '.cache/pallorix/0123456789abcdef/plan 5:575+212\n', True),
    # Everything else reaches the user.
    ('parallel: Warning: Could not figure out number of cpus on hostB (). Using 1.\n', False),
    ('parallel: Error: Cannot open /tmp/hosts.\n', False),
    ('ssh: connect to host hostB port 22: Connection refused\n', False),
    ('Traceback (most recent call last):\n', False),
    ('  File "/opt/pallorix/command/pallorix_command/unit.py", line 200, in main\n', False),
    ('MemoryError\n', False),
    ('parallel: Waiting\n', False),
])
def test_chatter(line, dropped):
    assert parallel.chatter(line) == dropped


# ---- a unit's lines held until it ends ----

@pytest.mark.parametrize('limit', [1 << 20, 40])
def test_spool_gives_back_every_line_in_order(tmpdir, monkeypatch, limit):
    monkeypatch.setattr(ledger, 'SPOOL_BYTES', limit)
    spool = ledger.Spool()
    assert not spool
    lines = ['%d/200 /src/p%03d.png\n' % (k + 1, k) for k in range(200)]
    for line in lines:
        spool.append(line)
    assert spool and (spool.file is not None) == (limit < 1000)
    path = str(tmpdir.join('out'))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        spool.write_to(fd)
    finally:
        os.close(fd)
    assert open(path).read() == ''.join(lines)
    assert not spool and spool.file is None


# ---- units wait for free memory: a share of the machine's, at most 1 GiB ----

@pytest.mark.parametrize('meminfo, size', [
    ('MemTotal:        2097152 kB\nMemFree:  100 kB\n', 128 << 20),   # a small machine
    ('MemFree:  100 kB\nMemTotal:       24000000 kB\n', 1 << 30),    # 23 GB
    ('MemFree:  100 kB\n', None),                                     # no total told
    ('MemTotal: many kB\n', None),
    (None, None),                                                    # no file at all
])
def test_the_free_memory_units_wait_for(tmpdir, meminfo, size):
    path = tmpdir.join('meminfo')
    if meminfo is not None:
        path.write(meminfo)
    assert parallel.memfree_size(str(path)) == size


@pytest.mark.parametrize('meminfo, free', [
    ('MemTotal: 8 kB\nMemFree: 1 kB\nMemAvailable: 5 kB\nCached: 3 kB\n', 5 << 10),
    ('MemFree: 1 kB\nBuffers: 2 kB\nCached: 3 kB\n', 6 << 10),   # a kernel before 3.14
    ('MemTotal: 8 kB\n', None),
    ('MemAvailable: lots\n', None),
    (None, None),
])
def test_the_memory_a_new_unit_may_have(tmpdir, meminfo, free):
    path = tmpdir.join('meminfo')
    if meminfo is not None:
        path.write(meminfo)
    assert parallel.available_memory(str(path)) == free


@pytest.mark.parametrize('needed, starts', [(1 << 62, False), (1, True), (None, True)])
def test_units_here_start_only_while_memory_is_free(needed, starts):
    engine = parallel.ParallelEngine.__new__(parallel.ParallelEngine)
    engine.memfree, engine.memory_ok, engine.memory_looked = needed, None, 0.0
    assert engine.can_start() is starts


# ---- stalls: no progress for --stall-timeout seconds ----

class FakeParallel(object):
    def __init__(self, jobs):
        self.jobs = jobs

    def job_processes(self, number):
        return self.jobs.get(number, [])


def stall_run(jobs, monkeypatch):
    the_run = parallel.ParallelEngine(collections.namedtuple('O', 'stall_timeout')(10), {}, 1)
    the_run.parallel = FakeParallel(jobs)
    killed = []
    monkeypatch.setattr(parallel.processes, 'kill_group',
                        lambda pid, signum: killed.append((pid, signum)))
    return the_run, killed


@pytest.mark.parametrize('host, jobs, stalled', [
    # No record yet and not among parallel's jobs: it waits for a slot.
    (None, {}, [False, False]),
    # No record, but running: a full limit from when it was seen, then out.
    (None, {1: [101]}, [False, True]),
    # Its records came, then nothing for the limit: out at once.
    ('hostA', {1: [101]}, [True, True]),
])
def test_a_unit_stalls_only_once_it_runs(monkeypatch, host, jobs, stalled):
    the_run, killed = stall_run(jobs, monkeypatch)
    attempt = ledger.Attempt(unit=None)
    attempt.host = host
    the_run.running[1] = attempt
    seen = []
    for _ in range(2):
        attempt.last -= 11
        the_run.check_stalls()
        seen.append(attempt.stalled)
    assert seen == stalled
    assert killed == ([(101, signal.SIGTERM), (101, signal.SIGKILL)] if stalled[-1] else [])



# ---- a Slurm task's records ----

class Told(object):
    """A ledger that notes what an engine hands it."""

    def __init__(self, pending):
        self.pending = pending
        self.records, self.ends, self.refused = [], [], []

    def on_record(self, attempt, kind, fields, line):
        self.records.append((attempt.unit, kind))

    def on_end(self, attempt, login):
        self.ends.append((attempt.unit, login))

    def unexpected(self, line, why=None):
        self.refused.append(line)


def test_a_slurm_tasks_records_count_only_with_its_token():
    """The task's token is in a file of its own beside its units; records
    of another token (a task of another submission) or of none are shown,
    never an attempt's start or proof."""
    token, other = '0123456789abcdef', 'fedcba9876543210'
    engine = slurm.SlurmEngine(collections.namedtuple('Options', 'jobs')(None), {}, None, [])
    engine.ledger = told = Told({3: 'unit 3'})
    forged = [records.record(records.head(3, other), 'S', 'node9', 1),
              records.record(3, 'S', 'node9', 1)]
    for line in forged + [records.record(records.head(3, token), 'S', 'node1', 99),
                          records.record(records.head(3, other), 'D', 10)]:
        engine.on_task_record(0, line, token)
    assert told.refused == forged + [records.record(records.head(3, other), 'D', 10)]
    assert (told.records, told.ends) == ([], [])
    assert engine.running[3].host == 'node1'
    engine.on_task_record(0, records.record(records.head(3, token), 'D', 10), token)
    assert told.records == [('unit 3', 'D')]
    assert told.ends == [('unit 3', 'node1')]
