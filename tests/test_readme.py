"""The README's command blocks: each is run here (or by the install test),
or marked as an example that names placeholders."""
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKS = ('example', 'install', 'run', 'output: make example')


def blocks():
    """(mark or None, lines) of every indented block of the README."""
    with open(os.path.join(ROOT, 'README.md')) as f:
        text = f.read()
    found = []
    for match in re.finditer(r'(?:^|\n)((?:[^\n]*\n)?)\n((?:    [^\n]*\n|\n)+)', text):
        before, block = match.group(1).strip(), match.group(2)
        mark = re.match(r'^<!-- (.*) -->$', before)
        lines = [line[4:] for line in block.rstrip('\n').split('\n')]
        found.append((mark.group(1) if mark else None, lines))
    return found


def marked(mark):
    return [lines for found, lines in blocks() if found == mark]


def test_every_block_is_run_or_marked_as_an_example():
    found = blocks()
    assert len(found) >= 4
    assert [lines for mark, lines in found if mark not in MARKS] == []
    # The install recipe is the install test's (test_install.py).
    assert len(marked('install')) == 1


# Pages that other work adds; the README already names them.
COMING = set(['docs/jpeg.md', 'docs/cluster.md'])


def test_every_page_linked_from_the_docs_is_there():
    pages = ['README.md'] + ['docs/' + n for n in sorted(os.listdir(os.path.join(ROOT, 'docs')))
                             if n.endswith('.md')]
    missing = []
    for page in pages:
        with open(os.path.join(ROOT, page)) as f:
            for target in re.findall(r'\]\(([^)#:]+)(?:#[^)]*)?\)', f.read()):
                path = os.path.normpath(os.path.join(os.path.dirname(page), target))
                if path not in COMING and not os.path.exists(os.path.join(ROOT, path)):
                    missing.append((page, target))
    assert missing == []


def make(*args):
    env = dict(os.environ)
    # The checkout's own make, not the make of the run above us.
    for name in ('MAKEFLAGS', 'MAKELEVEL', 'MFLAGS'):
        env.pop(name, None)
    proc = subprocess.Popen(['make'] + list(args), cwd=ROOT, env=env, stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc.communicate()[0], proc.returncode


def test_make_example_shows_what_the_readme_shows():
    out, status = make('example')
    assert status == 0, out
    expected, = marked('output: make example')
    assert out.rstrip('\n').split('\n') == expected


def test_make_example_shows_the_log_of_a_set_up_that_failed(tmpdir):
    # A build folder that cannot be made fails the build.
    blocked = str(tmpdir.join('file'))
    open(blocked, 'w').close()
    out, status = make('example', 'BUILD=%s/build' % blocked)
    assert status != 0
    lines = out.splitlines()
    assert lines[0] == ('pallorix: setting up .env/ and building the module '
                        '(log: out/setup.log)')
    assert 'pallorix: the set-up failed; its log is out/setup.log' in lines
    # The log itself is shown: the failing build's own words.
    assert any('Not a directory' in line for line in lines), out


@pytest.mark.parametrize('lines', marked('run'), ids=lambda lines: lines[0])
def test_run_blocks_run_as_written(lines):
    made = [word for line in lines for word in line.split() if word.startswith('out/')]
    try:
        proc = subprocess.Popen(['sh', '-ec', '\n'.join(lines)], cwd=ROOT, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=open(os.devnull))
        out, err = proc.communicate()
        assert proc.returncode == 0, out + err
        assert out and err == ''
    finally:
        for path in made:
            shutil.rmtree(os.path.join(ROOT, path), ignore_errors=True)
