"""What `pip install .` gives a user: in a fresh virtualenv, the module, the
command with the packages it needs, and the manual page, which follows the
command's options."""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import types

import pytest

import images

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(ROOT, 'pallorix.1')
MAKE_MANPAGE = os.path.join(ROOT, 'tools', 'make-manpage')
sys.path.insert(0, os.path.join(ROOT, 'command'))
from pallorix_command import cli  # noqa: E402


def run(args, **kwargs):
    """Runs a program; returns (status, stdout, stderr)."""
    proc = subprocess.Popen(args, stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)
    out, err = proc.communicate()
    return proc.returncode, out, err


def not_ours(env=None):
    """An environment for Debian's programs: the sanitizers' runtimes that
    `make asan` preloads are for our code (troff trips over them)."""
    env = dict(os.environ if env is None else env)
    env.pop('LD_PRELOAD', None)
    return env


def need_debian(program, package):
    status, out, err = run([os.path.join(ROOT, 'tools', 'need-debian'), program, package])
    if status:
        pytest.fail('%s (Debian package %s) is needed and could not be installed:\n%s'
                    % (program, package, err))


def tree(top):
    """{relative path: md5} of the files below top."""
    found = {}
    for folder, _, files in os.walk(top):
        for name in files:
            with open(os.path.join(folder, name), 'rb') as f:
                found[os.path.relpath(os.path.join(folder, name), top)] = \
                    hashlib.md5(f.read()).hexdigest()
    return found


def pins(names):
    with open(os.path.join(ROOT, 'requirements.txt')) as f:
        pinned = dict(line.strip().split('==') for line in f
                      if '==' in line and not line.startswith('#'))
    return [pinned[name] for name in names]


def copy_of_the_checkout(folder):
    """The files a clone holds (with the work not yet committed): not the
    project's own environment and build, which pip would copy too."""
    listed = subprocess.check_output(['git', 'ls-files', '-z', '--cached', '--others',
                                      '--exclude-standard'], cwd=ROOT)
    for rel in filter(None, listed.split('\0')):
        path = os.path.join(ROOT, rel)
        if os.path.isfile(path):
            if not os.path.isdir(os.path.dirname(os.path.join(folder, rel))):
                os.makedirs(os.path.dirname(os.path.join(folder, rel)))
            shutil.copy2(path, os.path.join(folder, rel))


def readme_block(marker):
    """The lines of the README's command block that the line
    `<!-- MARKER -->` stands before."""
    with open(os.path.join(ROOT, 'README.md')) as f:
        text = f.read()
    found = re.search(r'^<!-- %s -->\n\n((?:    .*\n|\n)+)' % re.escape(marker), text, re.M)
    assert found, 'README.md has no block marked %s' % marker
    return [line[4:] for line in found.group(1).rstrip('\n').split('\n')]


def test_pip_install_in_a_fresh_virtualenv(tmpdir):
    source = str(tmpdir.join('source'))
    copy_of_the_checkout(source)
    home = str(tmpdir.join('home'))
    os.mkdir(home)
    venv = os.path.join(home, 'pallorix-env')
    bin_ = os.path.join(venv, 'bin')
    site = os.path.join(venv, 'lib', 'python2.7', 'site-packages')

    # The README's recipe, as written, in a user's shell in the checkout:
    # a home of its own (where --user and ~ go), nothing of the project's
    # own environment. pyenv keeps its root, which a user's shell sets.
    user = dict(os.environ, HOME=home)
    for name in ('PYTHONPATH', 'PYTHONHOME', 'MANPATH', 'VIRTUAL_ENV', 'PYTHONNOUSERSITE'):
        user.pop(name, None)
    pyenv = subprocess.Popen('command -v pyenv >/dev/null && pyenv root', shell=True,
                             stdout=subprocess.PIPE).communicate()[0].strip()
    if pyenv:
        user.setdefault('PYENV_ROOT', pyenv)
    # The virtualenv the recipe installs first is the one the project's
    # set-up put into .env/ (requirements.txt pins it): the user's site
    # finds it, so that its pip install is satisfied as written, and only
    # the interpreter that makes the environment sees it.
    user_site = os.path.join(home, '.local', 'lib', 'python2.7', 'site-packages')
    os.makedirs(user_site)
    with open(os.path.join(user_site, 'project-env.pth'), 'w') as f:
        f.write(os.path.join(ROOT, '.env', 'site') + '\n')
    recipe = readme_block('install')
    assert recipe[-1] == 'pallorix --version'
    status, out, err = run(['sh', '-ec', '\n'.join(recipe)], env=user, cwd=source)
    assert status == 0, out + err
    assert 'Requirement already satisfied: virtualenv==20.15.1' in out, out
    # One version: the command's, pip's and the manual page's.
    assert out.splitlines()[-1] == 'pallorix ' + cli.VERSION
    assert os.path.isdir(os.path.join(site, 'pallorix-%s.dist-info' % cli.VERSION))
    with open(PAGE) as f:
        assert '"pallorix %s"' % cli.VERSION in f.read().split('\n')[1]

    # The user's shell after `. ~/pallorix-env/bin/activate`.
    user.update(PATH=bin_ + os.pathsep + user.get('PATH', os.defpath), VIRTUAL_ENV=venv,
                PYTHONNOUSERSITE='1')

    exported = subprocess.check_output(['nm', '-D', '--defined-only',
                                        os.path.join(site, 'pallorix.so')])
    assert [line.split()[-1] for line in exported.splitlines()] == ['initpallorix']

    src, ref = str(tmpdir.join('src')), str(tmpdir.join('ref'))
    os.mkdir(src)
    images.write(os.path.join(src, 'a.png'), images.encoded('.png', images.pattern(5, 6)))
    images.write(os.path.join(src, 'b c.jpg'), images.encoded('.jpg', images.pattern(9, 4)))
    images.write(os.path.join(src, 'd.bmp'), images.encoded('.bmp', images.pattern(3, 7)))
    # The reference: the project's own build, one import.
    status, expected, err = run([sys.executable, '-c', 'import pallorix', src, ref])
    assert (status, err) == (0, '')

    status, out, err = run(['python', '-c', 'import pallorix, numpy, cv2; '
                            'print pallorix.__file__, numpy.__file__, cv2.__file__',
                            src, str(tmpdir.join('imported'))], env=user, cwd=str(tmpdir))
    assert (status, err) == (0, '')
    lines = out.splitlines()
    assert lines[:-1] == expected.splitlines()
    assert [os.path.relpath(path, site).split(os.sep)[0] for path in lines[-1].split()] == \
        ['pallorix.so', 'numpy', 'cv2']
    assert tree(str(tmpdir.join('imported'))) == tree(ref)

    # The dependencies at their pins, as the registry's wheels.
    for name, version in zip(('numpy', 'opencv_python_headless'),
                             pins(['numpy', 'opencv-python-headless'])):
        with open(os.path.join(site, '%s-%s.dist-info' % (name, version), 'WHEEL')) as f:
            assert re.search(r'^Tag: cp27-cp27mu-manylinux', f.read(), re.M), name

    # The command, by name, runs the environment's interpreter: alone and
    # through GNU parallel.
    with open(os.path.join(bin_, 'pallorix')) as f:
        assert f.readline() == '#!%s\n' % os.path.join(bin_, 'python')
    user['XDG_CACHE_HOME'] = str(tmpdir.join('cache'))
    for options in ([], ['-j', '2']):
        dst = str(tmpdir.join('dst%d' % len(options)))
        status, out, err = run(['pallorix'] + options + [src, dst], env=user, cwd=str(tmpdir))
        assert status == 0, err
        assert tree(dst) == tree(ref)
        if options:
            assert sorted(line.split(' ', 1)[1] for line in out.splitlines()) == \
                sorted(os.listdir(src))
        else:
            assert (out, err) == (expected, '')

    # The manual page, where man finds it from PATH.
    need_debian('man', 'man-db')
    installed = os.path.join(venv, 'share', 'man', 'man1', 'pallorix.1')
    with open(installed) as f, open(PAGE) as g:
        assert f.read() == g.read()
    status, out, err = run(['man', '-w', 'pallorix'], env=not_ours(user))
    assert (status, out) == (0, installed + '\n'), err


# ---- the manual page ----

def load_generator():
    """tools/make-manpage as a module (without leaving a compiled file)."""
    module = types.ModuleType('make_manpage')
    module.__file__ = MAKE_MANPAGE
    with open(MAKE_MANPAGE) as f:
        exec(compile(f.read(), MAKE_MANPAGE, 'exec'), module.__dict__)
    return module


@pytest.fixture(scope='module')
def groff():
    need_debian('groff', 'groff-base')


def render(page):
    """The page as a terminal shows it, without bold or underline; roff's
    warnings (other than for a word longer than a line) fail."""
    proc = subprocess.Popen(['groff', '-man', '-Tutf8', '-P-cbou', '-ww', '-Wbreak'],
                            env=not_ours(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate(page)
    assert (proc.returncode, err) == (0, '')
    # Whether \- shows as U+2212 or as ASCII is the groff build's choice.
    return out.replace(u'\u2212'.encode('utf-8'), '-')


def flat(text):
    return ' '.join(text.split())


def headings(rendered):
    return [line for line in rendered.splitlines() if re.match(r'^[A-Z][A-Z ]*$', line)]


def shown(parser):
    """What --help says of each visible action, in argparse's own words."""
    form = parser._get_formatter()
    return [(form._format_action_invocation(action), form._expand_help(action))
            for action in parser._actions if action.help is not argparse.SUPPRESS
            and (action.option_strings or action.help)]


def test_manual_page_is_made_from_the_options():
    # Not from the terminal's width either.
    status, out, err = run([sys.executable, MAKE_MANPAGE, '-'], env=dict(os.environ, COLUMNS='40'))
    assert (status, err) == (0, '')
    with open(PAGE) as f:
        assert out == f.read(), ('pallorix.1 is not the page of the options in cli.py: '
                                 'run `make man` and commit pallorix.1')


def test_manual_page_shows_every_option(groff):
    with open(PAGE) as f:
        rendered = render(f.read())
    text = flat(rendered)
    parser = cli.parser()
    assert headings(rendered)[:4] == ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS']
    assert 'EXIT STATUS' in headings(rendered)
    usage = parser.format_usage()
    assert flat(usage[usage.index(parser.prog):]) in text
    for invocation, help_ in shown(parser):
        assert flat(invocation) + ' ' + flat(help_) in text
    for paragraph in re.split(r'\n\s*\n', parser.description + '\n\n' + parser.epilog):
        said = flat(paragraph)
        section = re.match(r'^([A-Z][a-z ]+): (.*)$', said)
        assert said in text or (section and section.group(1).upper() in headings(rendered)
                                and section.group(2) in text), said


def environment_names_read():
    """The variables the command's code reads: by name at os.environ, or
    through a constant (NAME_ENV = 'X', a tuple of names) that it reads."""
    names = set()
    folder = os.path.join(ROOT, 'command', 'pallorix_command')
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.py'):
            continue
        with open(os.path.join(folder, name)) as f:
            code = f.read()
        names.update(re.findall(r"environ(?:\.get)?[\[(]\s*'([A-Z][A-Z0-9_]*)'", code))
        for value in re.findall(r"^[A-Z_]+(?:_ENV|SECONDS|_PARALLEL) = (.*)$", code, re.M):
            names.update(re.findall(r"'([A-Z][A-Z0-9_]*)'", value))
    return names


def test_help_and_manual_page_name_every_variable_read(groff):
    names = environment_names_read()
    # The reader above is no dead letter: it finds the names of each kind.
    assert set(['PALLORIX_ENV', 'PALLORIX_UNIT_SECONDS', 'PARALLEL_SSH', 'OPENBLAS_NUM_THREADS',
                'XDG_CACHE_HOME', 'SLURM_ARRAY_TASK_ID']) <= names
    names.update(['OPENCV_IO_MAX_IMAGE_PIXELS'])   # cv2's own, in every unit
    help_text = flat(cli.parser().format_help())
    with open(PAGE) as f:
        rendered = render(f.read())
    lines = rendered.splitlines()
    section = flat('\n'.join(lines[lines.index('ENVIRONMENT'):lines.index('SEE ALSO')]))
    assert sorted(n for n in names if n not in help_text) == []
    assert sorted(n for n in names if n not in section) == []
    # What the job drops, said where a user looks.
    for said in ('EXIF orientation is not applied', 'metadata are not copied',
                 'the quality is fixed at 95'):
        assert said in help_text and said in flat(rendered), said


def test_manual_page_escapes_what_roff_would_read(groff):
    parser = argparse.ArgumentParser(
        prog='tricky', formatter_class=argparse.RawDescriptionHelpFormatter,
        description='Reads C:\\dir\\new and \\fBbold\\fR.\n.TH not a request ' + '/x' * 40 +
                    "\n'br not a request\nsays \"hi\" \\- in caf\xc3\xa9 -- twice.",
        # A long word makes the request-like word after it open a line.
        epilog='Keeps state in ' + '/x' * 40 + '\n.ft B still text\n\n'
               "Examples:\n  tricky -x '*.png' -- -a  b\n  .SH kept as text\n  'br kept\n\n"
               'Exit status: 0 on success,\n.\n3 when `x` failed\n\n'
               'Environment: TRICKY_HOME, as \\\\server\\share')
    parser.add_argument('-x', '--exclude', metavar='PATTERN', nargs='+', default='none',
                        help="skip names like PATTERN ('%(default)s': none)")
    parser.add_argument('--level', choices=['1', '2'], help='one of %(choices)s')
    parser.add_argument('--secret', help=argparse.SUPPRESS)
    parser.add_argument('-q', action='store_true', help='.B quiet\n  \\e is not a backslash')
    both = parser.add_mutually_exclusive_group()
    both.add_argument('--fast', action='store_true', help='fast')
    both.add_argument('--slow', action='store_true', help='slow')
    tuning = parser.add_argument_group('Tuning "knobs"', 'For \\experts.')
    tuning.add_argument('--opt-level', type=int, metavar='N', help="at level N, 'not' N+1")
    parser.add_argument('source', help='the folder to read')
    parser.add_argument('rest', nargs='*')
    generator = load_generator()  # held: a module's end empties its globals
    page = generator.manpage(parser)
    page.decode('ascii')
    rendered = render(page)
    text = flat(rendered)
    lines = [line.strip() for line in rendered.splitlines()]

    expected = [flat(parser.description), 'tricky - reads C:\\dir\\new and \\fBbold\\fR',
                'Keeps state in ' + '/x' * 40 + ' .ft B still text',
                '0 on success, . 3 when `x` failed',
                'TRICKY_HOME, as \\\\server\\share', 'Tuning "knobs" For \\experts.',
                'the folder to read', flat(parser.format_usage()[len('usage: '):])]
    expected += [flat(invocation) + ' ' + flat(help_) for invocation, help_ in shown(parser)]
    assert [said for said in expected if said not in text] == []
    # Lines kept as written, spaces and all.
    assert [line for line in ("tricky -x '*.png' -- -a  b", '.SH kept as text', "'br kept")
            if line not in lines] == []
    assert headings(rendered) == ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'ARGUMENTS', 'OPTIONS',
                                  'NOTES', 'EXAMPLES', 'EXIT STATUS', 'ENVIRONMENT', 'SEE ALSO']
    assert '--secret' not in text
    # Only arguments with a help of their own are listed.
    arguments = text[text.index(' ARGUMENTS '):text.index(' OPTIONS ')]
    assert 'source' in arguments and 'rest' not in arguments
