"""What the units get from the command: their environment, and their
command line as the shell reads it."""
import os
import re
import sys

from pallorix_command.processes import FORK_SERVER_ENV
from pallorix_command.records import TOKEN_ENV
from pallorix_command.sshwrap import SENT_ENV

# The environment the command hands on to its units; the rest of
# PARALLEL_* would change what parallel does, and so what runs.
KEPT_PARALLEL = ('PARALLEL_SSH',)
# OPENCV_IO_MAX_IMAGE_PIXELS bounds the pictures a unit decodes, and so
# its memory.
UNIT_ENV = ('PYTHONPATH', 'OPENBLAS_NUM_THREADS', 'OPENCV_FOR_THREADS_NUM', 'GLIBC_TUNABLES',
            'OPENCV_IO_MAX_IMAGE_PIXELS')
# The paths of the units' command line: the interpreter, the fork client
# and the plan. GNU parallel reads its command template for {}, {1}, {%}
# and {=perl=}, so no path that a user or the environment chooses is
# written there: the template names these variables, which the shell
# expands (and --env carries to other machines). They are the only values
# that --env carries: the rest of the units' environment, which may be
# secret, goes in the connection's data (SENT_ENV, sshwrap.py).
PYTHON_ENV = 'PALLORIX_PYTHON'
CLIENT_ENV = 'PALLORIX_FORKCLIENT'
PLAN_ENV = 'PALLORIX_PLAN'
# glibc's heap as its own dynamic thresholds would end up after a large
# picture, from the first file on: images up to 32 MB from the heap, and up
# to 64 MB of free heap kept. Otherwise each photo's buffers are mapped,
# faulted in and handed back anew (a fifth of a JPEG's time).
KEPT_HEAP = 'glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864'

_unsafe = re.compile(r'[^\w@%+=:,./-]').search


def quote(text):
    """text as one word of the shell, as pipes.quote gives it (whose
    module would load tempfile and random on every run)."""
    if text and not _unsafe(text):
        return text
    return "'" + text.replace("'", "'\"'\"'") + "'"


def unit_environment():
    """Our environment for parallel and its units: this package importable
    (appended: what PYTHONPATH already finds keeps its precedence), one
    BLAS and one OpenCV thread unless the user asked for more, glibc's heap
    kept between files unless the user tuned it, and none of parallel's own
    settings but the ssh command."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith('PARALLEL') and name not in KEPT_PARALLEL:
            del env[name]
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p]
    if here not in paths:
        env['PYTHONPATH'] = os.pathsep.join(paths + [here])
    env.pop(FORK_SERVER_ENV, None)  # ours alone say where a server is
    env.pop(TOKEN_ENV, None)        # each attempt has its own
    env.setdefault('OPENBLAS_NUM_THREADS', '1')
    env.setdefault('OPENCV_FOR_THREADS_NUM', '1')
    env.setdefault('GLIBC_TUNABLES', KEPT_HEAP)  # the user's own settings win
    env[PYTHON_ENV] = sys.executable
    env[CLIENT_ENV] = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'forkclient.py')
    return env


def with_ssh(env, ssh, names=()):
    """The environment for parallel under --hosts: the ssh command for
    the wrapper that dies with parallel (sshwrap.py), and the names of the
    variables it sends ahead of every job on the connection."""
    env = dict(env)
    env['PALLORIX_SSH'] = ssh or env.get('PARALLEL_SSH') or 'ssh'
    env[SENT_ENV] = ','.join(names)
    return env


def passed_names(env, extra):
    """The variables the units get on other machines, where a login starts
    with an environment of its own: sent on the connection, never on a
    command line (sshwrap.py)."""
    return [name for name in list(UNIT_ENV) + list(extra) if name in env]


def path_names(forked=True):
    """The variables that parallel's --env carries to other machines: the
    paths of the units' command line, and no other value."""
    return [PYTHON_ENV, PLAN_ENV] + ([CLIENT_ENV] if forked else [])


def unit_command(plan=False, forked=False, sent=False):
    """The units' command line, for the shell: its paths by their
    variables (PYTHON_ENV, CLIENT_ENV, PLAN_ENV), which the environment
    sets."""
    if forked:
        command = '"$%s" -S "$%s"' % (PYTHON_ENV, CLIENT_ENV)
    else:
        command = '"$%s" -m pallorix_command.unit' % PYTHON_ENV
    if plan:
        command += ' --plan "$%s"' % PLAN_ENV
    if sent:
        command += ' --sent'
    return command


def wrapper_command(module):
    """The command line of one of the package's programs, for the shell."""
    return '"$%s" -m pallorix_command.%s' % (PYTHON_ENV, module)


