"""The test OpenSSH server and the fault-injecting ssh: what the --hosts
tests stand on."""
import fcntl
import os
import pipes
import pwd
import subprocess
import sys
import time

import pytest

from sshd import FAULT_SSH, daemon_environment, processes


def run(argv, env=None):
    full = dict(os.environ)
    full.update(env or {})
    proc = subprocess.Popen(argv, env=full, stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err


def wait_for(condition, seconds=20):
    deadline = time.time() + seconds
    while not condition():
        assert time.time() < deadline, 'still not so after %d s' % seconds
        time.sleep(0.02)


def parent(pid):
    with open('/proc/%d/stat' % pid) as f:
        return int(f.read().rsplit(')', 1)[1].split()[1])


def sanitizer_settings():
    """The settings `make asan` gives every process; under `make test` the
    same runtimes, for this test's processes only."""
    if 'LD_PRELOAD' in os.environ:
        return dict((k, os.environ[k]) for k in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'))
    libs = [subprocess.check_output(['g++', '-print-file-name=lib%s.so' % lib]).strip()
            for lib in ('asan', 'ubsan')]
    return {'LD_PRELOAD': ' '.join(libs), 'ASAN_OPTIONS': 'detect_leaks=0:abort_on_error=1',
            'UBSAN_OPTIONS': 'print_stacktrace=1:abort_on_error=1'}


def test_two_sshlogins_each_run_jobs_through_the_daemon(sshd):
    # Each job names the address the daemon took it on: hostA and hostB
    # are two machines to parallel, and both get work. The ssh goes the
    # way the README gives it, through PARALLEL_SSH.
    rc, out, err = run(['parallel', '--will-cite', '--plain',
                        '-S', ','.join(sshd.sshlogins(2)), '--tag',
                        'sleep 0.2; set -- $SSH_CONNECTION; echo $3 {}', ':::'] +
                       [str(k) for k in range(12)], env={'PARALLEL_SSH': sshd.ssh})
    assert (rc, err) == (0, '')
    seen = {}
    for line in out.splitlines():
        arg, address, echoed = line.split()
        assert arg == echoed
        seen.setdefault(address, []).append(int(arg))
    assert sorted(seen) == ['127.0.0.1', '127.0.0.2']
    assert sorted(sum(seen.values(), [])) == list(range(12))


def test_a_remote_session_gets_the_sanitizer_settings_and_the_daemon_does_not(sshd, monkeypatch):
    wanted = sanitizer_settings()
    script = ('for v in LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONPATH; do '
              'eval echo "$v=\\${$v-unset}"; done; '
              'grep -c libasan /proc/self/maps; %s -c "import sys"; echo python $?'
              % pipes.quote(sys.executable))
    rc, out, err = run(sshd.ssh_command('hostA', script),
                       env=dict(wanted, PYTHONPATH='/from/the/test'))
    assert (rc, err) == (0, '')
    lines = out.splitlines()
    assert lines[:3] == ['%s=%s' % (k, wanted[k])
                         for k in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS')]
    # The rest of a unit's environment is parallel's --env business.
    assert lines[3] == 'PYTHONPATH=unset'
    assert int(lines[4]) > 0 and lines[5] == 'python 0'
    rc, out, err = run(['parallel', '--will-cite', '--ssh', sshd.ssh, '-S', '1/hostB',
                        '--env', 'PYTHONPATH', 'echo $PYTHONPATH {}', ':::', 'x'],
                       env={'PYTHONPATH': '/from/the/test'})
    assert (rc, out, err) == (0, '/from/the/test x\n', '')
    with open('/proc/%d/environ' % sshd.process.pid) as f:
        names = [item.split('=')[0] for item in f.read().split('\0')]
    assert [n for n in names if n == 'LD_PRELOAD' or 'SAN_' in n] == []
    with open('/proc/%d/maps' % sshd.process.pid) as f:
        assert 'libasan' not in f.read()
    # Under `make test` it had nothing to leave out: so the filter itself.
    before = daemon_environment()
    for name in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'):
        monkeypatch.setenv(name, 'set')
    monkeypatch.setenv('PALLORIX_TEST_KEPT', 'kept')
    assert daemon_environment() == dict(before, PALLORIX_TEST_KEPT='kept')


# ---- fault_ssh ----

def remote(command):
    """The words parallel gives its ssh after the host."""
    return ['--', command]


# The fault modes that hide a folder cover it with a mount of their own.
HIDES = 'the fault covers the source with a mount namespace of its own (unshare --mount)'


def fault_call(faults, to, command, options=(), **fault):
    return run([FAULT_SSH] + list(options) + [to] + remote(command),
               env=faults.env(**fault))


@pytest.mark.parametrize('options', [
    [],
    ['-l', 'USER'],
    ['-lUSER', '-o', 'LogLevel=ERROR', '-x'],
    ['-qT', '-p', 'PORT', '-oBatchMode=yes'],
])
def test_fault_ssh_finds_the_host_and_counts_its_connections(sshd, faults, tmpdir, options):
    # The test server lets in the user who runs the tests.
    user = pwd.getpwuid(os.getuid()).pw_name
    options = [str(sshd.port) if o == 'PORT' else o.replace('USER', user) for o in options]
    mark = str(tmpdir.join('ran'))
    for host in ['hostA', 'hostB', 'hostB', 'hostA', 'hostB']:
        rc, out, err = fault_call(faults, host, 'echo $SSH_CONNECTION >> %s' % mark, options,
                                  host='hostB', mode='fail', after=2)
        assert rc == (255 if faults.calls()[-1] == ('hostB', 'fail') else 0)
    assert faults.calls() == [('hostA', 'ssh'), ('hostB', 'ssh'), ('hostB', 'ssh'),
                              ('hostA', 'ssh'), ('hostB', 'fail')]
    with open(mark) as f:
        assert [line.split()[2] for line in f] == ['127.0.0.1', '127.0.0.2', '127.0.0.2',
                                                   '127.0.0.1']


def test_fault_ssh_counts_concurrent_calls_right(sshd, faults, tmpdir):
    # Sixteen calls queued on fault_ssh's own lock, held here until all are
    # started, then let go at once. They are started from this thread: a
    # fork from several threads at once can leave a child stuck before its
    # exec (a lock of the sanitizer's allocator held by another thread).
    env = dict(os.environ, **faults.env(host='hostA', mode='nothing', after=6))
    with open(faults.lock_path, 'a') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Not holding the lock's descriptor themselves.
        calls = [subprocess.Popen([FAULT_SSH, 'hostA'] + remote('true'), env=env,
                                  stdin=open(os.devnull), stdout=open(os.devnull, 'w'),
                                  close_fds=True)
                 for _ in range(16)]
        assert faults.calls() == []
    statuses = [proc.wait() for proc in calls]
    assert sorted(faults.calls()) == [('hostA', 'nothing')] * 10 + [('hostA', 'ssh')] * 6
    assert statuses == [0] * 16


# What the second call to hostB does: (status, the command started, it ended).
FAULTS = [
    ('fail', 255, False, False),
    ('nothing', 0, False, False),
    ('drop', 255, True, False),
]


@pytest.mark.parametrize('mode, status, started, ended', FAULTS)
def test_fault_modes(sshd, faults, tmpdir, mode, status, started, ended):
    marks = [str(tmpdir.join(name)) for name in ('started', 'ended')]
    command = 'echo out; touch %s; sleep 30; touch %s' % tuple(marks)
    fault = dict(host='hostB', mode=mode, drop_at=marks[0])
    assert fault_call(faults, 'hostB', 'true', **fault)[0] == 0
    rc, out, err = fault_call(faults, 'hostB', command, **fault)
    assert rc == status
    assert [os.path.exists(m) for m in marks] == [started, ended]
    assert out == ('out\n' if started else '')
    assert faults.calls() == [('hostB', 'ssh'), ('hostB', mode)]


def test_a_drop_ends_with_its_connection(sshd, faults, tmpdir):
    # A command that ends before the moment of the drop: its status is
    # lost all the same.
    rc, out, err = fault_call(faults, 'hostA', 'echo done', host='hostA', mode='drop', after=0,
                              drop_at=str(tmpdir.join('never')))
    assert (rc, out) == (255, 'done\n')


def test_fault_mode_hang_runs_nothing_until_killed(sshd, faults, tmpdir):
    mark = str(tmpdir.join('ran'))
    env = dict(os.environ, **faults.env(host='hostA', mode='hang', after=0))
    proc = subprocess.Popen([FAULT_SSH, 'hostA'] + remote('touch ' + mark), env=env)
    # It holds at a known point: sleeping in the wrapper's own process.
    wait_for(lambda: [argv for pid, argv, _ in processes() if pid == proc.pid] ==
             [['sleep', 'infinity']])
    assert faults.calls() == [('hostA', 'hang')]
    assert sshd.remote_processes() == [] and not os.path.exists(mark)
    proc.kill()
    assert proc.wait() == -9


@pytest.mark.needs_root(HIDES)
@pytest.mark.parametrize('mode, listing', [
    ('nolist', 'OSError 13'),
    ('empty', '[]'),
])
def test_fault_modes_that_hide_the_source(sshd, faults, tmpdir, mode, listing):
    src, dst = tmpdir.mkdir('src'), tmpdir.mkdir('dst')
    src.join('a.png').write('picture')
    probe = ("import os, sys\n"
             "def attempt(f, *a):\n"
             "    try: return repr(f(*a))\n"
             "    except (IOError, OSError) as e: return '%s %d' % (type(e).__name__, e.errno)\n"
             "print(attempt(os.listdir, sys.argv[1]))\n"
             "print(attempt(lambda p: open(p).read(), os.path.join(sys.argv[1], 'a.png')))\n"
             "open(os.path.join(sys.argv[2], 'out'), 'a').write('written')\n")
    command = ' '.join(pipes.quote(w) for w in [sys.executable, '-c', probe, str(src), str(dst)])
    fault = dict(host='hostB', mode=mode, hide=str(src))
    # Before the fault, and on the other host all along, the folder is there.
    seen = [fault_call(faults, host, command, **fault) for host in ('hostB', 'hostA', 'hostB')]
    assert [s[0] for s in seen] == [0, 0, 0]
    assert seen[0][1:] == seen[1][1:] == ("['a.png']\n'picture'\n", '')
    opened = 'IOError 13' if mode == 'nolist' else 'IOError 2'
    assert seen[2][1:] == ('%s\n%s\n' % (listing, opened), '')
    # What the command wrote is there for everyone; the folder is untouched.
    assert dst.join('out').read() == 'written' * 3
    assert os.listdir(str(src)) == ['a.png']
    assert faults.calls() == [('hostB', 'ssh'), ('hostA', 'ssh'), ('hostB', mode)]


@pytest.mark.parametrize('mode, exitvals, ran', [
    ('fail', ['0', '255', '255'], ['0']),
    ('nothing', ['0', '0', '0'], ['0']),
])
def test_faults_through_parallel(sshd, faults, tmpdir, mode, exitvals, ran):
    # As parallel's --ssh: hostB fails, or runs nothing with success, from
    # its second job on.
    joblog = str(tmpdir.join('joblog'))
    rc, out, err = run(['parallel', '--will-cite', '--ssh', FAULT_SSH, '-S', '1/hostB',
                        '--joblog', joblog, 'echo', ':::', '0', '1', '2'],
                       env=faults.env(host='hostB', mode=mode))
    assert rc == exitvals.count('255')
    with open(joblog) as f:
        rows = [line.rstrip('\n').split('\t') for line in f][1:]
    assert [(r[0], r[1], r[6]) for r in rows] == [(str(k), 'hostB', e)
                                                  for k, e in enumerate(exitvals, 1)]
    assert out.split() == ran
    assert faults.calls() == [('hostB', 'ssh')] + [('hostB', mode)] * 2


def test_remote_processes_are_found_after_their_connection_is_gone(sshd):
    # A command under plain ssh outlives a killed client (parallel's own
    # remote wrapper is what ends its jobs then): the fixture still finds
    # it, and ends it after the test.
    proc = subprocess.Popen(sshd.ssh_command('hostA', 'exec sleep 1001'))
    wait_for(lambda: [argv for _, argv in sshd.remote_processes()] == [['sleep', '1001']])
    pid = sshd.remote_processes()[0][0]
    session = parent(pid)
    proc.kill()
    proc.wait()
    wait_for(lambda: parent(pid) != session)
    assert sshd.remote_processes() == [(pid, ['sleep', '1001'])]
    sshd.end_sessions()
    assert sshd.remote_processes() == []


FAILING_START = '''
import sshd as fixture
fixture.SSHD = %r
from sshd import sshd, sshd_server


def test_one(sshd):
    pass


def test_two(sshd):
    pass
'''


@pytest.mark.parametrize('daemon, reason', [
    ('/nonexistent/sshd', "/nonexistent/sshd is missing: the --hosts tests need Debian's "
                          "openssh-server"),
    ('fake', 'sshd exited with status 3\n--- its log ---\nfake sshd: no such key'),
])
def test_a_daemon_that_cannot_start_fails_the_tests_that_need_it(tmpdir, daemon, reason):
    if daemon == 'fake':
        fake = tmpdir.join('sshd')
        fake.write('#!/bin/sh\necho started >> %s\necho "fake sshd: no such key" >&2\nexit 3\n'
                   % tmpdir.join('started'))
        fake.chmod(0o755)
        daemon = str(fake)
    tmpdir.join('test_needs_sshd.py').write(FAILING_START % daemon)
    here = os.path.dirname(os.path.abspath(__file__))
    rc, out, err = run([sys.executable, '-m', 'pytest', '-p', 'no:cacheprovider', '-rE',
                        str(tmpdir.join('test_needs_sshd.py'))],
                       env={'PYTHONPATH': os.pathsep.join([here,
                                                           os.environ.get('PYTHONPATH', '')])})
    summary = out.strip().splitlines()[-1]
    assert rc == 1 and ' 2 error' in summary and 'skip' not in summary, out
    # Said for each test; tried once.
    assert out.count(reason) == 2, out
    if tmpdir.join('sshd').check():
        assert tmpdir.join('started').read() == 'started\n'
