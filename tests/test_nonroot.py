"""`make test` as an ordinary user: a part of the suite run by a user that
this test makes (and removes), where the tests that need root skip with
their reason and nothing else does; under CI=true they fail instead."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The tests that need root, and a few that need /usr/sbin on PATH (munged,
# sshd) or nothing special, which must pass.
MARKED = ['tests/test_forkserver.py::test_a_peer_of_another_user_is_not_served',
          'tests/test_sshd.py::test_fault_modes_that_hide_the_source']
PASSING = ['tests/test_forkserver.py::test_without_a_server_the_job_runs_its_unit_itself',
           'tests/test_sshd.py::test_two_sshlogins_each_run_jobs_through_the_daemon',
           'tests/test_slurm.py::test_the_cluster_runs_an_array_to_the_end']


def reachable(path):
    """Whether anyone may reach path: every folder above it searchable."""
    path = os.path.dirname(os.path.realpath(path))
    while path != '/':
        if not os.stat(path).st_mode & 0o001:
            return False
        path = os.path.dirname(path)
    return True


@pytest.fixture
def user(tmpdir):
    name = 'pxtest%d' % os.getpid()
    home = tmpdir.mkdir('home')
    # A password of '*': no password login, but not a locked account,
    # which sshd turns away even with a key.
    subprocess.check_call(['useradd', '--no-create-home', '--home-dir', str(home),
                           '--shell', '/bin/sh', '--password', '*', name])
    try:
        subprocess.check_call(['chown', name, str(home), str(tmpdir)])
        yield name, str(home)
    finally:
        # The suite it ran stopped its servers: nothing of the user is left.
        subprocess.check_call(['userdel', name])


def as_user(user, tests, ci=False):
    name, home = user
    # The interpreter may live where only root may pass (pyenv under
    # /root): then the user may read and search, and nothing more.
    caps = [] if reachable(sys.executable) and reachable(ROOT) else [
        '--inh-caps=+dac_read_search', '--ambient-caps=+dac_read_search']
    env = ['HOME=' + home, 'PATH=/usr/local/bin:/usr/bin:/bin', 'PYTHONDONTWRITEBYTECODE=1',
           'PYTHONPATH=' + os.environ.get('PYTHONPATH', ''), 'LANG=C.UTF-8']
    env += ['CI=true'] if ci else []
    env += ['%s=%s' % (k, v) for k, v in os.environ.items() if k in ('LD_PRELOAD', 'ASAN_OPTIONS',
                                                                     'UBSAN_OPTIONS')]
    command = (['setpriv', '--reuid=' + name, '--regid=' + name, '--init-groups'] + caps
               + ['env', '-i'] + env
               + [sys.executable, '-m', 'pytest', '-p', 'no:cacheprovider', '-rs', '-q',
                  '--basetemp', os.path.join(home, 'tmp')] + tests)
    proc = subprocess.Popen(command, cwd=ROOT, stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    return proc.communicate()[0], proc.returncode


@pytest.mark.needs_root('it makes a user of its own to run tests as')
def test_an_ordinary_user_skips_only_what_needs_root(user):
    out, status = as_user(user, MARKED + PASSING)
    assert status == 0, out
    skipped = re.findall(r'^SKIP(?:PED)? \[(\d+)\] \S+ needs root: (.*)$', out, re.M)
    assert sorted((int(n), why) for n, why in skipped) == [
        (1, 'the peer changes to another user (setuid) to be one'),
        (2, 'the fault covers the source with a mount namespace of its own (unshare --mount)')], out
    assert re.search(r'^%d passed, 3 skipped in ' % len(PASSING), out.splitlines()[-1]), out


@pytest.mark.needs_root('it makes a user of its own to run tests as')
def test_under_ci_nothing_is_skipped(user):
    out, status = as_user(user, MARKED[:1], ci=True)
    assert status == 1, out
    assert 'skipped' not in out and re.search(r'^1 failed in ', out.splitlines()[-1]), out
