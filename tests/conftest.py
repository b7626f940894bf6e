import gc
import os
import subprocess
import sys
import types

import __builtin__
import pytest

import _pallorix_test
# The test OpenSSH server and the fault-injecting ssh, for every module.
import sshd as sshd_fixtures

# The OpenSSH server fixtures, for every test module.
faults, sshd, sshd_server = sshd_fixtures.faults, sshd_fixtures.sshd, sshd_fixtures.sshd_server
# The one-node Slurm cluster, for every test module.
import slurm as slurm_fixtures  # noqa: E402
slurm, slurm_cluster = slurm_fixtures.slurm, slurm_fixtures.slurm_cluster
# The cluster of separate machines, for every test module.
import cluster as cluster_fixtures  # noqa: E402
cluster, cluster_machines = cluster_fixtures.cluster, cluster_fixtures.cluster_machines

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Daemons and their tools (mungekey, munged, sshd, slurmctld) live in the
# sbin folders, which an ordinary user's PATH often leaves out.
_path = os.environ.get('PATH', os.defpath).split(os.pathsep)
os.environ['PATH'] = os.pathsep.join(_path + [d for d in ('/usr/sbin', '/sbin') if d not in _path])


def may_skip_root():
    """Tests that need root skip only for a user without it, never under
    CI, whose runs are root's: there a missing right is a failure."""
    return os.geteuid() != 0 and os.environ.get('CI') != 'true'


@pytest.fixture(autouse=True)
def no_run_left_going():
    """A background run of a test that failed early is ended with it, not
    left to hold machines and folders for the tests after it."""
    yield
    faults = sys.modules.get('test_faults')
    if faults is not None:
        while faults.Started.live:
            faults.Started.live.pop().stop()


def pytest_configure(config):
    config.addinivalue_line('markers', 'needs_root(why): the test needs root, for the reason given')


def pytest_runtest_setup(item):
    marker = item.get_closest_marker('needs_root')
    if marker is not None and may_skip_root():
        pytest.skip('needs root: %s' % marker.args[0])
# The command's package, for the tests that use its parts in-process.
sys.path.insert(0, os.path.join(ROOT, 'command'))


class Support(object):
    """The test extension pointed at a fresh namespace of its own."""

    def __init__(self):
        self.t = _pallorix_test
        self.module = types.ModuleType('pallorix_under_test')
        self.globals = self.module.__dict__
        self.runtime = types.ModuleType('native_runtime')
        self.t.setup(self.module, __builtin__, self.runtime)
        self.t.code_cache_reset()


@pytest.fixture
def support():
    s = Support()
    yield s
    # Leave no namespace of a test behind for the next one.
    _pallorix_test.setup(types.ModuleType('idle'), __builtin__, None)


def refcounts(*objects):
    """Reference counts of the objects. Take them in a plain statement, not
    inside an assert: pytest's assert rewriting keeps subexpression values
    alive, which adds references of its own. Cycles (a traceback holding
    the frame that holds it) are collected first."""
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def outcome(call, *args):
    """What call(*args) gives, as text: returns(result) or raises(its
    exception's type, message). Nothing of the call is kept, neither the
    result nor the exception and the frames its traceback names, so that
    reference counts can be compared around it."""
    try:
        result = call(*args)
    except Exception as e:
        summary = raises(type(e), e)
    else:
        summary = returns(result)
        del result
    return summary


def returns(value):
    return '%s %r' % (type(value).__name__, value)


def raises(exc_type, message):
    return 'raise %s: %s' % (exc_type.__name__, message)


class Index(object):
    """__index__ gives `value`, or raises it when it is an exception class."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, type):
            raise self.value('__index__ refused')
        return self.value

    def __repr__(self):
        return 'Index(%r)' % (self.value,)


def run_python(code, args=(), cwd=None, env=None):
    """Runs `code` in a fresh interpreter; returns (rc, stdout, stderr)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.Popen([sys.executable, '-c', code] + list(args), cwd=cwd,
                            env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err
