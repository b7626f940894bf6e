"""bin/pallorix, the checkout's wrapper: it keeps the interpreter that
tools/find-python2 found in .env/python2 and trusts it only while it is
still there and nothing it came from has changed."""
import os
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FIND = '#!/bin/sh\necho find >> "%(log)s"\necho "%(python)s"\n'
STANDIN = '#!/bin/sh\necho standin >> "%(log)s"\nexec "%(python)s" "$@"\n'


def script(path, text, **values):
    with open(path, 'w') as f:
        f.write(text % values)
    os.chmod(path, 0o755)


@pytest.fixture
def checkout(tmpdir):
    """A checkout with the real wrapper and command, a find-python2 and a
    stand-in interpreter that log their use, and a build that --help never
    loads."""
    top = tmpdir.join('checkout')
    for folder in ('bin', 'tools', 'build', '.env/site'):
        top.join(folder).ensure(dir=True)
    top.join('build', 'pallorix.so').write('')
    top.join('.env', 'stamp').write('')
    os.symlink(os.path.join(ROOT, 'command'), str(top.join('command')))
    with open(os.path.join(ROOT, 'bin', 'pallorix')) as f:
        script(str(top.join('bin', 'pallorix')), f.read().replace('%', '%%'))
    log = str(tmpdir.join('log'))
    script(str(top.join('tools', 'find-python2')), FIND, log=log, python=sys.executable)
    script(str(tmpdir.join('standin')), STANDIN, log=log, python=sys.executable)
    past = time.time() - 1000
    for path in ('tools/find-python2', '.env/stamp'):
        os.utime(str(top.join(path)), (past, past))
    return top


def run(checkout, env=None):
    """Runs `bin/pallorix --help`; returns (what ran, the cache after)."""
    full = dict(os.environ)
    full.pop('PYTHON2', None)
    full.update(env or {})
    out = subprocess.check_output([str(checkout.join('bin', 'pallorix')), '--help'], env=full)
    assert out.startswith('usage: pallorix')
    log = checkout.dirpath().join('log')
    ran = log.read().split() if log.exists() else []
    cache = checkout.join('.env', 'python2')
    return ran, cache.read() if cache.exists() else None


def set_cache(checkout, text):
    cache = checkout.join('.env', 'python2')
    cache.write(text)
    when = time.time() - 10
    os.utime(str(cache), (when, when))


@pytest.mark.parametrize('case, cached, changed, ran, kept', [
    ('no cache yet', None, None, ['find'], 'python'),
    ('a cached interpreter', 'standin', None, ['standin'], 'standin'),
    ('cached, gone', 'gone', None, ['find'], 'python'),
    ('cached, not executable', 'plain', None, ['find'], 'python'),
    ('cached, not an absolute path', 'relative', None, ['find'], 'python'),
    ('.env set up again since', 'standin', '.env/stamp', ['find'], 'python'),
    ('find-python2 changed since', 'standin', 'tools/find-python2', ['find'], 'python'),
])
def test_the_interpreter_is_found_once_and_kept(checkout, case, cached, changed, ran, kept):
    tmp = checkout.dirpath()
    tmp.join('plain').write('')
    paths = {'standin': str(tmp.join('standin')), 'gone': str(tmp.join('nosuch')),
             'plain': str(tmp.join('plain')), 'relative': 'standin', 'python': sys.executable}
    if cached is not None:
        set_cache(checkout, paths[cached] + '\n')
    if changed is not None:
        # After the cache was kept, and well before the next call keeps it again.
        checkout.join(changed).setmtime(time.time() - 5)
    assert run(checkout) == (ran, paths[kept] + '\n')
    # The next call takes the kept path without looking again.
    if kept == 'python':
        assert run(checkout)[0] == ran


def test_python2_is_looked_at_on_every_call_and_never_kept(checkout):
    standin = str(checkout.dirpath().join('standin'))
    set_cache(checkout, standin + '\n')
    assert run(checkout, {'PYTHON2': sys.executable}) == (['find'], standin + '\n')
