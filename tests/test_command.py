"""The pallorix command against the single job: one import of the module
per folder is the reference for every way of spreading the work."""
import hashlib
import os
import fcntl
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

import numpy as np
import pytest

import images
from pallorix_command import cli, plan, state

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNIT_HOOK = os.path.join(ROOT, 'tests', 'fixtures', 'unit_hook')
COMMAND = os.path.join(ROOT, 'command', 'pallorix')
STANDIN_SSH = os.path.join(ROOT, 'tests', 'fixtures', 'standin_ssh')

NOT_AN_IMAGE = b'not an image\n'


def command_env(tmpdir, extra=None):
    # A cache of its own per test: the job state must not leak between tests.
    env = dict(os.environ, XDG_CACHE_HOME=str(tmpdir.join('cache')))
    env.pop('PARALLEL_SSH', None)
    env.update(extra or {})
    return env


def pallorix(tmpdir, args, env=None, cwd=None):
    """Runs the command; returns (status, stdout, stderr)."""
    proc = subprocess.Popen([sys.executable, COMMAND] + list(args), cwd=cwd or str(tmpdir),
                            env=command_env(tmpdir, env), stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err


def single_job(src, dst, cwd=None):
    proc = subprocess.Popen([sys.executable, '-c', 'import pallorix', src, dst], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err


def real_folders(top):
    """Relative paths of top and every real folder below it."""
    found = []
    for folder, subfolders, _ in os.walk(top):
        found.append(os.path.relpath(folder, top))
    return sorted(found)


def single_jobs(src, dst):
    """One single job per real folder; returns their progress lines as a
    spread -r run shows them: each name led by its folder below src."""
    text = ''
    for rel in real_folders(src):
        folder = os.path.join(src, rel)
        rc, out, err = single_job(folder, os.path.normpath(os.path.join(dst, rel)))
        assert rc == 0, err
        names = os.listdir(folder)
        told = [(k, name) for k, name in enumerate(names)
                if os.path.isfile(os.path.join(folder, name))]
        assert out == ''.join('%d/%d %s\n' % (k + 1, len(names), name) for k, name in told)
        shown = lambda name: name if rel == '.' else os.path.join(rel, name)
        text += ''.join('%d/%d %s\n' % (k + 1, len(names), shown(name)) for k, name in told)
    return text.splitlines()


def tree(top):
    """{relative path: md5, or 'dir'} of everything below top, links as such."""
    result = {}
    for folder, subfolders, files in os.walk(top):
        for name in subfolders + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                result[rel] = 'link ' + os.readlink(path)
            elif os.path.isdir(path):
                result[rel] = 'dir'
            elif os.path.isfile(path):
                with open(path, 'rb') as f:
                    result[rel] = hashlib.md5(f.read()).hexdigest()
            else:
                result[rel] = 'other'
    return result


def picture(seed, size=8):
    return images.encoded('.png', images.pattern(size, size, 3, seed=seed))


def fill(folder, count, prefix='p', seed=0):
    if not os.path.isdir(folder):
        os.makedirs(folder)
    for k in range(count):
        images.write(os.path.join(folder, '%s%03d.png' % (prefix, k)), picture(seed + k))


def clashing_folder(folder):
    """A few hundred pictures, clashing names, a subfolder, symbolic links
    (to a file, to a folder, dangling) and a pipe."""
    fill(folder, 300)
    for k in range(12):
        base = os.path.join(folder, 'clash%02d' % k)
        images.write(base + '.png', picture(1000 + k))
        images.write(base + '.jpg', images.encoded('.jpg', images.pattern(9, 7, 3, seed=2000 + k)))
        images.write(base + '.bmp', images.encoded('.bmp', images.pattern(5, 6, 3, seed=3000 + k)))
    os.mkdir(os.path.join(folder, 'subfolder.png'))
    images.write(os.path.join(folder, 'subfolder.png', 'inner.png'), picture(5000))
    os.symlink('p000.png', os.path.join(folder, 'link.png'))
    os.symlink('subfolder.png', os.path.join(folder, 'dirlink.png'))
    os.symlink('nowhere.png', os.path.join(folder, 'dangling.png'))
    os.mkfifo(os.path.join(folder, 'pipe.png'))


def regular_files(folder):
    return [n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n))]


def folded(parsed):
    """(kind, fields) records with each run of progress lines, however the
    unit cut them into L records, as one ('L', (text,))."""
    found = []
    for kind, fields in parsed:
        if kind == 'L':
            text = fields[1]
            if found and found[-1][0] == 'L':
                text = found.pop()[1][0] + text
            found.append(('L', (text,)))
        else:
            found.append((kind, tuple(fields)))
    return found


def unit_blocks(out):
    """The progress lines cut into units: each unit numbers its lines
    1..m of m (a shard) or as the single job does (a whole folder)."""
    return [block for block in re.split(r'\n(?=1/)', out.strip()) if block]


def progress_names(out):
    return [line.split(' ', 1)[1] for line in out.splitlines()]


SUMMARY = re.compile(r'pallorix: (\d+) files converted, (\d+) failed, (\d+) not started '
                     r'in \d+:\d\d:\d\d \([0-9.]+ files/s\)(?:; (\d+) units? failed)?'
                     r'(; (\d+) named in the plan were gone '
                     r'when their unit ran)?$')


def summary(err):
    """(converted, failed, not started) of the summary line in err."""
    found = [SUMMARY.match(line) for line in err.splitlines() if SUMMARY.match(line)]
    assert len(found) == 1, err
    return tuple(int(n) for n in found[0].group(1, 2, 3))


def succeeded(rc, err, files):
    """A spread run that converted `files` files says so in its summary,
    and says nothing else on stderr."""
    assert rc == 0, err
    assert len(err.splitlines()) == 1, err
    assert summary(err) == (files, 0, 0)


def planned_units(src, slots, recursive=False, env=None):
    """The units that the command cuts of src for `slots` processes."""
    seconds = float((env or {}).get('PALLORIX_UNIT_SECONDS', plan.UNIT_MAX_SECONDS))
    return list(plan.units(plan.walk(src, '/unused', recursive), slots, unit_seconds=seconds))


# Units of far less work than the default, so that a small tree makes
# more units than processes: shards of folders of a few dozen pictures, or
# about a folder each.
SMALL_UNITS = {'PALLORIX_UNIT_SECONDS': '0.004'}
FOLDER_UNITS = {'PALLORIX_UNIT_SECONDS': '0.004'}


def state_folders(tmpdir):
    """The job state folders that hold more than a finished job's record;
    the locks of the user's runs are no job's state."""
    top = str(tmpdir.join('cache', 'pallorix'))
    found = [os.path.join(top, n) for n in os.listdir(top)] if os.path.isdir(top) else []
    return [f for f in found if os.path.basename(f) != 'locks' and os.listdir(f) != ['finished']]


# ---- no option: exactly one import of the module ----

@pytest.mark.parametrize('kind', ['mixed', 'not_an_image', 'missing_source'])
def test_no_option_is_the_single_job(tmpdir, kind):
    src = str(tmpdir.join('src'))
    if kind != 'missing_source':
        images.make_mixed_folder(src)
    if kind == 'not_an_image':
        images.write(os.path.join(src, 'notes.txt'), NOT_AN_IMAGE)
    expected = single_job(src, str(tmpdir.join('ref')), cwd=str(tmpdir))
    got = pallorix(tmpdir, [src, str(tmpdir.join('dst'))])
    assert got == expected
    assert tree(str(tmpdir.join('dst'))) == tree(str(tmpdir.join('ref')))


USAGE_ERRORS = [
    [],
    ['src'],
    ['src', 'dst', 'more'],
    ['-x', 'src', 'dst'],
    ['src', '-j'],
    ['-j'],
    ['-j', 'many', 'src', 'dst'],
    ['-j', '-1', 'src', 'dst'],
    ['-j', '2.5', 'src', 'dst'],
    ['-j', '4', 'src'],
    ['--hosts'],
    ['--keep-going', 'src', 'dst'],
    ['--list', 'src', 'dst'],
    ['--ssh', 'myssh', '-j', '2', 'src', 'dst'],
]


@pytest.mark.parametrize('args', USAGE_ERRORS, ids=' '.join)
def test_usage_errors(tmpdir, args):
    fill(str(tmpdir.join('src')), 2)
    rc, out, err = pallorix(tmpdir, args)
    assert (rc, out) == (2, '')
    assert err.startswith('usage: pallorix ') and '\npallorix: error: ' in err
    assert sorted(os.listdir(str(tmpdir))) == ['src']


def test_help_names_the_options(tmpdir):
    rc, out, err = pallorix(tmpdir, ['--help'])
    assert (rc, err) == (0, '')
    for text in ('-j N', '0 means one per core', '-r', '--hosts FILE', '--ssh CMD',
                 '--keep-going', '--resume', '--state DIR', '~/.cache}/pallorix/'):
        assert text in ' '.join(out.split())


@pytest.mark.parametrize('options', [[], ['-j', '2']])
def test_names_after_a_double_dash(tmpdir, options):
    fill(str(tmpdir.join('-src')), 40)
    rc, out, err = pallorix(tmpdir, options + ['--', '-src', '-dst'])
    if options:
        succeeded(rc, err, 40)
    else:
        assert (rc, err) == (0, '')
    assert sorted(os.listdir(str(tmpdir.join('-dst')))) == ['p%03d.jpg' % k for k in range(40)]


def test_without_gnu_parallel(tmpdir):
    fill(str(tmpdir.join('src')), 20)
    bare = {'PATH': str(tmpdir.mkdir('empty-path'))}
    rc, out, err = pallorix(tmpdir, ['-j', '2', 'src', 'dst'], env=bare)
    assert rc == 1 and 'apt-get install -y parallel' in err
    assert not tmpdir.join('dst').exists()
    # The single job needs no parallel.
    rc, out, err = pallorix(tmpdir, ['src', 'dst'], env=bare)
    assert (rc, err) == (0, '') and len(os.listdir(str(tmpdir.join('dst')))) == 20


# ---- spread over processes: the same outputs as the single job ----

def test_flat_folder_on_four_processes(tmpdir):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    clashing_folder(src)
    listing = os.listdir(src)
    # Clashing names far apart in the listing, so that shards cut across them.
    spread = [abs(listing.index('clash%02d.png' % k) - listing.index('clash%02d.jpg' % k))
              for k in range(12)]
    assert max(spread) > len(listing) // 4
    before = tree(src)
    assert single_job(src, ref)[0] == 0

    rc, out, err = pallorix(tmpdir, ['-j', '4', src, dst])
    succeeded(rc, err, len(regular_files(src)))
    assert tree(dst) == tree(ref)
    assert tree(src) == before
    assert sorted(progress_names(out)) == sorted(regular_files(src))
    blocks = unit_blocks(out)
    assert len(blocks) == len(planned_units(src, 4)) == 4
    for block in blocks:
        lines = block.splitlines()
        assert [l.split(' ')[0] for l in lines] == ['%d/%d' % (k + 1, len(lines))
                                                   for k in range(len(lines))]
    # A run that converted everything leaves no state behind.
    assert state_folders(tmpdir) == []

    # The same listing gives the same shards.
    rc, again, err = pallorix(tmpdir, ['-j', '4', src, dst])
    assert rc == 0
    assert sorted(unit_blocks(again)) == sorted(blocks)


def test_pictures_of_many_pixels_and_few_bytes_make_more_units(tmpdir):
    """Blank pages of 2000x2000 are 17 KB on disk and take 50 ms each: by
    their bytes, 8 of them make one unit a process; by the pixels of their
    headers, a unit of a file or two each."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    os.makedirs(src)
    # The wheel's default PNG compression leaves it 29 KB: ask for the most.
    blank = images.encoded('.png', np.full((2000, 2000, 3), 255, np.uint8),
                           [images.cv2.IMWRITE_PNG_COMPRESSION, 9])
    assert len(blank) < 20000
    for k in range(8):
        images.write(os.path.join(src, 'page%d.png' % k), blank)
    assert single_job(src, ref)[0] == 0
    env = {'PALLORIX_UNIT_SECONDS': '0.1'}
    names = sorted(os.listdir(src))
    sizes = [len(blank)] * len(names)
    by_bytes = list(plan.units([plan.Folder(src, dst, names, sizes)], 2, unit_seconds=0.1))
    assert len(by_bytes) == 2

    rc, out, err = pallorix(tmpdir, ['-j', '2', src, dst], env=env)
    succeeded(rc, err, 8)
    assert tree(dst) == tree(ref)
    blocks = unit_blocks(out)
    assert len(blocks) >= 4 and all(len(b.splitlines()) <= 2 for b in blocks)


def three_levels(src):
    """A tree: pictures at each of three levels, one folder big enough to be
    sharded, an empty folder, a clash and a symbolic link to a folder."""
    fill(src, 5, 'top')
    fill(os.path.join(src, 'a'), 120, 'a')
    fill(os.path.join(src, 'a', 'deep'), 7, 'd', seed=200)
    fill(os.path.join(src, 'a', 'deep', 'deeper'), 3, 'e', seed=300)
    fill(os.path.join(src, 'b'), 4, 'b', seed=400)
    images.write(os.path.join(src, 'b', 'b000.jpg'), images.encoded('.jpg', images.pattern(6, 6, 3)))
    os.makedirs(os.path.join(src, 'b', 'empty'))
    os.symlink('a', os.path.join(src, 'link-to-a'))


def test_tree_on_three_processes(tmpdir):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    three_levels(src)
    expected_lines = single_jobs(src, ref)
    assert 'link-to-a' not in tree(ref)

    rc, out, err = pallorix(tmpdir, ['-r', '-j', '3', src, dst], env=SMALL_UNITS)
    succeeded(rc, err, len(expected_lines))
    assert tree(dst) == tree(ref)
    assert sorted(progress_names(out)) == sorted(progress_names('\n'.join(expected_lines)))
    # Whole folders print what their single job prints, led by the folder;
    # the big one was sharded.
    def whole(lines):
        return sorted(l for l in lines if not re.match(r'a/[^/]*$', l.split(' ', 1)[1]))
    assert whole(out.splitlines()) == whole(expected_lines)
    assert len(whole(expected_lines)) < len(expected_lines)
    shards = [item for unit in planned_units(src, 3, True, SMALL_UNITS) for item in unit.items if item.part]
    assert [os.path.basename(item.src) for item in shards] == ['a'] * len(shards)
    assert len(shards) >= 2
    assert sorted(re.findall(r'^\d+/(\d+) a/[^/]*$', out, re.M)) == \
        sorted(str(len(item.names)) for item in shards for _ in item.names)


def test_tree_with_the_target_inside_the_source(tmpdir):
    src = str(tmpdir.join('src'))
    fill(src, 20)
    fill(os.path.join(src, 'sub'), 20)
    for _ in range(2):
        rc, out, err = pallorix(tmpdir, ['-r', '-j', '2', src, os.path.join(src, 'gray')])
        succeeded(rc, err, 40)
    assert sorted(real_folders(os.path.join(src, 'gray'))) == ['.', 'sub']
    assert len(os.listdir(os.path.join(src, 'gray'))) == 21


@pytest.mark.parametrize('how', ['--ssh', 'PARALLEL_SSH'])
def test_two_hosts_through_a_standin_ssh(tmpdir, how):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 100)
    assert single_job(src, ref)[0] == 0
    hosts = tmpdir.join('hosts')
    hosts.write('# two machines\n2/hostA\n2/hostB\n')
    log = str(tmpdir.join('ssh.log'))
    env = {'STANDIN_LOG': log}
    args = ['--hosts', str(hosts), src, dst]
    if how == '--ssh':
        args = ['--ssh', STANDIN_SSH] + args
    else:
        env['PARALLEL_SSH'] = STANDIN_SSH
    rc, out, err = pallorix(tmpdir, args, env=env)
    succeeded(rc, err, 100)
    assert tree(dst) == tree(ref)
    assert sorted(progress_names(out)) == sorted(regular_files(src))
    with open(log) as f:
        used = f.read().split()
    assert sorted(set(used)) == ['hostA', 'hostB']
    assert len(used) >= len(unit_blocks(out)) == 4


HOSTILE = ['$(touch PWNED).png', '`touch PWNED`.png', 'semi;touch PWNED;.png',
           'new\nline.png', "it's.png", 'say "hi".png', ' lead space.png', '-j.png',
           'back\\slash.png', '\xff\xfenot-utf8.png', '*.png', '{}.png', '--.png']


def hostile_tree(tmpdir, levels):
    """SOURCE_DIR, with the hostile names at `levels` depths of folders
    whose own names are hostile too; and a TARGET_DIR of that kind."""
    src = str(tmpdir.join('src $(touch PWNED) `touch PWNED`;\n\'"'))
    for k, name in enumerate(HOSTILE * levels):
        folder = os.path.join(src, *(['sub $(touch PWNED)\nx'] * (k // len(HOSTILE))))
        if not os.path.isdir(folder):
            os.makedirs(folder)
        images.write(os.path.join(folder, name), picture(k))
    return src, str(tmpdir.join('dst $(touch PWNED)'))


@pytest.mark.parametrize('where', ['local', 'hosts'])
def test_hostile_names(tmpdir, where):
    src, dst = hostile_tree(tmpdir, 3)
    ref = str(tmpdir.join('ref'))
    expected_lines = single_jobs(src, ref)
    cwd = str(tmpdir.mkdir('cwd'))
    args = ['-r', '-j', '2', src, dst]
    env = {}
    if where == 'hosts':
        hosts = tmpdir.join('hosts')
        hosts.write('1/hostA\n1/hostB\n')
        args = ['--hosts', str(hosts), '--ssh', STANDIN_SSH] + args
        env['STANDIN_LOG'] = str(tmpdir.join('ssh.log'))
    rc, out, err = pallorix(tmpdir, args, env=env, cwd=cwd)
    succeeded(rc, err, len(HOSTILE) * 3)
    assert tree(dst) == tree(ref)
    assert sorted(out.splitlines()) == sorted(expected_lines)
    assert os.listdir(cwd) == []
    for folder, subfolders, files in os.walk(str(tmpdir)):
        assert 'PWNED' not in files


# ---- failures ----

def shard_of(src, name, slots):
    """(unit number, names of that unit, units) of the unit holding `name`."""
    units = planned_units(src, slots)
    for unit in units:
        if name in unit.items[0].names:
            return unit.number, unit.items[0].names, len(units)
    raise AssertionError(name)


def outputs(folder):
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


def jpg(name):
    return os.path.splitext(name)[0] + '.jpg'


def test_a_bad_file_stops_its_unit_and_running_units_finish(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 200)
    bad = regular_files(src)[120]
    images.write(os.path.join(src, bad), NOT_AN_IMAGE)
    seq, shard, count = shard_of(src, bad, 4)
    assert count == 4

    rc, out, err = pallorix(tmpdir, ['-j', '4', src, dst])
    assert rc == 1
    # The module's record whole, with no frame of the unit runner, and the
    # failing file with its exception on one line.
    exception = "AttributeError: 'NoneType' object has no attribute 'shape'"
    assert err.startswith('Traceback (most recent call last):\n'
                          '  File "pallorix.py", line 27, in init pallorix\n'
                          '%s\npallorix: failed: %s: %s\n'
                          % (exception, os.path.join(src, bad), exception))
    assert 'pallorix_command.unit' not in err and 'parallel:' not in err
    after = len(shard) - shard.index(bad) - 1
    assert summary(err) == (len(outputs(dst)), 1, after)
    assert '--resume runs only those' in err
    # The failing unit stopped at the bad file; the others all finished.
    done = set(jpg(n) for n in regular_files(src)) - set(jpg(n) for n in shard)
    done |= set(jpg(n) for n in shard[:shard.index(bad)])
    assert outputs(dst) == done
    failing = [b for b in unit_blocks(out) if bad in progress_names(b)]
    assert [progress_names(b) for b in failing] == [shard[:shard.index(bad) + 1]]

    # Once the cause is gone, --resume runs the failed unit alone.
    images.write(os.path.join(src, bad), picture(999))
    others = dict((n, os.stat(os.path.join(dst, n)).st_mtime) for n in outputs(dst)
                  if n not in set(jpg(s) for s in shard))
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '4', src, dst])
    succeeded(rc, err, 200)
    assert sorted(progress_names(out)) == sorted(shard)
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))
    assert others == dict((n, os.stat(os.path.join(dst, n)).st_mtime) for n in others)


# What GNU parallel would read in its command template: a position, a slot,
# and Perl that leaves a mark in its folder (the run's) when it runs.
BRACES = ' {} {1} {%} {=system("touch","perl-ran")=}'


def braced_run(tmpdir, where, extra_args=(), extra_env=None):
    """A run whose `where` (state, cache, source and target, interpreter,
    checkout) holds parallel's syntax: (status, err, the outputs' tree, the
    mark's path)."""
    mark = str(tmpdir.join('perl-ran'))
    braces = BRACES
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    env = dict(SMALL_UNITS, **(extra_env or {}))
    python, command, args = sys.executable, COMMAND, []
    if where == 'state':
        args = ['--state', str(tmpdir.join('state' + braces))]
    elif where == 'cache':
        env['XDG_CACHE_HOME'] = str(tmpdir.join('cache' + braces))
    elif where == 'folders':
        src, dst = src + braces, dst + braces
    elif where == 'interpreter':
        folder = tmpdir.mkdir('py' + braces)
        python = str(folder.join('python2.7'))
        os.symlink(os.path.realpath(sys.executable), python)
    elif where == 'checkout':
        checkout = tmpdir.join('checkout' + braces)
        shutil.copytree(os.path.join(ROOT, 'command'), str(checkout))
        command = str(checkout.join('pallorix'))
        env['PYTHONPATH'] = str(checkout) + os.pathsep + os.environ['PYTHONPATH']
    fill(src, 12)
    proc = subprocess.Popen([python, command, '-j', '2'] + list(extra_args) + args + [src, dst],
                            cwd=str(tmpdir), env=command_env(tmpdir, env),
                            stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    err = proc.communicate()[1]
    return proc.returncode, err, src, dst, mark


@pytest.mark.parametrize('where', ['state', 'cache', 'folders', 'interpreter', 'checkout'])
def test_paths_that_hold_parallels_syntax_are_only_paths(tmpdir, where):
    rc, err, src, dst, mark = braced_run(tmpdir, where)
    assert rc == 0, err
    assert not os.path.exists(mark)
    ref = str(tmpdir.join('ref'))
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)


def joblog_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == 'Unit\tStatus\tSource\tTarget\tError'
    unescape = lambda text: text.replace('\\n', '\n').replace('\\t', '\t')
    return [[unescape(field) for field in line.split('\t')] for line in lines[1:]]


def test_the_joblog_has_a_line_per_file_converted_or_failed(tmpdir):
    src, dst, log = [str(tmpdir.join(n)) for n in ('src', 'dst', 'joblog')]
    fill(src, 30)
    fill(os.path.join(src, 'sub'), 12, prefix='s')
    fill(os.path.join(src, 'sub'), 1, prefix='tab\tnew\nline')
    bad = os.path.join(src, regular_files(src)[9])
    images.write(bad, NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, ['-r', '-j', '3', '-k', '-q', '--joblog', log, src, dst],
                            env=SMALL_UNITS)
    assert rc == 1, err
    rows = joblog_rows(log)
    sources = [row[2] for row in rows]
    every = [os.path.join(folder, n) for folder in (src, os.path.join(src, 'sub'))
             for n in regular_files(folder)]
    # Each file once; those after the bad file in its unit are not started.
    converted, failed, not_started = summary(err)
    assert len(set(sources)) == len(sources) == converted + failed
    assert set(sources) <= set(every) and bad in sources
    assert not_started == len(every) - len(sources)
    for unit, status, source, target, error in rows:
        assert unit.isdigit()
        assert target == os.path.join(dst, os.path.relpath(jpg(source), src))
        if source == bad:
            assert (status, os.path.exists(target)) == ('failed', False)
            assert error == "AttributeError: 'NoneType' object has no attribute 'shape'"
        else:
            assert (status, os.path.isfile(target), error) == ('converted', True, '')
    # A resume appends the lines of what it runs: the failed file's unit.
    images.write(bad, picture(999))
    failed_unit = [row[0] for row in rows if row[2] == bad][0]
    rc, out, err = pallorix(tmpdir, ['--resume', '-r', '-j', '3', '-k', '-q', '--joblog', log,
                                     src, dst], env=SMALL_UNITS)
    assert rc == 0, err
    again = joblog_rows(log)[len(rows):]
    assert again and set(row[0] for row in again) == {failed_unit}
    assert [row[1] for row in again if row[2] == bad] == ['converted']


@pytest.mark.parametrize('name', ['src', 'sr\nc'])
def test_a_second_resume_takes_a_mended_file_of_another_size(tmpdir, name):
    src, dst, folder = [str(tmpdir.join(n)) for n in (name, 'dst', 'state')]
    fill(src, 40)
    bad = regular_files(src)[25]
    images.write(os.path.join(src, bad), NOT_AN_IMAGE)
    args = ['--state', folder, '-j', '2', src, dst]
    assert pallorix(tmpdir, args)[0] == 1
    # A resume that fails again keeps the plan whole, end and all.
    assert pallorix(tmpdir, ['--resume'] + args)[0] == 1
    assert state.State(folder).stored_units()[1] is True
    images.write(os.path.join(src, bad), picture(999))
    rc, out, err = pallorix(tmpdir, ['--resume'] + args)
    succeeded(rc, err, 40)
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))


def three_folders(src, bad):
    """Three folders in three units on one process (the top folder, which is
    empty, goes with the first); `bad` names the folders that hold a file
    which is no image."""
    for name in ('one', 'two', 'three'):
        fill(os.path.join(src, name), 40, name)
        if name in bad:
            images.write(os.path.join(src, name, '%s020.png' % name), NOT_AN_IMAGE)
    units = planned_units(src, 1, True, FOLDER_UNITS)
    assert [[os.path.basename(i.src) for i in unit.items] for unit in units] == \
        [['src', 'one'], ['two'], ['three']]


@pytest.mark.parametrize('keep_going, bad, converted', [
    (False, ['one'], {'one': 'before the bad file', 'two': 'none', 'three': 'none'}),
    ('-k', ['one', 'three'],
     {'one': 'all but the bad file', 'two': 'all', 'three': 'all but the bad file'}),
    ('--keep-going', ['two'], {'one': 'all', 'two': 'all but the bad file', 'three': 'all'}),
])
def test_later_units_after_a_failure(tmpdir, keep_going, bad, converted):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    three_folders(src, bad)
    args = ['-r', '-j', '1', src, dst]
    rc, out, err = pallorix(tmpdir, ([keep_going] if keep_going else []) + args,
                            env=FOLDER_UNITS)
    assert rc == 1
    unstarted = 0
    for name, part in converted.items():
        files = regular_files(os.path.join(src, name))
        done = {'all': files, 'none': [],
                'before the bad file': files[:files.index('%s020.png' % name)],
                'all but the bad file': [n for n in files if n != '%s020.png' % name]}[part]
        assert outputs(os.path.join(dst, name)) == set(jpg(n) for n in done), name
        unstarted += len(files) - len(done) - (name in bad)
    failed = [os.path.join(src, name, '%s020.png' % name) for name in bad]
    assert re.findall(r'^pallorix: failed: (.*): AttributeError: ', err, re.M) == failed
    assert err.count('Traceback (most recent call last):') == len(bad)
    assert summary(err) == (120 - len(bad) - unstarted, len(bad), unstarted)
    if keep_going:
        # The list a script reads: one failed file a line, after its heading.
        assert err.split('pallorix: failed files:\n', 1)[1].splitlines()[:len(bad)] == failed

    # --resume runs what failed and what never started.
    for name in bad:
        images.write(os.path.join(src, name, '%s020.png' % name), picture(77))
    rc, out, err = pallorix(tmpdir, ['--resume'] + args, env=FOLDER_UNITS)
    succeeded(rc, err, 120)
    rerun = set(name for name, part in converted.items() if part != 'all')
    assert set(re.match('[a-z]+', n).group() for n in progress_names(out)) == rerun
    if keep_going:
        # Only what failed: the rest of its unit was converted then.
        assert sorted(progress_names(out)) == sorted('%s/%s020.png' % (n, n) for n in bad)
    for name in ('one', 'two', 'three'):
        assert len(outputs(os.path.join(dst, name))) == 40


# ---- what a user sees ----

def terminal_output(master):
    """All that a pseudo-terminal's other side wrote, until it closed."""
    shown = b''
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            return shown
        if not data:
            return shown
        shown += data


def descendants(pid):
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
            except IOError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except IOError:
        return False


# Ctrl-C on a terminal reaches the whole process group; a kill or a
# supervisor may signal the command alone.
@pytest.mark.parametrize('whom, signum, status', [
    ('group', signal.SIGINT, 130),
    ('command', signal.SIGINT, 130),
    ('command', signal.SIGTERM, 143),
])
def test_ctrl_c_stops_every_unit(tmpdir, whom, signum, status):
    src = str(tmpdir.join('src'))
    fill(src, 100)
    marks = str(tmpdir.mkdir('marks'))
    # Every unit holds still at its start, as a long unit would.
    env = command_env(tmpdir, {'UNIT_HOOK': marks, 'UNIT_HOOK_MODE': 'hold',
                               'PYTHONPATH': UNIT_HOOK + os.pathsep + os.environ['PYTHONPATH']})
    proc = subprocess.Popen([sys.executable, COMMAND, '-j', '3', src, str(tmpdir.join('dst'))],
                            env=env, stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=os.setsid)
    deadline = time.time() + 20
    while len(os.listdir(marks)) < 3 and time.time() < deadline:
        time.sleep(0.05)
    assert len(os.listdir(marks)) == 3
    family = descendants(proc.pid)
    if whom == 'group':
        os.killpg(proc.pid, signum)
    else:
        os.kill(proc.pid, signum)
    start = time.time()
    out, err = proc.communicate()
    assert time.time() - start < 10
    assert proc.returncode == status
    assert 'pallorix: interrupted' in err
    time.sleep(0.2)
    assert [pid for pid in family if alive(pid)] == []


LIVE_END = (r'\r\x1b\[Kpallorix: 60/60 files, [0-9.]+ files/s, 0:00:\d\d elapsed, done\r\n'
            r'pallorix: 60 files converted, 0 failed, 0 not started in 0:00:\d\d '
            r'\([0-9.]+ files/s\)\r\n$')


# The live line goes to a terminal on stderr, but not over the lines of a
# stdout that is piped on (| tee), unless asked for.
@pytest.mark.parametrize('stdout, options, columns, live', [
    ('file', [], 80, True),
    ('file', [], 30, True),
    ('pipe', [], 80, False),
    ('pipe', ['--progress'], 80, True),
    ('file', ['--no-progress'], 80, False),
])
def test_live_line_on_a_terminal(tmpdir, stdout, options, columns, live):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 60)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, columns, 0, 0))
    out_file = open(str(tmpdir.join('out')), 'w+')
    proc = subprocess.Popen([sys.executable, COMMAND, '-j', '3'] + options + [src, dst],
                            env=command_env(tmpdir), stdin=open(os.devnull),
                            stdout=subprocess.PIPE if stdout == 'pipe' else out_file,
                            stderr=slave)
    os.close(slave)
    shown = terminal_output(master)
    out = proc.communicate()[0]
    os.close(master)
    if stdout == 'file':
        out_file.seek(0)
        out = out_file.read()
    assert proc.returncode == 0
    assert sorted(progress_names(out)) == sorted(regular_files(src))
    if not live:
        assert '\x1b' not in shown
        assert summary(shown.replace('\r\n', '\n')) == (60, 0, 0)
        return
    drawn = shown.split('\r\x1b[K')[1:]
    # A narrow one keeps the count before anything else.
    assert drawn[0].startswith('pallorix: 0/60' if columns >= 60 else '0/60')
    # Never a line that wraps: the terminal would keep every redraw.
    assert max(len(line.split('\r\n')[0]) for line in drawn) < columns
    if columns == 80:
        assert re.search(LIVE_END, shown)


@pytest.mark.parametrize('kind', ['missing_source', 'target_is_a_file'])
def test_a_job_that_cannot_start_fails_as_the_single_job(tmpdir, kind):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    if kind == 'target_is_a_file':
        fill(src, 40)
        images.write(dst, b'')
    rc, out, err = single_job(src, dst)
    expected = err.splitlines()[-1]
    assert rc == 1
    rc, out, err = pallorix(tmpdir, ['-j', '2', src, dst])
    assert rc == 1
    assert expected in err.splitlines()
    assert re.search(r'^pallorix: failed: %s(/p\d+\.png)?: %s$' % (re.escape(src),
                                                                 re.escape(expected)), err, re.M)
    # A rerun would meet the same: no hint at --resume.
    assert '--resume' not in err
    assert os.path.isfile(dst) == (kind == 'target_is_a_file')


def test_state_folder(tmpdir):
    src, state = str(tmpdir.join('src')), str(tmpdir.join('state'))
    fill(src, 40)
    os.makedirs(state)
    tmpdir.join('state', 'mine.txt').write('not the command\'s')
    rc, out, err = pallorix(tmpdir, ['--state', state, '-j', '2', src, 'dst'])
    succeeded(rc, err, 40)
    # Once everything is converted the state goes but for the record that
    # the job finished; what else DIR holds stays. The lock is the user's,
    # whatever the state folder.
    assert sorted(os.listdir(state)) == ['finished', 'mine.txt']
    assert os.listdir(str(tmpdir.join('cache', 'pallorix'))) == ['locks']
    assert sorted(os.listdir(str(tmpdir.join('dst')))) == ['p%03d.jpg' % k for k in range(40)]

    # A failed run keeps it, for --resume; not for another job's.
    images.write(os.path.join(src, 'p001.png'), NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, ['--state', state, '-j', '2', src, 'dst'])
    assert rc == 1 and sorted(os.listdir(state)) == ['done', 'job', 'mine.txt', 'plan']
    rc, out, err = pallorix(tmpdir, ['--resume', '--state', state, '-j', '2', src, 'other'])
    assert (rc, out) == (1, '')
    assert err == ('pallorix: %s holds the state of another job; give --state DIR for this '
                   'one, or remove that folder\n' % state)
    assert not tmpdir.join('other').exists()


# ---- the small conventions: what the user reads for each ----

def fake_parallel(tmpdir):
    folder = tmpdir.mkdir('fake-bin')
    folder.join('parallel').write('#!/bin/sh\necho "parallel from moreutils"\n')
    folder.join('parallel').chmod(0o755)
    return {'PATH': str(folder) + os.pathsep + os.environ['PATH']}


MESSAGES = [
    # (arguments, setting up, status, a line of stderr, or of stdout with 'out:')
    (['-j', 'x', 'src', 'dst'], None, 2,
     "pallorix: error: argument -j/--jobs: not a number of processes: 'x' (give N, 0 or N%)"),
    (['--retries', '-1', '-j', '2', 'src', 'dst'], None, 2,
     "pallorix: error: argument --retries: not a whole number: '-1'"),
    (['-k', 'src', 'dst'], None, 2, 'pallorix: error: --keep-going goes with -j, -r or --hosts'),
    (['--joblog', 'log', 'src', 'dst'], None, 2,
     'pallorix: error: --joblog goes with -j, -r or --hosts'),
    (['-v', '-j', '2', 'src', 'dst'], None, 2, 'pallorix: error: --list goes with --dry-run'),
    (['--version'], None, 0, 'out:pallorix ' + cli.VERSION),
    (['--hosts', 'hosts', 'src', 'dst'], 'empty_hosts', 1,
     "pallorix: the hosts file 'hosts' names no machine"),
    (['--state', 'afile', '-j', '2', 'src', 'dst'], 'state_file', 1,
     'pallorix: the state folder afile is not a folder (see --state)'),
    (['-j', '2', 'src', 'dst'], 'not_gnu', 1, 'is not GNU parallel'),
    (['-j', '2', 'src', 'src'], None, 0,
     'pallorix: warning: TARGET_DIR is SOURCE_DIR: outputs can overwrite originals before '
     'they are read (a.png writes a.jpg); a separate TARGET_DIR is safer'),
    (['-n', '-j', '50%', 'src', 'dst'], None, 0, 'out:1 folder, 20 files, 0.0 MB, in '),
]


@pytest.mark.parametrize('args, setup, status, text', MESSAGES, ids=lambda v: str(v)[:30])
def test_what_the_user_reads(tmpdir, args, setup, status, text):
    fill(str(tmpdir.join('src')), 20)
    env = {}
    if setup == 'empty_hosts':
        tmpdir.join('hosts').write('# nothing yet\n\n')
    elif setup == 'state_file':
        tmpdir.join('afile').write('')
    elif setup == 'not_gnu':
        env = fake_parallel(tmpdir)
    rc, out, err = pallorix(tmpdir, args, env=env)
    assert rc == status, err
    where = out if text.startswith('out:') else err
    text = text[4:] if text.startswith('out:') else text
    assert any(text in line for line in where.splitlines()), (out, err)
    if setup or args[0] == '-n':
        assert not tmpdir.join('dst').exists()


def test_quiet_keeps_the_summary_alone(tmpdir):
    fill(str(tmpdir.join('src')), 30)
    rc, out, err = pallorix(tmpdir, ['-q', '-j', '3', 'src', 'dst'])
    assert out == ''
    succeeded(rc, err, 30)
    assert len(os.listdir(str(tmpdir.join('dst')))) == 30


# ---- -n, -q and --resume in every mode ----

MODES = {'plain': [], '-j': ['-j', '2'], '-r': ['-r'], '--hosts': ['--hosts', 'hosts'],
         '--slurm': ['--slurm', '-j', '2']}
DRY_TOTALS = '1 folder, 20 files, 0.0 MB, in '


# A --slurm run needs a cluster: its -q and --resume are in test_slurm.py.
@pytest.mark.parametrize('mode, case', [
    (mode, case) for mode in sorted(MODES)
    for case in ['dry', 'dry-missing', 'dry-list', 'quiet', 'resume']
    if not (mode == '--slurm' and case in ('quiet', 'resume'))])
def test_rsync_and_parallel_habits_in_every_mode(tmpdir, mode, case):
    fill(str(tmpdir.join('src')), 20)
    tmpdir.join('hosts').write(':\n')
    source = 'nosuch' if case == 'dry-missing' else 'src'
    flags = {'dry': ['-n'], 'dry-missing': ['-n'], 'dry-list': ['-n', '-v'], 'quiet': ['-q'],
             'resume': ['--resume']}[case]
    rc, out, err = pallorix(tmpdir, flags + MODES[mode] + [source, 'dst'])
    if case == 'dry-missing':
        # As the run fails: at the listing of the source, status 1.
        assert rc == 1 and re.search(r"^pallorix: failed: \S*nosuch: OSError: \[Errno 2\] No such "
                                     r"file or directory: '\S*nosuch'$", err, re.M), err
    elif case.startswith('dry'):
        assert (rc, err) == (0, ''), err
        last = out.splitlines()[-1]
        if mode == 'plain':
            assert out.splitlines()[0] == 'one import: 20 files of src into dst'
        else:
            assert last.startswith(DRY_TOTALS), out
            units = int(re.search(r'in (\d+) units?', last).group(1))
            # Never more processes than units.
            processes = re.search(r'\((\d+) process(es)?\)', last)
            assert processes is None or int(processes.group(1)) <= units, last
        listed = [line.strip().split(' -> ') for line in out.splitlines() if ' -> ' in line]
        if case == 'dry-list':
            assert sorted(os.path.basename(s) for s, _ in listed) == sorted(regular_files(
                str(tmpdir.join('src'))))
            assert all(os.path.basename(d) == os.path.splitext(os.path.basename(s))[0] + '.jpg'
                       and os.path.basename(os.path.dirname(d)) == 'dst' for s, d in listed)
        else:
            assert listed == []
    elif case == 'resume':
        # With no state --resume says so and converts nothing; the command
        # without it starts afresh; then there is nothing left to resume.
        assert (rc, out) == (1, ''), err
        assert re.match(r'^pallorix: no state of this job to resume in \S+; the same command '
                        r'without --resume converts everything\n$', err), err
        assert not tmpdir.join('dst').exists()
        assert pallorix(tmpdir, MODES[mode] + [source, 'dst'])[0] == 0
        assert len(os.listdir(str(tmpdir.join('dst')))) == 20
        rc, out, err = pallorix(tmpdir, flags + MODES[mode] + [source, 'dst'])
        if mode == 'plain':
            # The single import keeps no state.
            assert (rc, out) == (1, '') and 'no state of this job' in err, err
        else:
            assert (rc, out) == (0, ''), err
            assert re.match(r'^pallorix: nothing to resume: this job converted everything '
                            r'\(state in \S+\)\n$', err), err
    else:
        assert rc == 0, err
        assert out == ''
        assert len(os.listdir(str(tmpdir.join('dst')))) == 20
    if case != 'quiet' and case != 'resume':
        assert not tmpdir.join('dst').exists()


def test_an_interrupted_run_still_ends_with_its_summary(tmpdir):
    fill(str(tmpdir.join('src')), 400)
    proc = subprocess.Popen([sys.executable, COMMAND, '-j', '1', 'src', 'dst'],
                            cwd=str(tmpdir), env=command_env(tmpdir, {
                                'PALLORIX_UNIT_SECONDS': '0.01'}),
                            stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate()
    assert proc.returncode == 128 + signal.SIGTERM, err
    converted, failed, not_started = summary(err)
    assert failed == 0 and converted + not_started <= 400 and not_started > 0, err
    assert err.splitlines()[-1].startswith('pallorix: '), err


def test_unit_failures_are_counted_apart_from_files(tmpdir):
    src = str(tmpdir.join('src'))
    fill(src, 3)
    fill(os.path.join(src, 'a'), 3)
    fill(os.path.join(src, 'b'), 3)
    tmpdir.join('target').write('')
    rc, out, err = pallorix(tmpdir, ['-k', '-r', '-q', 'src', 'target'])
    assert rc == 1
    lines = err.splitlines()
    failed = lines[lines.index('pallorix: failed files:') + 1:lines.index('pallorix: failed units:')]
    # Only files are failed files: the top folder's, each once.
    assert sorted(os.path.basename(p) for p in failed) == sorted(regular_files(src))
    units = lines[lines.index('pallorix: failed units:') + 1:]
    folders = [line.split(': ', 1)[0] for line in units if not line.startswith('pallorix: ')]
    assert sorted(os.path.basename(f) for f in folders) == ['a', 'b']
    assert summary(err)[:2] == (0, 3)
    assert re.search(r'; \d+ units? failed', [l for l in lines if SUMMARY.match(l)][0]), err
