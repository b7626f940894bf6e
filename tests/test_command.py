"""The pallorix command against the single job: one import of the module
per folder is the reference for every way of spreading the work."""
import hashlib
import os
import pty
import re
import signal
import subprocess
import sys
import time

import pytest

import images
from pallorix_command import plan

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    """One single job per real folder; returns the progress lines."""
    lines = []
    for rel in real_folders(src):
        rc, out, err = single_job(os.path.join(src, rel), os.path.normpath(os.path.join(dst, rel)))
        assert rc == 0, err
        lines += out.splitlines()
    return lines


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


def unit_blocks(out):
    """The progress lines cut into units: each unit numbers its lines
    1..m of m (a shard) or as the single job does (a whole folder)."""
    return [block for block in re.split(r'\n(?=1/)', out.strip()) if block]


def progress_names(out):
    return [line.split(' ', 1)[1] for line in out.splitlines()]


def joblog(tmpdir):
    logs = [os.path.join(folder, 'joblog') for folder, _, files in os.walk(str(tmpdir.join('cache')))
            if 'joblog' in files]
    assert len(logs) == 1
    with open(logs[0]) as f:
        return [line.split('\t') for line in f.read().splitlines()[1:]]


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
    ['--resume', 'src', 'dst'],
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
    assert (rc, err) == (0, '')
    assert tree(dst) == tree(ref)
    assert tree(src) == before
    assert sorted(progress_names(out)) == sorted(regular_files(src))
    blocks = unit_blocks(out)
    assert len(blocks) == len(joblog(tmpdir)) >= 4
    for block in blocks:
        lines = block.splitlines()
        assert [l.split(' ')[0] for l in lines] == ['%d/%d' % (k + 1, len(lines))
                                                   for k in range(len(lines))]

    # The same listing gives the same shards.
    state = [os.path.join(f, 'units') for f, _, names in os.walk(str(tmpdir.join('cache')))
             if 'units' in names][0]
    with open(state) as f:
        first = f.read()
    rc, again, err = pallorix(tmpdir, ['-j', '4', src, dst])
    assert rc == 0
    with open(state) as f:
        assert f.read() == first
    assert sorted(unit_blocks(again)) == sorted(blocks)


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

    rc, out, err = pallorix(tmpdir, ['-r', '-j', '3', src, dst])
    assert (rc, err) == (0, '')
    assert tree(dst) == tree(ref)
    assert sorted(progress_names(out)) == sorted(progress_names('\n'.join(expected_lines)))
    # Whole folders print what their single job prints; the big one was sharded.
    def whole(lines):
        return sorted(l for l in lines if not l.split(' ', 1)[1].startswith('a'))
    assert whole(out.splitlines()) == whole(expected_lines)
    assert set(re.findall(r'^\d+/(\d+) a', out, re.M)) == set(['40'])


def test_tree_with_the_target_inside_the_source(tmpdir):
    src = str(tmpdir.join('src'))
    fill(src, 20)
    fill(os.path.join(src, 'sub'), 20)
    for _ in range(2):
        rc, out, err = pallorix(tmpdir, ['-r', '-j', '2', src, os.path.join(src, 'gray')])
        assert (rc, err) == (0, '')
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
    assert (rc, err) == (0, '')
    assert tree(dst) == tree(ref)
    assert sorted(progress_names(out)) == sorted(regular_files(src))
    with open(log) as f:
        used = f.read().split()
    assert sorted(set(used)) == ['hostA', 'hostB']
    assert len(used) >= len(unit_blocks(out)) == 4


HOSTILE = ['$(touch PWNED).png', '`touch PWNED`.png', 'semi;touch PWNED;.png',
           'new\nline.png', "it's.png", 'say "hi".png', ' lead space.png', '-j.png',
           'back\\slash.png', '\xff\xfenot-utf8.png', '*.png', '{}.png', '--.png']


@pytest.mark.parametrize('where', ['local', 'hosts'])
def test_hostile_names(tmpdir, where):
    src = str(tmpdir.join('src $(touch PWNED) `touch PWNED`;\n\'"'))
    for k, name in enumerate(HOSTILE * 3):
        folder = os.path.join(src, *(['sub $(touch PWNED)\nx'] * (k // len(HOSTILE))))
        if not os.path.isdir(folder):
            os.makedirs(folder)
        images.write(os.path.join(folder, name), picture(k))
    dst, ref = str(tmpdir.join('dst $(touch PWNED)')), str(tmpdir.join('ref'))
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
    assert (rc, err) == (0, '')
    assert tree(dst) == tree(ref)
    assert sorted(out.splitlines()) == sorted(expected_lines)
    assert os.listdir(cwd) == []
    for folder, subfolders, files in os.walk(str(tmpdir)):
        assert 'PWNED' not in files


# ---- failures ----

def shard_of(src, name, slots):
    """(unit number, names of that unit) of the unit holding `name`."""
    units = plan.units(plan.folders(src, '/unused', False), slots)
    for seq, unit in enumerate(units, 1):
        if name in unit[0].names:
            return seq, unit[0].names, len(units)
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
    # The module's record whole, with no frame of the unit runner.
    assert err.startswith('Traceback (most recent call last):\n'
                          '  File "pallorix.py", line 27, in init pallorix\n'
                          "AttributeError: 'NoneType' object has no attribute 'shape'\n"
                          'pallorix: the job failed in folder ')
    assert 'pallorix: the job failed in folder %r (shard %d/4' % (src, seq) in err
    assert 'pallorix: 1 of 4 units failed:\n  unit %d (status 1): %r' % (seq, src) in err
    assert 'pallorix_command.unit' not in err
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
    assert (rc, err) == (0, '')
    assert sorted(progress_names(out)) == sorted(shard)
    assert [entry[0] for entry in joblog(tmpdir)[4:]] == [str(seq)]
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))
    assert others == dict((n, os.stat(os.path.join(dst, n)).st_mtime) for n in others)


def three_folders(src, bad):
    """Three folders in two units (the top folder, which is empty, and one;
    two and three) on one process; `bad` names the folders that hold a
    file which is no image."""
    for name in ('one', 'two', 'three'):
        fill(os.path.join(src, name), 40, name)
        if name in bad:
            images.write(os.path.join(src, name, '%s020.png' % name), NOT_AN_IMAGE)
    units = plan.units(plan.folders(src, '/unused', True), 1)
    assert [[os.path.basename(i.src) for i in unit] for unit in units] == \
        [['src', 'one'], ['two', 'three']]


@pytest.mark.parametrize('keep_going, bad, converted, unstarted', [
    (False, ['one'], {'one': 'before the bad file', 'two': 'none', 'three': 'none'}, 1),
    (True, ['one', 'three'],
     {'one': 'before the bad file', 'two': 'all', 'three': 'before the bad file'}, 0),
])
def test_later_units_after_a_failure(tmpdir, keep_going, bad, converted, unstarted):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    three_folders(src, bad)
    args = ['-r', '-j', '1', src, dst]
    rc, out, err = pallorix(tmpdir, (['--keep-going'] if keep_going else []) + args)
    assert rc == 1
    for name, part in converted.items():
        files = regular_files(os.path.join(src, name))
        files = {'all': files, 'none': [],
                 'before the bad file': files[:files.index('%s020.png' % name)]}[part]
        assert outputs(os.path.join(dst, name)) == set(jpg(n) for n in files), name
    assert re.findall(r"^pallorix: the job failed in folder '.*/src/(\w+)'", err, re.M) == bad
    assert err.count('Traceback (most recent call last):') == len(bad)
    assert 'pallorix: %d of 2 units failed:' % len(bad) in err
    listed = re.findall(r"^  unit (\d) \(status 1\): '.*/src', '.*/src/one'$|"
                        r"^  unit (\d) \(status 1\): '.*/src/two', '.*/src/three'$", err, re.M)
    assert len(listed) == len(bad)
    assert ('pallorix: %d of 2 units not started' % unstarted in err) == bool(unstarted)

    # --resume runs what failed and what never started.
    for name in bad:
        images.write(os.path.join(src, name, '%s020.png' % name), picture(77))
    rc, out, err = pallorix(tmpdir, ['--resume'] + args)
    assert (rc, err) == (0, '')
    assert set(re.match('[a-z]+', n).group() for n in progress_names(out)) == \
        set(['one', 'two', 'three'])
    for name in ('one', 'two', 'three'):
        assert len(outputs(os.path.join(dst, name))) == 40


# ---- what a user sees ----

HOLD = """\
import os, time
with open('/proc/self/cmdline') as f:
    if 'pallorix_command.unit' in f.read():
        with open(os.path.join(%r, 'started-%%d' %% os.getpid()), 'w'):
            pass
        time.sleep(60)
"""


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
    hook = tmpdir.mkdir('hook')
    marks = str(tmpdir.mkdir('marks'))
    # Every unit's interpreter holds still at start-up, as a long unit would.
    hook.join('sitecustomize.py').write(HOLD % marks)
    env = command_env(tmpdir, {'PYTHONPATH': str(hook) + os.pathsep + os.environ['PYTHONPATH']})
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


def test_progress_display_only_on_a_terminal(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 60)
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, COMMAND, '-j', '3', src, dst],
                            env=command_env(tmpdir), stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    shown = b''
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
    out = proc.communicate()[0]
    os.close(master)
    assert proc.returncode == 0
    assert sorted(progress_names(out)) == sorted(regular_files(src))
    assert shown.startswith('\r\x1b[Kpallorix: 0/3 units, 0/60 files, time left not known yet')
    assert re.search(r'\r\x1b\[Kpallorix: 3/3 units, 60/60 files, done in [0-9.]+ s\r\n$', shown)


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
    assert 'pallorix: the job failed in folder %r' % src in err
    assert os.path.isfile(dst) == (kind == 'target_is_a_file')


def test_state_folder(tmpdir):
    src, state = str(tmpdir.join('src')), str(tmpdir.join('state'))
    fill(src, 40)
    rc, out, err = pallorix(tmpdir, ['--state', state, '-j', '2', src, 'dst'])
    assert (rc, err) == (0, '')
    assert sorted(os.listdir(state)) == ['job', 'joblog', 'units']
    assert not tmpdir.join('cache').exists()
    assert sorted(os.listdir(str(tmpdir.join('dst')))) == ['p%03d.jpg' % k for k in range(40)]
    # The state of one job is not taken for another's.
    rc, out, err = pallorix(tmpdir, ['--resume', '--state', state, '-j', '2', src, 'other'])
    assert (rc, out) == (1, '')
    assert 'holds the state of another job' in err
    assert not tmpdir.join('other').exists()
