"""Faults of a long spread run on this machine: units that end without
proof, die, hang or meet a folder gone after planning; signals; a second
run into the same target; a state that cannot be written; the user's own
GNU parallel settings. Units are held at known points by a hook in their
interpreter (fixtures/unit_hook), not by sleeps that race."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import images
from pallorix_command import plan, records, unitenv
from test_nonroot import reachable
from test_command import (COMMAND, NOT_AN_IMAGE, SMALL_UNITS, alive, command_env,
                          descendants, fill, jpg, outputs, pallorix, planned_units,
                          regular_files, single_job, succeeded, summary, tree, UNIT_HOOK)

HOOK = UNIT_HOOK


def hooked(tmpdir, mode, extra=None):
    """The environment of a run whose units meet the hook's `mode`."""
    folder = str(tmpdir.mkdir('hook-' + mode))
    env = {'UNIT_HOOK': folder, 'UNIT_HOOK_MODE': mode,
           'PYTHONPATH': HOOK + os.pathsep + os.environ['PYTHONPATH']}
    env.update(extra or {})
    return folder, env


class Started(object):
    """A run of the command in the background, in a session of its own.
    One still running when its test ends is stopped (conftest.py)."""
    live = []

    def __init__(self, tmpdir, args, env, preexec=None):
        self.out = open(str(tmpdir.join('out-%d' % time.time())), 'w+')
        self.err = open(str(tmpdir.join('err-%d' % time.time())), 'w+')

        def setup():
            os.setsid()
            if preexec:
                preexec()
        self.proc = subprocess.Popen([sys.executable, COMMAND] + args,
                                     env=command_env(tmpdir, env), stdin=open(os.devnull),
                                     stdout=self.out, stderr=self.err, preexec_fn=setup)
        Started.live.append(self)

    def stop(self):
        """SIGTERM to its session, as a user would, then SIGKILL."""
        for signum, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
            if self.proc.poll() is not None:
                return
            try:
                os.killpg(self.proc.pid, signum)
            except OSError:
                return
            deadline = time.time() + grace
            while self.proc.poll() is None and time.time() < deadline:
                time.sleep(0.05)

    def wait(self, timeout=60):
        deadline = time.time() + timeout
        while self.proc.poll() is None:
            assert time.time() < deadline, 'the run did not end'
            time.sleep(0.05)
        self.out.seek(0)
        self.err.seek(0)
        return self.proc.returncode, self.out.read(), self.err.read()


def wait_for(predicate, timeout=30):
    deadline = time.time() + timeout
    while not predicate():
        assert time.time() < deadline, 'timed out'
        time.sleep(0.02)


def held(folder):
    return [n for n in os.listdir(folder) if n.startswith('started-')]


def release(folder):
    open(os.path.join(folder, 'release'), 'w').close()


def held_run(tmpdir, count, preexec=None, extra=None):
    """A run of `count` pictures on three processes, each unit held at
    start-up: (src, dst, the hook's folder, the run)."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, count)
    folder, env = hooked(tmpdir, 'hold', extra)
    run = Started(tmpdir, ['-j', '3', src, dst], env, preexec=preexec)
    wait_for(lambda: len(held(folder)) == 3)
    return src, dst, folder, run


# ---- a unit without proof is no success ----

def test_a_parallel_that_starts_nothing_ends_the_run(tmpdir):
    """A parallel that cannot spawn a job (too few processes for the user)
    reads its input and exits: a few rounds, then the run stops, naming it,
    where it once started round after round for ever."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 6)
    bin_dir = tmpdir.mkdir('bin')
    fake = bin_dir.join('parallel')
    fake.write('#!/bin/sh\n# GNU parallel that cannot spawn\ncat >/dev/null\n'
               'echo "parallel: Warning: Cannot spawn any jobs." >&2\nexit 1\n')
    fake.chmod(0o755)
    env = {'PATH': str(bin_dir) + os.pathsep + os.environ['PATH']}
    run = Started(tmpdir, ['-j', '2', src, dst], env)
    rc, out, err = run.wait(30)
    assert rc == 1, err
    # Its warning is told once, in the command's own words.
    assert 'Cannot spawn any jobs' not in err
    assert re.search(r'^pallorix: GNU parallel started no unit in 3 rounds in a row \(status 1\): '
                     r'it can start no process, this user is at its limit \(ulimit -u '
                     r'(\d+|unlimited)\); starting no more$', err, re.M), err
    assert summary(err)[0] == 0


# At its exit, the command notes its open descriptors.
NOTE_DESCRIPTORS = '''import atexit, os
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if any(w.endswith('/pallorix') for w in words[:2]):
    def note():
        found = {}
        for fd in os.listdir('/proc/self/fd'):
            try:
                found[int(fd)] = os.readlink('/proc/self/fd/' + fd)
            except OSError:
                pass
        with open(os.environ['DESCRIPTORS'], 'w') as f:
            f.write(repr(found))
    atexit.register(note)
'''


@pytest.fixture
def limited_user():
    """A user of the test's own and a folder of theirs that every user can
    reach, both removed after: (name, folder)."""
    name = 'pxnproc%d' % os.getpid()
    subprocess.check_call(['useradd', '--no-create-home', '--home-dir', '/nonexistent',
                           '--shell', '/bin/sh', name])
    top = tempfile.mkdtemp(prefix='pallorix-nproc-')
    try:
        os.chmod(top, 0o755)
        subprocess.check_call(['chown', name, top])
        yield name, top
    finally:
        shutil.rmtree(top)
        subprocess.check_call(['userdel', name])


@pytest.mark.needs_root('it makes a user of its own, whose processes it limits')
def test_a_user_at_the_limit_of_processes_gets_one_line_and_the_summary(limited_user):
    """GNU parallel itself under `ulimit -u 4` (the command, its fork
    server and parallel are all the user may run): it cannot spawn a job,
    and the run ends at once, in one line that names the cause, with no
    traceback and no descriptor left of its rounds."""
    name, top = limited_user
    src, dst, hook, note = [os.path.join(top, n) for n in ('src', 'dst', 'hook', 'fds')]
    fill(src, 40)
    os.mkdir(hook)
    with open(os.path.join(hook, 'sitecustomize.py'), 'w') as f:
        f.write(NOTE_DESCRIPTORS)
    subprocess.check_call(['chown', '-R', name, top])
    # The interpreter may live where only root may pass (pyenv under /root).
    caps = [] if reachable(sys.executable) and reachable(COMMAND) else [
        '--inh-caps=+dac_read_search', '--ambient-caps=+dac_read_search']
    env = ['HOME=' + top, 'PATH=/usr/bin:/bin', 'XDG_CACHE_HOME=' + os.path.join(top, 'cache'),
           'PYTHONPATH=' + hook + os.pathsep + os.environ['PYTHONPATH'], 'DESCRIPTORS=' + note]
    command = ['setpriv', '--reuid=' + name, '--regid=' + name, '--clear-groups'] + caps + [
        'env', '-i'] + env + ['bash', '-c', 'ulimit -u 4 && exec "$@"', 'bash',
                              sys.executable, COMMAND, '-j', '2', src, dst]
    started = time.time()
    with open(os.path.join(top, 'out'), 'w+') as out, open(os.path.join(top, 'err'), 'w+') as err:
        # Only its own descriptors: none of the tests'.
        proc = subprocess.Popen(command, stdin=open(os.devnull), stdout=out, stderr=err,
                                close_fds=True, preexec_fn=os.setsid)
        proc.wait()
        err.seek(0)
        err = err.read()
    assert time.time() - started < 30
    assert proc.returncode == 1, err
    assert 'Traceback' not in err and 'Cannot spawn' not in err, err
    lines = err.splitlines()
    assert lines[0] == ('pallorix: GNU parallel started no unit in 3 rounds in a row (status 255): '
                        'it can start no process, this user is at its limit (ulimit -u 4); '
                        'starting no more'), err
    assert summary(err) == (0, 0, 40)
    assert len(lines) == 3 and '--resume' in lines[2], err
    # Nothing of parallel's rounds is left open: no pipe, no socket.
    with open(note) as f:
        left = eval(f.read())
    assert not [target for target in left.values() if target.startswith(('pipe:', 'socket:'))], \
        left
    assert not os.path.exists(dst) or os.listdir(dst) == []


def test_a_full_stdout_stops_the_run_with_its_proofs_kept(tmpdir):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 300)
    assert single_job(src, ref)[0] == 0
    with open('/dev/full', 'w') as full:
        proc = subprocess.Popen([sys.executable, COMMAND, '-j', '2', src, dst],
                                env=command_env(tmpdir, SMALL_UNITS), stdin=open(os.devnull),
                                stdout=full, stderr=subprocess.PIPE)
        err = proc.communicate()[1]
    assert proc.returncode == 1, err
    assert 'Traceback' not in err
    assert re.search(r'^pallorix: cannot write the progress lines to standard output \(No space '
                     r'left on device\); starting no more units$', err, re.M), err
    summary(err)
    rc, out, err = pallorix(tmpdir, ['-j', '2', '--resume', src, dst], env=SMALL_UNITS)
    assert rc == 0, err
    assert tree(dst) == tree(ref)
    # The units proven before are not run again.
    assert 0 < len(out.splitlines()) < 300


def test_a_state_folder_removed_during_the_run_is_named(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 120)
    # Units of a few files, each a third of a second longer.
    folder, env = hooked(tmpdir, 'slow', {'PALLORIX_UNIT_SECONDS': '0.0003'})
    state = str(tmpdir.join('state'))
    run = Started(tmpdir, ['-j', '2', '--state', state, src, dst], env)
    wait_for(lambda: os.path.isdir(dst) and len(os.listdir(dst)) >= 10)
    shutil.rmtree(state)
    rc, out, err = run.wait()
    assert rc == 1, err
    assert 'pallorix: the state folder %s is gone; starting no more units' % state in err
    assert 'ended with status' not in err and '--resume' not in err, err
    assert 'Traceback' not in err


# Each unit's first attempt ends without running its job: with status 0 (a
# login shell that runs nothing), by SIGKILL (the OOM killer) of the unit or
# of its job's process, or not at all (a hang, ended by --stall-timeout).
@pytest.mark.parametrize('mode, why', [
    ('exit0', 'ended without proof that the unit ran'),
    ('kill', 'was killed by signal 9'),
    ('killjob', 'was killed by signal 9'),
    ('hang', 'showed no progress for 2 s'),
])
def test_a_unit_without_proof_runs_again(tmpdir, mode, why):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 90)
    assert single_job(src, ref)[0] == 0
    folder, env = hooked(tmpdir, mode)
    args = ['-j', '3', '--stall-timeout', '2', src, dst]
    rc, out, err = pallorix(tmpdir, args, env=env)
    assert rc == 0, err
    assert tree(dst) == tree(ref)
    # The first attempts printed nothing: every file's line comes once.
    assert sorted(l.split(' ', 1)[1] for l in out.splitlines()) == sorted(regular_files(src))
    retried = re.findall(r'^pallorix: this machine %s \(unit of .*\); running it again$'
                         % re.escape(why), err, re.M)
    assert len(retried) == 3, err
    assert summary(err) == (90, 0, 0)

    # With no retries left the run fails, and says which units.
    dst2 = str(tmpdir.join('dst2'))
    folder, env = hooked(tmpdir.mkdir('again'), mode)
    rc, out, err = pallorix(tmpdir, ['-j', '3', '--retries', '0', '--stall-timeout', '2',
                                     src, dst2], env=env)
    assert rc == 1
    assert len(re.findall(r'^pallorix: failed: .*: this machine %s$' % re.escape(why),
                          err, re.M)) == 3
    converted, failed, not_started = summary(err)
    assert converted < 90 and not_started > 0


TOKEN = '0123456789abcdef'


def feed(tmpdir, ref, token=TOKEN, number=1):
    """A feed file whose entry `number` gives attempt `number` ref and token."""
    path = tmpdir.join('feed')
    with open(str(path), 'wb') as f:
        f.seek((number - 1) * records.FEED_ENTRY)
        f.write(records.feed_entry(ref, token))
    return str(path)


# The unit runner as parallel's job starts it, attempt 1 of the plan's
# first unit, with its token where the command gives it: the round's feed
# file, or a Slurm task's environment.
@pytest.mark.parametrize('given, runs', [
    ({}, False),                                           # none at all
    ({'feed': 'the unit'}, True),
    ({'feed': 'the unit', 'number': 2}, False),            # the feed has no entry 1
    ({'feed': 'another unit'}, False),                     # entry 1 is another's
    ({'env': TOKEN}, True),
    ({'env': 'x' * 16}, False),                            # no token
    ({'feed': 'another unit', 'env': TOKEN}, False),       # the feed, if any, decides
])
def test_a_unit_runs_only_with_its_token(tmpdir, given, runs):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 3)
    data = plan.encoded(plan.Unit(1, [plan.Item(src, dst, '', sorted(os.listdir(src)))]))
    tmpdir.join('plan').write('x' * 10 + data, 'wb')
    ref = '10+%d' % len(data)
    env = unitenv.unit_environment()
    if 'feed' in given:
        env[records.FEED_ENV] = feed(tmpdir, ref if given['feed'] == 'the unit' else '0+10',
                                     number=given.get('number', 1))
    if 'env' in given:
        env[records.TOKEN_ENV] = given['env']
    proc = subprocess.Popen([sys.executable, '-m', 'pallorix_command.unit', '--plan',
                             str(tmpdir.join('plan')), '1:' + ref], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    if not runs:
        assert (proc.returncode, out) == (2, '')
        assert err == 'pallorix unit: attempt 1 has no token from the command; not run\n'
        assert not os.path.exists(dst)
        return
    assert proc.returncode == 0, err
    told = [records.parse(line) for line in out.splitlines(True)]
    assert set(t[:2] for t in told) == {(1, TOKEN)}
    assert told[-1][2:] == ('D', ['3'])
    assert sorted(os.listdir(dst)) == ['p000.jpg', 'p001.jpg', 'p002.jpg']


# ---- a shard meets its folder ----

def test_a_folder_gone_after_planning_fails_as_the_single_job(tmpdir):
    src, dst, folder, run = held_run(tmpdir, 60)
    os.rename(src, src + '.moved')
    release(folder)
    rc, out, err = run.wait()
    # The single job's record from the module on: line 12 and its OSError.
    expected = single_job(src, str(tmpdir.join('ref')))[2].replace(
        '  File "<string>", line 1, in <module>\n', '')
    assert rc == 1
    assert out == ''
    assert err.startswith(expected)
    assert 'pallorix: failed: %s: %s\n' % (src, expected.splitlines()[-1]) in err
    assert summary(err)[0] == 0


def test_names_gone_after_planning_are_counted(tmpdir):
    src, dst, folder, run = held_run(tmpdir, 60)
    gone = regular_files(src)[::10]
    for name in gone:
        os.unlink(os.path.join(src, name))
    release(folder)
    rc, out, err = run.wait()
    # All there was is converted, and the status says that names vanished.
    assert rc == 24, err
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))
    assert err.splitlines() == [l for l in err.splitlines() if l.startswith('pallorix: ')]
    assert summary(err) == (60 - len(gone), 0, 0)
    assert err.rstrip().endswith('; %d named in the plan were gone when their unit ran'
                                 % len(gone))


# ---- pictures at the limits: memory, one slow picture, the wall clock ----

# One unit a file, so that a file's failure leaves every other file to
# convert (-k), whatever becomes of the rest of a failed unit.
ONE_FILE_UNITS = {'PALLORIX_UNIT_SECONDS': '0.000001'}
# Under make asan a failed allocation returns NULL, as glibc's malloc does,
# instead of ending the process.
ASAN_NULL = {'ASAN_OPTIONS': os.environ['ASAN_OPTIONS'] + ':allocator_may_return_null=1'} \
    if 'ASAN_OPTIONS' in os.environ else {}


# A job that runs out of memory: a PNG of 3 MB that decodes to 32768x32767
# RGB (3.2 GB) under an address space of 1 GB more than the unit has, on
# the units only (the real allocation fails: cv2's error of memory); and
# a job that the kernel's OOM killer ends (SIGKILL, and the kernel's count
# of its kills grown, both by the hook).
@pytest.mark.parametrize('mode, bad, how', [
    ('memlimit', 'p005bomb.png', ''),
    ('oomkill', 'p012.png', " (the kernel's OOM killer ended its job)"),
])
def test_a_picture_that_needs_more_memory_fails_once_retried(tmpdir, mode, bad, how):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 30)
    assert single_job(src, ref)[0] == 0
    path = os.path.join(src, bad)
    if mode == 'memlimit':
        images.write(path, images.png_bomb())
    folder, env = hooked(tmpdir, mode, dict(ONE_FILE_UNITS, UNIT_HOOK_AT=bad,
                                            UNIT_HOOK_MEMORY=str(1 << 30), **ASAN_NULL))
    rc, out, err = pallorix(tmpdir, ['-k', '-j', '3', src, dst], env=env)
    assert rc == 1, err
    # Named once as it ran out, run again once, then the file's failure.
    assert re.findall(r'^pallorix: .*memory.*$', err, re.M) == [
        "pallorix: this machine ran out of memory converting '%s'%s (unit of '%s' (shard "
        "%s)); running it again" % (path, how, src, re.search(r'shard (\d+/\d+, 1 files)',
                                                                err).group(1)),
        'pallorix: failed: %s: needs more memory than this machine gives a process' % path]
    assert 'pallorix: failed files:\n%s\n' % path in err
    # Every other file is converted, as the single job converts it.
    expected = tree(ref)
    expected.pop(jpg(bad), None)
    assert tree(dst) == expected
    assert summary(err) == (30 - (mode == 'oomkill'), 1, 0)

    # Without -k the file's failure stops the run, as any file's does.
    folder, env = hooked(tmpdir.mkdir('stop'), mode, dict(UNIT_HOOK_AT=bad,
                                                          UNIT_HOOK_MEMORY=str(1 << 30),
                                                          **ASAN_NULL))
    rc, out, err = pallorix(tmpdir, ['-j', '3', src, str(tmpdir.join('dst2'))], env=env)
    assert rc == 1
    assert len(re.findall(r'running it again$', err, re.M)) == 1, err
    assert 'pallorix: failed: %s: needs more memory than this machine gives a process\n' \
        % path in err


def test_a_picture_that_alone_outlasts_the_stall_timeout_is_named(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 30)
    slow = os.path.join(src, 'p012.png')
    folder, env = hooked(tmpdir, 'slowfile', {'UNIT_HOOK_AT': 'p012.png',
                                              'UNIT_HOOK_SECONDS': '4'})
    rc, out, err = pallorix(tmpdir, ['-j', '3', '--stall-timeout', '2', '--retries', '1',
                                     src, dst], env=env)
    assert rc == 1
    named = re.findall(r"^pallorix: this machine showed no progress for 2 s: converting '%s' "
                       r"alone took longer \(a larger --stall-timeout lets it finish\) "
                       r"\(unit of .*\)(; running it again)?$" % re.escape(slow), err, re.M)
    assert named == ['; running it again', ''], err
    # The other units' files are all there; a hang with no file names none
    # (test_a_unit_without_proof_runs_again).
    assert jpg('p012.png') not in outputs(dst) and len(outputs(dst)) >= 20

    # Within the timeout the same picture only takes its time.
    rc, out, err = pallorix(tmpdir, ['-j', '3', '--stall-timeout', '6', src,
                                     str(tmpdir.join('dst2'))], env=env)
    succeeded(rc, err, 30)


FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1'


@pytest.mark.parametrize('where', ['-j', '--hosts'])
def test_a_step_of_the_wall_clock_changes_nothing(tmpdir, where):
    """The clock of the controlling machine stepped an hour forward in mid
    run (an NTP step, a resumed VM), by libfaketime in the command alone;
    the monotonic clock goes on as it would."""
    if not os.path.exists(FAKETIME):
        pytest.fail("%s is missing: Debian's faketime (make test installs it as root)"
                    % FAKETIME)
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 120)
    assert single_job(src, ref)[0] == 0
    clock = tmpdir.join('faketime')
    clock.write('+0\n')
    # Units that tell a file every 50 ms while the clock steps; the
    # command's children get the preload of the tests (make asan's).
    folder, env = hooked(tmpdir, 'slowfile', {
        'UNIT_HOOK_AT': '*', 'UNIT_HOOK_SECONDS': '0.05', 'PALLORIX_UNIT_SECONDS': '0.04',
        'FAKETIME_TIMESTAMP_FILE': str(clock),
        'FAKETIME_NO_CACHE': '1', 'FAKETIME_DONT_FAKE_MONOTONIC': '1',
        'LD_PRELOAD': FAKETIME, 'UNIT_HOOK_CHILD_PRELOAD': os.environ.get('LD_PRELOAD', '')})
    if where == '-j':
        args = ['-j', '2']
    else:
        hosts = tmpdir.join('hosts')
        hosts.write('2/:\n')
        args = ['--hosts', str(hosts)]
    run = Started(tmpdir, args + ['--stall-timeout', '5', src, dst], env)
    wait_for(lambda: os.path.isdir(dst) and len(os.listdir(dst)) >= 10)
    clock.write('+3600\n')
    # The step is there for the command.
    stepped = subprocess.check_output(['date', '+%s'], env=command_env(tmpdir, env))
    assert int(stepped) - time.time() > 3500
    rc, out, err = run.wait()
    assert rc == 0, err
    assert 'showed no progress' not in err and 'taking' not in err, err
    assert tree(dst) == tree(ref)
    assert summary(err) == (120, 0, 0)
    assert re.search(r' in 0:00:\d\d ', err), err


# ---- signals and kills ----

def family_of(run):
    return [run.proc.pid] + descendants(run.proc.pid)


@pytest.mark.parametrize('signum, status', [(signal.SIGHUP, 129), (signal.SIGTERM, 143)])
def test_a_signal_stops_every_unit_and_resume_finishes(tmpdir, signum, status):
    src, dst, folder, run = held_run(tmpdir, 90)
    family = family_of(run)
    os.kill(run.proc.pid, signum)
    rc, out, err = run.wait()
    assert rc == status
    assert 'pallorix: interrupted' in err
    wait_for(lambda: [p for p in family[1:] if alive(p)] == [], timeout=10)
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', src, dst])
    succeeded(rc, err, 90)
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))


def test_under_nohup_a_closed_terminal_changes_nothing(tmpdir):
    src, dst, folder, run = held_run(
        tmpdir, 90, preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    os.killpg(run.proc.pid, signal.SIGHUP)
    release(folder)
    rc, out, err = run.wait()
    succeeded(rc, err, 90)
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))


# With small units the plan is cut as the run pulls them: the command
# killed leaves it unfinished, and the resume cuts the rest anew.
@pytest.mark.parametrize('whom, units', [('command', None), ('command', '0.0005'),
                                         ('parallel', None)])
def test_after_kill_9_no_unit_is_left_and_resume_runs_the_rest(tmpdir, whom, units):
    extra = {'PALLORIX_UNIT_SECONDS': units} if units else None
    src, dst, folder, run = held_run(tmpdir, 90, extra=extra)
    family = family_of(run)
    units = [int(n.split('-')[1]) for n in held(folder)]
    if whom == 'command':
        os.kill(run.proc.pid, signal.SIGKILL)
        run.wait()
    else:
        parallel = [p for p in family[1:] if 'parallel' in open('/proc/%d/cmdline' % p).read()
                    .split('\0')[1][-8:]]
        assert len(parallel) == 1
        os.kill(parallel[0], signal.SIGKILL)
    wait_for(lambda: [p for p in units if alive(p)] == [], timeout=10)
    if whom == 'parallel':
        # The command lives on and runs the lost units again, held no more.
        release(folder)
        rc, out, err = run.wait()
        succeeded(rc, err, 90)
    else:
        run.wait()
        assert outputs(dst) == set()
        release(folder)
        rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', src, dst], env=extra)
        succeeded(rc, err, 90)
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))


# ---- one run per target ----

@pytest.mark.parametrize('second', [
    ['-j', '2', 'SRC', 'DST'],
    ['--resume', '-j', '2', 'SRC', 'DST'],
    ['--state', 'OTHER', '-r', 'SRC', 'DST'],
])
def test_a_second_run_into_the_same_target_is_refused(tmpdir, second):
    src, dst, folder, first = held_run(tmpdir, 60)
    args = [{'SRC': src, 'DST': dst, 'OTHER': str(tmpdir.join('other'))}.get(a, a)
            for a in second]
    rc, out, err = pallorix(tmpdir, args)
    assert (rc, out) == (1, '')
    assert re.match(r'^pallorix: another run is writing into %s \(pid %d: .*pallorix -j 3 %s '
                    r'%s\); wait for it to end, or stop it\n$'
                    % (re.escape(dst), first.proc.pid, re.escape(src), re.escape(dst)), err), err
    release(folder)
    rc, out, err = first.wait()
    succeeded(rc, err, 60)


# ---- the state stays true ----

@pytest.mark.needs_root('the fault covers a state file with /dev/full in a mount namespace of '
                         'its own (unshare --mount)')
@pytest.mark.parametrize('which', ['plan', 'done'])
def test_a_state_that_cannot_be_written_is_said_so(tmpdir, which):
    src, dst, state = [str(tmpdir.join(n)) for n in ('src', 'dst', 'state')]
    fill(src, 60)
    os.makedirs(state, 0o700)
    # A full disk under that one file: the state's files are never
    # followed through a symlink.
    covered = os.path.join(state, which)
    open(covered, 'w').close()
    proc = subprocess.Popen(
        ['unshare', '--mount', '--', 'sh', '-c', 'mount --bind /dev/full "$0" && exec "$@"',
         covered, sys.executable, COMMAND, '--state', state, '-j', '3', src, dst],
        cwd=str(tmpdir), env=command_env(tmpdir), stdin=open(os.devnull),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 1, err
    assert 'pallorix: cannot write the job state in %s: No space left on device' \
        % covered in err
    # What ran is counted as converted, not as not started.
    assert summary(err)[0] == len(outputs(dst))
    assert '--resume' not in err


def test_a_damaged_proof_is_no_proof(tmpdir):
    src, dst, state = [str(tmpdir.join(n)) for n in ('src', 'dst', 'state')]
    fill(src, 90)
    bad = regular_files(src)[0]
    images.write(os.path.join(src, bad), NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, ['-k', '--state', state, '-j', '3', src, dst])
    assert rc == 1
    with open(os.path.join(state, 'done')) as f:
        proofs = [line for line in f.read().splitlines(True) if line.startswith('done ')]
    assert len(proofs) == 2
    # One proof cut short, as a full disk leaves it, and one changed.
    with open(os.path.join(state, 'done'), 'w') as f:
        f.write(proofs[0][:-5] + proofs[1].replace('done 1', 'done 3').replace('done 2', 'done 3'))
    images.write(os.path.join(src, bad), images.encoded('.png', images.pattern(8, 8, 3)))
    rc, out, err = pallorix(tmpdir, ['--resume', '--state', state, '-j', '3', src, dst])
    succeeded(rc, err, 90)
    assert len(out.splitlines()) == 90  # every unit ran again


@pytest.mark.parametrize('change', ['added', 'bad file deleted', 'bad file mended', 'both'])
def test_resume_finishes_around_a_changed_source(tmpdir, change):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 60)
    bad = regular_files(src)[5]
    images.write(os.path.join(src, bad), NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, ['-k', '-j', '3', src, dst])
    assert rc == 1
    # A proven unit's file changed since its output was made.
    converted = sorted(n for n in regular_files(src) if jpg(n) in outputs(dst))
    edited = converted[0]
    time.sleep(0.05)
    images.write(os.path.join(src, edited), images.encoded('.png', images.pattern(9, 7, 3)))
    if change in ('added', 'both'):
        fill(src, 2, prefix='new')
    if change in ('bad file deleted', 'both'):
        os.unlink(os.path.join(src, bad))
    if change in ('bad file mended', 'added'):
        images.write(os.path.join(src, bad), images.encoded('.png', images.pattern(8, 8, 3)))
    rc, out, err = pallorix(tmpdir, ['--resume', '-k', '-j', '3', src, dst])
    gone = 1 if 'deleted' in change or change == 'both' else 0
    new = 2 if change in ('added', 'both') else 0
    # Gone names are counted and give their status; the rest is converted.
    assert rc == (24 if gone else 0), err
    lines = [l for l in err.splitlines() if 'source changed' in l]
    assert len(lines) == 1, err
    assert re.match(r'^pallorix: the source changed since this job was planned: %d gone, %d new, '
                    r'1 changed since their output was made; %d files to convert in \d+ new '
                    r'units?$' % (gone, new, new + 1), lines[0]), err
    assert gone == 0 or summary(err) and err.rstrip().endswith(
        '; 1 named in the plan were gone when their unit ran')
    # Every output as the single job makes it of the source as it is now.
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)
    # The proven units are not run again, but for the changed file.
    names = [l.split(' ', 1)[1] for l in out.splitlines()]
    assert edited in names and len(names) < 40, names


def test_resume_of_an_unfinished_plan_finishes_around_a_changed_source(tmpdir):
    # Small units: the command killed leaves its plan unfinished; a file of
    # the stored part then grows and names are added, so that the plan cut
    # anew no longer matches what was stored.
    extra = {'PALLORIX_UNIT_SECONDS': '0.0005'}
    src, dst, folder, run = held_run(tmpdir, 90, extra=extra)
    os.kill(run.proc.pid, signal.SIGKILL)
    run.wait()
    wait_for(lambda: [p for p in [int(n.split('-')[1]) for n in held(folder)] if alive(p)] == [],
             timeout=10)
    release(folder)
    grown = regular_files(src)[0]
    images.write(os.path.join(src, grown), images.encoded('.png', images.pattern(64, 64, 3)))
    fill(src, 3, prefix='new')
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', src, dst], env=extra)
    assert rc == 0, err
    changed, counted = err.splitlines()
    assert re.match(r'^pallorix: the source changed since this job was planned: 0 gone, \d+ new '
                    r'or not planned yet, 0 changed since their output was made; \d+ files to '
                    r'convert in \d+ new units?$', changed), err
    assert summary(err) == (93, 0, 0)
    ref = str(tmpdir.join('ref'))
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)


# ---- isolation from the user's own GNU parallel settings ----

def test_the_users_parallel_settings_change_nothing(tmpdir):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 60)
    assert single_job(src, ref)[0] == 0
    home = tmpdir.mkdir('home')
    home.mkdir('.parallel').join('config').write('--tag\n--dry-run\n')
    home.join('.parallel', 'tagged').write('--tag\n')
    env = {'HOME': str(home), 'PARALLEL': '--dry-run --tag -j 1',
           'PARALLEL_HOME': str(home.join('.parallel'))}
    rc, out, err = pallorix(tmpdir, ['-j', '3', src, dst], env=env)
    succeeded(rc, err, 60)
    assert tree(dst) == tree(ref)
    assert sorted(l.split(' ', 1)[1] for l in out.splitlines()) == sorted(regular_files(src))
    assert all(re.match(r'^\d+/\d+ p\d{3}\.png$', l) for l in out.splitlines())


def test_units_run_on_one_thread_unless_asked(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 30)
    units = planned_units(src, 2)
    assert len(units) == 2
    # With one thread each, units fork from a warm interpreter; else each
    # starts its own, as no pool survives a fork.
    for extra, expected in [({}, '1 1 forked'), ({'OPENBLAS_NUM_THREADS': '4'}, '4 1 own')]:
        folder, env = hooked(tmpdir.mkdir('hook%d' % len(extra)), 'env', extra)
        rc, out, err = pallorix(tmpdir, ['-j', '2', src, dst + str(len(extra))], env=env)
        succeeded(rc, err, 30)
        seen = [open(os.path.join(folder, n)).read() for n in os.listdir(folder)
                if n.startswith('env-')]
        assert seen and set(seen) == set([expected])


def test_units_keep_glibcs_heap_unless_the_user_tuned_it(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 30)
    for extra, expected in [({}, unitenv.KEPT_HEAP),
                            ({'GLIBC_TUNABLES': 'glibc.malloc.arena_max=1'}, 'glibc.malloc.arena_max=1')]:
        folder, env = hooked(tmpdir.mkdir('hook%d' % len(extra)), 'env', extra)
        rc, out, err = pallorix(tmpdir, ['-j', '2', src, dst + str(len(extra))], env=env)
        succeeded(rc, err, 30)
        seen = [open(os.path.join(folder, n)).read() for n in os.listdir(folder)
                if n.startswith('tunables-')]
        assert seen and set(seen) == set([expected])
