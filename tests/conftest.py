import gc
import os
import subprocess
import sys
import types

import __builtin__
import pytest

import _pallorix_test
# The test OpenSSH server and the fault-injecting ssh, for every module.
from sshd import faults, sshd, sshd_server  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


def outcome(function, *args):
    """What function(*args) gives, as text: its result's type and repr, or
    the exception's type and message. No reference to the result or the
    exception is kept, so reference counts can be compared around it."""
    try:
        result = function(*args)
    except Exception as e:
        return 'raise %s: %s' % (type(e).__name__, e)
    return '%s %r' % (type(result).__name__, result)


def run_python(code, args=(), cwd=None, env=None):
    """Runs `code` in a fresh interpreter; returns (rc, stdout, stderr)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.Popen([sys.executable, '-c', code] + list(args), cwd=cwd,
                            env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err
