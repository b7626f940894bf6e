"""`pip install .` builds the module and installs the command the way users
install them, next to the wheel of cv2 that requirements.txt pins."""
import os
import shutil
import subprocess
import sys

import cv2

import images

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE = os.path.dirname(os.path.dirname(cv2.__file__))
# The set-up keeps the wheel there whichever build of cv2 it chose.
WHEEL = os.path.join(ROOT, '.env', 'cv2', 'wheel')


def test_pip_install_gives_a_working_module(tmpdir):
    source = str(tmpdir.join('source'))
    os.mkdir(source)
    for name in ('setup.py', 'MANIFEST.in'):
        shutil.copy(os.path.join(ROOT, name), source)
    for folder in ('module', 'support', 'command'):
        shutil.copytree(os.path.join(ROOT, folder), os.path.join(source, folder))
    target = str(tmpdir.join('installed'))
    subprocess.check_call([sys.executable, '-m', 'pip', 'install', '--disable-pip-version-check',
                           '--no-deps', '--quiet', '--target', target, source])
    exported = subprocess.check_output(['nm', '-D', '--defined-only',
                                        os.path.join(target, 'pallorix.so')])
    assert [line.split()[-1] for line in exported.splitlines()] == ['initpallorix']

    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    os.mkdir(src)
    images.write(os.path.join(src, 'a.png'), images.encoded('.png', images.pattern(5, 6)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([target, WHEEL, SITE]))
    assert subprocess.check_output([sys.executable, '-c', 'import cv2; print cv2.__file__'],
                                   env=env).startswith(os.path.join(WHEEL, 'cv2', ''))
    out = subprocess.check_output([sys.executable, '-c', 'import pallorix; print pallorix.__file__',
                                   src, dst], env=env, cwd=str(tmpdir))
    assert out.splitlines() == ['1/1 a.png', os.path.join(target, 'pallorix.so')]
    assert os.listdir(dst) == ['a.jpg']

    # The command, run by the interpreter that installed it, next to the
    # module: alone and through GNU parallel.
    script = os.path.join(target, 'bin', 'pallorix')
    with open(script) as f:
        assert f.readline() == '#!%s\n' % sys.executable
    env['XDG_CACHE_HOME'] = str(tmpdir.join('cache'))
    for options in ([], ['-j', '2']):
        dst = str(tmpdir.join('dst%d' % len(options)))
        out = subprocess.check_output([script] + options + [src, dst], env=env, cwd=str(tmpdir))
        assert (out, os.listdir(dst)) == ('1/1 a.png\n', ['a.jpg'])
