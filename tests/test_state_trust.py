"""The job state belongs to the user: who may read it, who may change the
folders it lives in, who may hold the one-run-per-target lock; and a
--resume that finds its job by the real paths, or says there is none."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from pallorix_command import plan
from test_command import (COMMAND, NOT_AN_IMAGE, command_env, fill, images, jpg, outputs,
                          pallorix, regular_files, single_job, succeeded, tree)
from test_faults import Started, held, hooked, release, wait_for

NEEDS_USER = 'it makes another user (useradd) to own or lock what the test needs'


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def failed_run(tmpdir, args, count=60, umask=None):
    """A run of `count` pictures that fails on one, keeping its state."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    if not os.path.isdir(src):
        fill(src, count)
        images.write(os.path.join(src, regular_files(src)[count // 2]), NOT_AN_IMAGE)
    proc = subprocess.Popen([sys.executable, COMMAND] + args + ['-j', '3', src, dst],
                            cwd=str(tmpdir), env=command_env(tmpdir), stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    out, err = proc.communicate()
    assert proc.returncode == 1, err
    return src, dst, err


def state_folder_of(err):
    return re.search(r'\(state in (\S+)\)$', err, re.M).group(1)


# ---- what the command makes is private ----

@pytest.mark.parametrize('umask', [0o000, 0o022, 0o002])
def test_the_state_is_made_private_whatever_the_umask(tmpdir, umask):
    src, dst, err = failed_run(tmpdir, [], umask=umask)
    folder = state_folder_of(err)
    cache = str(tmpdir.join('cache'))
    made = [cache, os.path.join(cache, 'pallorix'), folder,
            os.path.join(cache, 'pallorix', 'locks')]
    assert [(f, oct(mode(f))) for f in made] == [(f, oct(0o700)) for f in made]
    files = [os.path.join(folder, n) for n in os.listdir(folder)]
    files += [os.path.join(made[3], n) for n in os.listdir(made[3])]
    assert set(['done', 'job', 'plan']) <= set(os.listdir(folder))
    assert [(f, oct(mode(f))) for f in files] == [(f, oct(0o600)) for f in files]
    # A finished job keeps only its record, private too.
    images.write(os.path.join(src, regular_files(src)[30]),
                 images.encoded('.png', images.pattern(8, 8, 3)))
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', src, dst])
    succeeded(rc, err, 60)
    assert os.listdir(folder) == ['finished']
    assert mode(os.path.join(folder, 'finished')) == 0o600


def test_state_files_are_never_written_through_a_symlink(tmpdir):
    # A folder of the user's own where links were planted (while it was
    # loose, or by a mistake): neither the scratch name nor the appended
    # files follow them.
    victim = tmpdir.join('victim.txt')
    victim.write('private\n')
    folder = tmpdir.mkdir('state')
    folder.chmod(0o700)
    for name in ('job.new', 'done', 'plan'):
        os.symlink(str(victim), str(folder.join(name)))
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    rc, out, err = pallorix(tmpdir, ['--state', str(folder), '-j', '2', src, dst])
    assert (rc, out) == (1, '')
    assert err == 'pallorix: cannot keep the job state in %s: Too many levels of symbolic ' \
        'links\n' % folder
    assert victim.read() == 'private\n'
    assert not os.path.exists(dst) or outputs(dst) == set()


# ---- folders that another user could change are refused ----

@pytest.fixture
def other_user():
    """A user of the test's own, removed after: (name, uid)."""
    name = 'pxtrust%d' % os.getpid()
    subprocess.check_call(['useradd', '--no-create-home', '--home-dir', '/nonexistent',
                           '--shell', '/bin/sh', name])
    try:
        yield name, int(subprocess.check_output(['id', '-u', name]))
    finally:
        subprocess.check_call(['userdel', name])


@pytest.fixture
def shared():
    """A folder every user can reach (the test's own tmpdir is root's
    alone), removed after."""
    top = tempfile.mkdtemp(prefix='pallorix-trust-')
    os.chmod(top, 0o755)
    try:
        yield top
    finally:
        shutil.rmtree(top)


def as_user(name, command):
    return ['setpriv', '--reuid=' + name, '--regid=' + name, '--clear-groups'] + command


# (where the state goes: --state or XDG_CACHE_HOME; the folder TOP as the
# test leaves it; the path given, below TOP; whether the other user made
# the state's own folder first and planted links in it; what is refused,
# or None)
LOOSE = [
    ('--state', 'theirs', '', True, 'it belongs to {user}'),
    ('--state', 'mine 0777', '', True, 'it can be written by others (mode 0777)'),
    ('--state', 'mine 0775', '', False, 'it can be written by its group (mode 0775)'),
    ('--state', 'theirs', 'mine', False, '{top} belongs to {user}'),
    ('--state', 'sticky', '', False, 'it can be written by others (mode 1777)'),
    ('--state', 'sticky', 'mine', False, None),
    ('--state', 'sticky', 'mine', True, 'it belongs to {user}'),
    ('XDG_CACHE_HOME', 'theirs', '', False, '{top} belongs to {user}'),
    ('XDG_CACHE_HOME', 'mine 0777', '', False, '{top} can be written by others (mode 0777)'),
    ('XDG_CACHE_HOME', 'sticky', '', False, None),
    ('XDG_CACHE_HOME', 'sticky', '', True, '{top}/pallorix belongs to {user}'),
]


@pytest.mark.needs_root(NEEDS_USER)
@pytest.mark.parametrize('how, folder, below, planted, refused', LOOSE)
def test_a_folder_another_user_could_change_is_refused(tmpdir, other_user, shared, how, folder,
                                                       below, planted, refused):
    user, uid = other_user
    top = os.path.join(shared, 'top')
    os.mkdir(top)
    if folder == 'theirs':
        os.chown(top, uid, uid)
        os.chmod(top, 0o777)
    elif folder == 'sticky':
        os.chmod(top, 0o1777)
    else:
        os.chmod(top, int(folder.split()[1], 8))
    given = os.path.join(top, below) if below else top
    own = given if how == '--state' else os.path.join(top, 'pallorix')
    # What the other user leaves there: links to the victim's files.
    victim = tmpdir.join('victim.txt')
    victim.write('private\n')
    if planted:
        if not os.path.exists(own):
            subprocess.check_call(as_user(user, ['mkdir', '-m', '0777', own]))
        for name in ('job.new', 'plan', 'done'):
            subprocess.check_call(as_user(user, ['ln', '-s', str(victim),
                                                 os.path.join(own, name)]))
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    args, env = ['-j', '2', src, dst], {}
    if how == '--state':
        args = ['--state', given] + args
    else:
        env['XDG_CACHE_HOME'] = given
    rc, out, err = pallorix(tmpdir, args, env=env)
    assert victim.read() == 'private\n'
    if refused is None:
        succeeded(rc, err, 20)
        assert os.stat(own).st_uid == os.getuid() and mode(own) == 0o700
        return
    assert (rc, out) == (1, '')
    assert re.match(r'^pallorix: the job state cannot be kept in \S+: %s, so another user could '
                    r'change it; give --state a folder of your own that only you can write\n$'
                    % re.escape(refused.format(user=user, top=top)), err), err
    assert not os.path.exists(dst)


@pytest.mark.needs_root(NEEDS_USER)
def test_the_lock_of_another_user_stops_no_run(tmpdir, other_user, shared):
    # A user who may read TARGET_DIR takes a lock on it, with a command line
    # that would clear the screen if it were shown.
    user, uid = other_user
    src, dst, ref = [os.path.join(shared, n) for n in ('src', 'dst', 'ref')]
    fill(src, 40)
    os.mkdir(dst)
    holder = subprocess.Popen(as_user(user, ['flock', dst, 'sh', '-c', 'sleep 60',
                                             '\x1b[2J\x1b]0;owned\x07']),
                              preexec_fn=os.setsid)
    try:
        wait_for(lambda: any(line.split()[5].endswith(':%d' % os.stat(dst).st_ino)
                             for line in open('/proc/locks') if 'FLOCK' in line))
        started = time.time()
        rc, out, err = pallorix(tmpdir, ['-j', '3', src, dst])
        succeeded(rc, err, 40)
        assert time.time() - started < 30
        assert single_job(src, ref)[0] == 0
        assert tree(dst) == tree(ref)
        # Nor can that user take the lock that a run of this user takes.
        locks = str(tmpdir.join('cache', 'pallorix', 'locks'))
        assert mode(locks) == 0o700 and os.listdir(locks)
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()


def test_a_run_holding_the_lock_is_named_with_its_controls_escaped(tmpdir):
    # Another run of the same user, into a target whose name holds escape
    # sequences: the refusal names it, and no byte of them reaches the
    # terminal as such.
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst\x1b[2J\x1b]0;x\x07'))
    fill(src, 60)
    folder, env = hooked(tmpdir, 'hold')
    first = Started(tmpdir, ['-j', '3', src, dst], env)
    try:
        wait_for(lambda: len(held(folder)) == 3)
        rc, out, err = pallorix(tmpdir, ['-j', '2', src, dst])
        assert (rc, out) == (1, '')
        shown = 'dst\\x1b[2J\\x1b]0;x\\x07'
        assert '\x1b' not in err and '\x07' not in err
        assert re.match(r'^pallorix: another run is writing into \S+%s \(pid %d: .*pallorix -j 3 '
                        r'%s \S+%s\); wait for it to end, or stop it\n$'
                        % (re.escape(shown), first.proc.pid, re.escape(src), re.escape(shown)),
                        err), err
    finally:
        release(folder)
    rc, out, err = first.wait()
    succeeded(rc, err, 60)


# ---- --resume holds the stored job against this one ----

def rewritten_plan(folder, change):
    """The plan of a state folder with every unit's items changed."""
    path = os.path.join(folder, 'plan')
    with open(path, 'rb') as f:
        stored, finished = plan.read_plan(f)
        records = []
        for offset, length in stored:
            f.seek(offset)
            unit = plan.decoded(f.read(length))
            for item in unit.items:
                change(item)
            records.append(plan.plan_record(plan.encoded(unit)))
    with open(path, 'wb') as f:
        f.write(''.join(records) + plan.plan_record(str(len(records)), plan.END))


@pytest.mark.parametrize('field', ['dst', 'src', 'names'])
def test_a_plan_that_names_other_folders_is_refused(tmpdir, field):
    src, dst, err = failed_run(tmpdir, [])
    folder = state_folder_of(err)
    elsewhere = str(tmpdir.join('elsewhere'))
    os.mkdir(elsewhere)
    with open(os.path.join(elsewhere, 'secret.png'), 'wb') as f:
        f.write(images.encoded('.png', images.pattern(8, 8, 3)))

    def change(item):
        if field == 'dst':
            item.dst = elsewhere
        elif field == 'src':
            item.src = elsewhere
        elif item.names:
            item.names[0] = '../elsewhere/secret.png'
    rewritten_plan(folder, change)
    before = tree(str(tmpdir))
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', src, dst])
    assert (rc, out) == (1, '')
    assert re.match(r"^pallorix: the stored plan in %s names '\S+' -> '\S+', which is not this "
                    r"job's: it was not written by this command; remove that folder and run "
                    r"without --resume\n$" % re.escape(folder), err), err
    assert tree(str(tmpdir)) == before


def test_resume_finds_its_job_through_symlinks_and_then_has_nothing_to_do(tmpdir):
    src, dst, err = failed_run(tmpdir, [])
    os.symlink(src, str(tmpdir.join('src-link')))
    os.symlink(dst, str(tmpdir.join('dst-link')))
    images.write(os.path.join(src, regular_files(src)[30]),
                 images.encoded('.png', images.pattern(8, 8, 3)))
    # Given relative and through links, the paths name the same job.
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', 'src-link', './dst-link/'])
    succeeded(rc, err, 60)
    assert 0 < len(out.splitlines()) < 60  # the units that did not finish, not all
    assert outputs(dst) == set(jpg(n) for n in regular_files(src))
    before = tree(dst)
    for args in (['src-link', 'dst-link'], [src, dst]):
        rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3'] + args)
        assert (rc, out) == (0, '')
        assert re.match(r'^pallorix: nothing to resume: this job converted everything '
                        r'\(state in \S+\)\n$', err), err
    assert tree(dst) == before
