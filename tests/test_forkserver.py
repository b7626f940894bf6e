"""Local units forked from a warm interpreter: the job that stands for a
unit (forkclient.py) and the server it asks (forkserver.py), run for real
without GNU parallel in between."""
import base64
import errno
import os
import signal
import socket
import subprocess
import sys

import pytest

from test_command import UNIT_HOOK, alive, fill, folded, tree
from test_faults import held, wait_for
from pallorix_command import forkclient, plan, processes, records, unitenv

CLIENT = forkclient.__file__.replace('.pyc', '.py')


def inline_ref(src, dst, attempt=1):
    """An attempt of one unit that converts the whole folder src."""
    unit = plan.Unit(1, [plan.Item(src, dst, '', sorted(os.listdir(src)))])
    os.makedirs(dst)
    return '%d:=%s' % (attempt, base64.b64encode(plan.encoded(unit)))


def unit_env(extra=None):
    """A unit's environment, with a token as a Slurm task gives its units."""
    env = unitenv.unit_environment()
    env[records.TOKEN_ENV] = '0123456789abcdef'
    env.update(extra or {})
    return env


@pytest.fixture
def server():
    started = processes.ForkServer(unit_env())
    yield started
    started.stop()


def job(ref, env, **kw):
    return subprocess.Popen([sys.executable, '-S', CLIENT, ref], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def told(out):
    """The records of a unit's output, without the start record's pid."""
    kinds, pids = [], []
    for line in out.splitlines(True):
        number, _, kind, fields = records.whole_record(line)
        if kind == 'S':
            pids.append(int(fields[1]))
            fields = fields[:1]
        kinds.append((number, kind, tuple(fields)))
    numbers = set(k[0] for k in kinds)
    assert len(numbers) == 1  # one unit's records
    number = numbers.pop()
    return [(number,) + record for record in folded(k[1:] for k in kinds)], pids


def test_a_forked_unit_tells_what_its_own_interpreter_tells(tmpdir, server):
    src = str(tmpdir.join('src'))
    fill(src, 12)
    results = {}
    for how, env in (('forked', server.environment(unit_env())), ('own', unit_env())):
        dst = str(tmpdir.join(how))
        proc = job(inline_ref(src, dst), env, cwd=str(tmpdir))
        out, err = proc.communicate()
        assert proc.returncode == 0 and err == ''
        kinds, pids = told(out)
        results[how] = kinds, tree(dst)
        # A unit forked from the server is a process of its own; the plain
        # one is the job itself.
        assert (pids == [proc.pid]) == (how == 'own')
    assert results['forked'] == results['own']
    assert results['own'][0][-1][1] == 'D'


def hold_env(folder, server=None):
    env = unit_env({'UNIT_HOOK': folder, 'UNIT_HOOK_MODE': 'hold'})
    env['PYTHONPATH'] = UNIT_HOOK + os.pathsep + env['PYTHONPATH']
    return env if server is None else server.environment(env)


def held_pid(folder):
    wait_for(lambda: held(folder), timeout=20)
    return int(held(folder)[0][len('started-'):])


@pytest.fixture
def held_job(tmpdir):
    """(server, job, unit pid): a job whose forked unit holds at its start."""
    folder = str(tmpdir.mkdir('hook'))
    src = str(tmpdir.join('src'))
    fill(src, 3)
    server = processes.ForkServer(hold_env(folder))
    proc = job(inline_ref(src, str(tmpdir.join('dst'))), hold_env(folder, server))
    try:
        yield server, proc, held_pid(folder)
    finally:
        if proc.poll() is None:
            proc.kill()
        server.stop()


# A signal to the job reaches its unit, and the job ends as the unit did;
# a job killed outright (a stall, parallel's last resort) takes its unit
# with it.
@pytest.mark.parametrize('signum', [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_the_unit_ends_with_its_job(held_job, signum):
    server, proc, unit = held_job
    assert unit != proc.pid
    os.kill(proc.pid, signum)
    proc.communicate()
    if signum == signal.SIGINT:
        # The unit's interpreter turns it into KeyboardInterrupt and
        # ends with status 3, told as such.
        assert proc.returncode == 3
    else:
        assert proc.returncode == -signum
    wait_for(lambda: not alive(unit), timeout=5)


def test_stopping_the_server_ends_its_units(held_job):
    server, proc, unit = held_job
    server.stop()
    assert server.child.poll() is not None
    wait_for(lambda: not alive(unit), timeout=5)
    proc.communicate()
    assert proc.returncode != 0


def test_without_a_server_the_job_runs_its_unit_itself(tmpdir, server):
    src = str(tmpdir.join('src'))
    fill(src, 3)
    env = unit_env({forkclient.ADDRESS_ENV: server.address + '-none'})
    proc = job(inline_ref(src, str(tmpdir.join('dst'))), env)
    out, err = proc.communicate()
    assert proc.returncode == 0 and err == ''
    kinds, pids = told(out)
    assert pids == [proc.pid] and kinds[-1][1] == 'D'


# In the server alone, a fork fails as it does for a user at the limit of
# processes (ulimit -u).
NO_FORK = '''import errno, os
with open('/proc/self/cmdline') as f:
    if 'pallorix_command.forkserver' in f.read().split('\\0'):
        def fork():
            raise OSError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        os.fork = fork
'''


def test_a_server_that_cannot_fork_lets_the_job_run_its_unit(tmpdir):
    hook = tmpdir.mkdir('hook')
    hook.join('sitecustomize.py').write(NO_FORK)
    started = processes.ForkServer(unit_env({
        'PYTHONPATH': str(hook) + os.pathsep + unit_env()['PYTHONPATH']}))
    try:
        src = str(tmpdir.join('src'))
        fill(src, 3)
        for k in range(2):
            proc = job(inline_ref(src, str(tmpdir.join('dst%d' % k))),
                       started.environment(unit_env()))
            out, err = proc.communicate()
            assert proc.returncode == 0 and err == ''
            kinds, pids = told(out)
            assert pids == [proc.pid] and kinds[-1][1] == 'D'
            # It is still there for the next job.
            assert started.child.poll() is None
    finally:
        started.stop()


@pytest.mark.needs_root('the peer changes to another user (setuid) to be one')
def test_a_peer_of_another_user_is_not_served(server):
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        answer = 'error'
        try:
            os.close(reader)
            os.setgid(65534)
            os.setuid(65534)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect('\0' + server.address)
            sock.sendall(forkclient.request(['1:=AAAA']))
            try:
                answer = sock.recv(64) or 'closed'
            except socket.error as e:
                answer = 'closed' if e.errno == errno.ECONNRESET else str(e)
        except BaseException as e:
            answer = repr(e)
        finally:
            os.write(writer, answer)
            os._exit(0)
    os.close(writer)
    answer = os.read(reader, 64)
    os.waitpid(pid, 0)
    assert answer == 'closed'


def framed(*fields):
    payload = '\0'.join(fields)
    return '%d\n%s' % (len(payload), payload)


# What a peer sends is read with care: a request that is cut, too long or
# malformed is turned down, never half-run.
@pytest.mark.parametrize('data, expected', [
    ('', None),
    ('12', None),
    ('x\n', None),
    ('-3\nabc', None),
    ('%d\n' % (1 << 24), None),
    (framed('/', '2', 'a:b')[:-1], None),         # cut short
    (framed('/', '9', 'a'), None),                # more arguments than fields
    (framed('/', '0', 'a'), None),                # no argument
    (framed('/w', '1', '1:=AAAA', 'HOME=/h', 'JUNK', 'A=b=c'),
     ('/w', ['1:=AAAA'], {'HOME': '/h', 'A': 'b=c'})),
    (forkclient.request(['--plan', '/p', '7:0+9']),
     (os.getcwd(), ['--plan', '/p', '7:0+9'], dict(os.environ))),
])
def test_a_request_is_read_whole_or_not_at_all(data, expected):
    from pallorix_command import forkserver
    ours, theirs = socket.socketpair()
    try:
        theirs.sendall(data)
        theirs.shutdown(socket.SHUT_WR)
        assert forkserver.read_request(ours) == expected
    finally:
        ours.close()
        theirs.close()
