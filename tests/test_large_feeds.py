"""--hosts runs whose units fill every pipe between the command and GNU
parallel: many slots, each unit as large as a command line takes. The
command must keep reading parallel while parallel's input waits, and end
on a signal whatever it is waiting for."""
import os
import random
import re
import signal
import time

import pytest

import images
from test_command import alive, descendants, fill, pallorix, single_job, succeeded, tree
from test_faults import Started, held, hooked, release, wait_for
from pallorix_command import plan, processes
from pallorix_command.engines import parallel

PIPE_BYTES = 64 * 1024
SLOTS = 56
HELD_SLOTS = 20
# Units of about a hundred of the fixture's files: as large as a unit
# that once had to fit a command line.
UNIT_SECONDS = 0.0045
UNITS = {'PALLORIX_UNIT_SECONDS': str(UNIT_SECONDS)}


def long_name(rng):
    """A name of 250 bytes that zlib cannot shrink: the plan's units then
    reach their command-line cap with about a hundred files each."""
    alphabet = [chr(c) for c in range(33, 256) if chr(c) not in '/\x7f']
    return ''.join(rng.choice(alphabet) for _ in range(246)) + '.png'


@pytest.fixture(scope='module')
def big_units(tmpdir_factory):
    """(src, ref): 5400 small pictures under long names, and what the
    single job makes of them."""
    top = tmpdir_factory.mktemp('big-units')
    src, ref = str(top.join('src')), str(top.join('ref'))
    os.makedirs(src)
    rng = random.Random(7)
    data = images.encoded('.png', images.pattern(8, 8, 3, seed=1))
    for _ in range(SLOTS * 96):
        images.write(os.path.join(src, long_name(rng)), data)
    assert single_job(src, ref)[0] == 0
    return src, ref


def hosts_file(tmpdir, slots):
    path = tmpdir.join('hosts')
    path.write('%d/:\n' % slots)
    return str(path)


def test_units_at_their_cap_fill_more_than_a_pipe(big_units):
    """The fixture is what the tests below need: the first feed alone
    (slots and two more units) is many times what a pipe holds."""
    src, _ = big_units
    for slots in (SLOTS, HELD_SLOTS):
        walk = plan.walk(src, '/nowhere', False)
        units = list(plan.units(walk, slots, unit_seconds=UNIT_SECONDS))
        sizes = [len(plan.encoded(u)) for u in units]
        assert len(units) >= SLOTS
        assert plan.INLINE_MAX_BYTES // 2 < min(sizes) <= max(sizes) < plan.INLINE_MAX_BYTES
        assert sum(sizes[:slots + 2]) > 4 * PIPE_BYTES


def ends_as_the_single_job(run, src, dst, ref):
    try:
        rc, out, err = run.wait(timeout=240)
    finally:
        if run.proc.poll() is None:
            os.killpg(run.proc.pid, signal.SIGKILL)
    succeeded(rc, err, len(os.listdir(src)))
    assert tree(dst) == tree(ref)


@pytest.mark.parametrize('slots', [HELD_SLOTS, SLOTS, 500])
def test_many_slots_of_large_units_run_to_the_end(tmpdir, big_units, slots):
    src, ref = big_units
    dst = str(tmpdir.join('dst'))
    run = Started(tmpdir, ['--hosts', hosts_file(tmpdir, slots), '-q', src, dst], UNITS)
    ends_as_the_single_job(run, src, dst, ref)


@pytest.mark.parametrize('signum', [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_ends_a_run_whose_feed_waits(tmpdir, big_units, signum):
    """Every slot holds a unit that does not end, so parallel reads no
    more input while the units fed ahead of it wait in its pipe."""
    src, _ = big_units
    folder, env = hooked(tmpdir, 'hold', UNITS)
    run = Started(tmpdir, ['--hosts', hosts_file(tmpdir, HELD_SLOTS), src,
                           str(tmpdir.join('dst'))], env)
    try:
        wait_for(lambda: len(held(folder)) == HELD_SLOTS, timeout=120)
        time.sleep(0.5)  # parallel has taken what it takes: the rest waits in the pipe
        family = descendants(run.proc.pid)
        os.kill(run.proc.pid, signum)
        start = time.time()
        rc, out, err = run.wait(timeout=30)
        assert time.time() - start < 10, err
    finally:
        if run.proc.poll() is None:
            os.killpg(run.proc.pid, signal.SIGKILL)
    assert rc == 128 + signum, err
    assert 'pallorix: interrupted' in err
    wait_for(lambda: [pid for pid in family if alive(pid)] == [], timeout=5)


def test_feeding_never_waits_for_a_reader():
    """A parallel that reads nothing: feeding goes on queueing what its
    pipe does not take, and closes the pipe only once all of it is out."""
    child = parallel.Parallel(['sleep', '30'], dict(os.environ))
    previous = signal.signal(signal.SIGALRM, lambda *a: pytest.fail('feed() waited'))
    try:
        signal.alarm(20)
        lines = ['%d:=%s' % (k, chr(65 + k % 26) * plan.INLINE_MAX_BYTES) for k in range(502)]
        for line in lines:
            child.feed(line)
        child.close_input()
        signal.alarm(0)
        total = sum(len(line) + 1 for line in lines)
        queued = sum(len(part) for part in child.unwritten)
        assert child.input_waiting
        assert 0 < total - queued <= 1 << 20  # what one pipe takes at most
        assert child.stdin_open
        assert ''.join(child.unwritten) == ''.join(line + '\n' for line in lines)[-queued:]
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
        processes.kill_group(child.child.pid, signal.SIGKILL)
        child.child.wait()


def command_lines(pids):
    found = []
    for pid in pids:
        try:
            with open('/proc/%d/cmdline' % pid) as f:
                found.append(f.read())
        except IOError:
            pass
    return found


def test_units_at_their_cap_travel_in_the_connection(tmpdir, big_units, sshd):
    """Over ssh each job's command line names its unit by its place in
    the plan; the unit itself goes in the connection's data, so that no
    process shows its names (nor parallel wraps them anew for each job)."""
    src, ref = big_units
    dst = str(tmpdir.join('dst'))
    hosts = tmpdir.join('hosts')
    hosts.write(''.join(line + '\n' for line in sshd.sshlogins(4)))
    folder, env = hooked(tmpdir, 'hold', dict(UNITS, PALLORIX_ENV='UNIT_HOOK,UNIT_HOOK_MODE'))
    run = Started(tmpdir, ['--hosts', str(hosts), '--ssh', sshd.ssh, '-q', src, dst], env)
    try:
        wait_for(lambda: len(held(folder)) == 8, timeout=120)
        local = command_lines(descendants(run.proc.pid))
        remote = command_lines(pid for pid, _ in sshd.remote_processes())
        assert len(remote) >= 8
        longest = max(len(line) for line in local + remote)
        assert longest < plan.INLINE_MAX_BYTES // 8, longest
        release(folder)
    except BaseException:
        os.killpg(run.proc.pid, signal.SIGKILL)
        raise
    ends_as_the_single_job(run, src, dst, ref)


def test_a_feed_file_that_cannot_be_written_starts_no_unit(tmpdir):
    """The feed file is the state's: a link or a folder in its place
    (another user's, or a leftover) is never written through."""
    src, dst, state = [str(tmpdir.join(n)) for n in ('src', 'dst', 'state')]
    fill(src, 5)
    os.makedirs(os.path.join(state, 'feed'))
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, 2), '--state', state,
                                     src, dst])
    assert rc == 1
    assert re.search(r"^pallorix: cannot write .*/state/feed: Is a directory; starting no "
                     r"more units$", err, re.M), err
    assert not os.path.isdir(dst) or os.listdir(dst) == []


# ---- the pieces, in-process ----

@pytest.mark.parametrize('pieces, writes', [
    # What ends a line goes out at once; a line that comes cut, once whole.
    (['@1\tI\t0\n@1\tL\ta', 'b\tc\n'], ['@1\tI\t0\n', '@1\tL\tab\tc\n']),
    (['a\nb\nc', '\n'], ['a\nb\n', 'c\n']),
    # A last line cut short is ended, so that no other line runs into it.
    (['tail'], ['tail\n']),
    (['a\n', 'b\n'], ['a\n', 'b\n']),
    # Writes stay under PIPE_BUF, cut where a line ends.
    ([('x' * 3000 + '\n') * 3], ['x' * 3000 + '\n'] * 3),
    # A line longer than PIPE_BUF goes out whole, by itself.
    (['y' * 5000 + '\nz\n'], ['y' * 5000 + '\n', 'z\n']),
    ([''], []),
])
def test_relay_writes_whole_lines(pieces, writes):
    from pallorix_command import sshwrap
    read_end, write_end = os.pipe()
    out_read, out_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        for piece in pieces:
            os.write(write_end, piece)
            time.sleep(0.05)  # each piece a read of its own
        os._exit(0)
    os.close(write_end)
    seen = []
    real_write = os.write
    try:
        os.write = lambda fd, data: seen.append(data) or len(data) if fd == out_write \
            else real_write(fd, data)
        sshwrap.relay(read_end, out=out_write)
    finally:
        os.write = real_write
        os.waitpid(child, 0)
        for fd in (read_end, out_read, out_write):
            os.close(fd)
    assert seen == writes


TOKEN = '0123456789abcdef'


# The unit of job 0+3 (its place in the plan), with its attempt's token.
@pytest.mark.parametrize('given, expected', [
    ('', None),                                  # nothing sent: the plan file
    ('pallorix-unit 0+3 T\nabc', ('abc', TOKEN)),
    ('pallorix-unit 0+3 T\nab', ValueError),     # cut short
    ('pallorix-unit 0+x T\nabc', ValueError),
    ('pallorix-unit 0+3\nabc', ValueError),      # no token
    ('pallorix-unit 0+3 abc\nabc', ValueError),  # a token that is none
    ('pallorix-unit 9+3 T\nabc', ValueError),    # another unit than the job's
    ('hello\n', ValueError),
])
def test_a_unit_sent_on_standard_input(given, expected):
    import StringIO
    from pallorix_command import unit
    sent = StringIO.StringIO(given.replace(' T\n', ' %s\n' % TOKEN))
    if expected is ValueError:
        with pytest.raises(ValueError):
            unit.read_sent(sent, '0+3')
    else:
        assert unit.read_sent(sent, '0+3') == expected
