"""-k converts every file that can be converted: the rest of a unit that
failed at a file runs, and --resume then runs only what is left of it."""
import os
import re
import signal
import subprocess
import sys

import pytest

import images
from pallorix_command import state
from test_command import (COMMAND, NOT_AN_IMAGE, command_env, fill, jpg, pallorix, picture,
                          progress_names, regular_files, single_job, summary, tree)
from test_command import joblog_rows
from test_faults import Started, hooked, release, wait_for
from test_hosts import hosts_file


def failed_files(err):
    listed = err.split('pallorix: failed files:\n', 1)[1].splitlines()
    return listed[:[line.startswith('pallorix: ') for line in listed].index(True)]


def one_unit(folder):
    """The stored plan of a run that failed holds one unit."""
    units = state.State(folder).stored_units()
    assert units[1] and len(units[0]) == 1
    return units


# Files of one folder, and the places of those that are no image. All
# run as one unit on one process: the bad files sit inside it.
@pytest.mark.parametrize('files, bad', [
    (302, [40, 150, 290]),
    (40, [0]),
    (40, [39]),
    (40, [10, 11]),
])
def test_a_unit_goes_on_past_its_bad_files(tmpdir, files, bad):
    src, dst, ref, folder, log = [str(tmpdir.join(n)) for n in
                                  ('src', 'dst', 'ref', 'state', 'joblog')]
    fill(src, files)
    names = regular_files(src)
    bad_names = [names[k] for k in bad]
    for name in bad_names:
        images.write(os.path.join(src, name), NOT_AN_IMAGE)
    args = ['-k', '-j', '1', '--state', folder, '--joblog', log, src, dst]
    rc, out, err = pallorix(tmpdir, args)
    assert rc == 1, err
    one_unit(folder)
    good = [n for n in names if n not in bad_names]
    assert sorted(os.listdir(dst)) == sorted(jpg(n) for n in good)
    assert summary(err) == (len(good), len(bad), 0)
    assert failed_files(err) == [os.path.join(src, n) for n in bad_names]
    assert 'Traceback' in err and '--resume runs only the failed files again' in err
    # One joblog line a file, in the order the unit met them.
    rows = joblog_rows(log)
    assert [row[2] for row in rows] == [os.path.join(src, n) for n in names]
    assert [row[1] for row in rows] == ['failed' if n in bad_names else 'converted'
                                        for n in names]
    assert len(set(row[0] for row in rows)) == 1
    # Mended, the bad files are all that a resume converts.
    for k, name in zip(bad, bad_names):
        images.write(os.path.join(src, name), picture(1000 + k))
    rc, out, err = pallorix(tmpdir, ['--resume'] + args)
    assert rc == 0, err
    assert sorted(progress_names(out)) == sorted(bad_names)
    assert summary(err) == (files, 0, 0)
    assert [row[1:3] for row in joblog_rows(log)[len(rows):]] == [
        ['converted', os.path.join(src, n)] for n in bad_names]
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)
    assert os.listdir(folder) == ['finished']


def clashing_folder(folder):
    """A folder whose two files x.png and x.bmp both make x.jpg, and
    others: returns the name of the two that the listing gives first."""
    fill(folder, 12, prefix=os.path.basename(folder))
    images.write(os.path.join(folder, 'x.png'), picture(500))
    images.write(os.path.join(folder, 'x.bmp'),
                 images.encoded('.bmp', images.pattern(8, 8, 3, seed=501)))
    return [n for n in os.listdir(folder) if n.startswith('x.')][0]


def test_whole_folders_go_on_in_their_listing_order(tmpdir):
    """Small folders share a unit, each listed by its job: the rest of one
    that fails is its names after the bad file as the job lists them, then
    the later folders. The bad file is the first of two of one stem: once
    mended and run again, the later one's output must still win, as in the
    single job."""
    src, dst, ref, folder = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref', 'state')]
    for name in ('a', 'c'):
        fill(os.path.join(src, name), 12, prefix=name)
    first = clashing_folder(os.path.join(src, 'b'))
    bad = os.path.join(src, 'b', first)
    with open(bad, 'rb') as f:
        mended = f.read()
    images.write(bad, NOT_AN_IMAGE)
    args = ['-k', '-r', '-j', '1', '--state', folder, src, dst]
    rc, out, err = pallorix(tmpdir, args)
    assert rc == 1, err
    one_unit(folder)
    assert failed_files(err) == [bad]
    assert summary(err) == (37, 1, 0)
    for name in ('a', 'b', 'c'):
        made = set(os.listdir(os.path.join(dst, name)))
        assert made == set(jpg(n) for n in regular_files(os.path.join(src, name))), name
    images.write(bad, mended)
    rc, out, err = pallorix(tmpdir, ['--resume'] + args)
    assert rc == 0, err
    later = [n for n in os.listdir(os.path.join(src, 'b')) if n.startswith('x.') and n != first]
    # The mended file, and the later one of its stem after it.
    assert progress_names(out) == ['b/' + first, 'b/' + later[0]]
    for name in ('a', 'b', 'c'):
        assert single_job(os.path.join(src, name), os.path.join(ref, name))[0] == 0
    assert tree(dst) == tree(ref)


def test_a_resume_runs_what_the_rest_did_not_reach(tmpdir):
    """The run is stopped while the rest of the failed unit is held; the
    resume converts the files the rest had and the bad file, once mended,
    and not one file the first run converted."""
    src, dst, ref, folder, log = [str(tmpdir.join(n)) for n in
                                  ('src', 'dst', 'ref', 'state', 'joblog')]
    fill(src, 120)
    names = regular_files(src)
    bad = names[50]
    images.write(os.path.join(src, bad), NOT_AN_IMAGE)
    hook, env = hooked(tmpdir, 'hold')
    args = ['-k', '-j', '1', '--state', folder, '--joblog', log, src, dst]
    run = Started(tmpdir, args, env)
    wait_for(lambda: len(os.listdir(hook)) == 1)
    release(hook)
    # Past the hook once its first output is there: the rest is held.
    wait_for(lambda: os.path.isdir(dst) and os.listdir(dst))
    os.unlink(os.path.join(hook, 'release'))
    wait_for(lambda: len(os.listdir(hook)) == 2)
    os.kill(run.proc.pid, signal.SIGINT)
    rc, out, err = run.wait()
    assert rc == 130, err
    assert summary(err) == (50, 1, 69)
    # The bad file's own line among them, as the job prints it.
    assert sorted(progress_names(out)) == sorted(names[:51])
    images.write(os.path.join(src, bad), picture(77))
    rc, out, err = pallorix(tmpdir, ['--resume'] + args)
    assert rc == 0, err
    assert sorted(progress_names(out)) == sorted(names[50:])
    assert summary(err) == (120, 0, 0)
    assert sorted(row[2] for row in joblog_rows(log) if row[1] == 'converted') == \
        sorted(os.path.join(src, n) for n in names)
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)


def test_without_k_a_bad_file_still_ends_its_unit(tmpdir):
    src, dst, folder = [str(tmpdir.join(n)) for n in ('src', 'dst', 'state')]
    fill(src, 60)
    names = regular_files(src)
    images.write(os.path.join(src, names[20]), NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, ['-j', '1', '--state', folder, src, dst])
    assert rc == 1
    assert summary(err) == (20, 1, 39)
    with open(os.path.join(folder, 'done')) as f:
        assert not re.search('^part ', f.read(), re.M)


def test_a_target_that_takes_no_output_is_not_tried_file_by_file(tmpdir):
    """A fault of the target folder (here a file in its place) would meet
    every later file of it: the unit ends at the first, as without the
    rest, instead of failing its files one piece at a time."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 30)
    fill(os.path.join(src, 'sub'), 30)
    tmpdir.mkdir('dst').join('sub').write('not a folder\n')
    rc, out, err = pallorix(tmpdir, ['-k', '-r', '-j', '1', src, dst])
    assert rc == 1, err
    assert len(re.findall('^pallorix: failed: ', err, re.M)) == 1, err
    assert summary(err) == (30, 1, 29)


def test_over_ssh_the_rest_of_a_unit_runs_on_a_machine(tmpdir, sshd):
    """The rest of a unit reaches the machines as every unit does, its
    part of the plan sent on the connection."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 120)
    names = regular_files(src)
    bad = [names[k] for k in (20, 90)]
    for name in bad:
        images.write(os.path.join(src, name), NOT_AN_IMAGE)
    args = ['-k', '-q', '--hosts', hosts_file(tmpdir, sshd), '--ssh', sshd.ssh, src, dst]
    rc, out, err = pallorix(tmpdir, args)
    assert rc == 1, err
    assert summary(err) == (118, 2, 0)
    assert sorted(failed_files(err)) == sorted(os.path.join(src, n) for n in bad)
    assert sorted(os.listdir(dst)) == sorted(jpg(n) for n in names if n not in bad)
    for k, name in enumerate(bad):
        images.write(os.path.join(src, name), picture(300 + k))
    rc, out, err = pallorix(tmpdir, ['--resume'] + args[:1] + args[2:])
    assert rc == 0, err
    assert sorted(progress_names(out)) == sorted(bad)
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)
    assert sshd.remote_processes() == []


@pytest.mark.needs_root('the target is a small tmpfs in a mount namespace of its own '
                         '(unshare --mount)')
def test_a_full_target_is_not_tried_file_by_file(tmpdir):
    """A target disk that fills fails every later write: each unit ends at
    its first, as without -k's rest."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.mkdir('dst'))
    os.makedirs(src)
    for k in range(60):
        images.write(os.path.join(src, 'p%03d.png' % k),
                     images.encoded('.png', images.pattern(64, 64, 3, seed=k)))
    proc = subprocess.Popen(
        ['unshare', '--mount', '--', 'sh', '-c', 'mount -t tmpfs -o size=40k tmpfs "$0" && '
         'exec "$@"', dst, sys.executable, COMMAND, '-k', '-q', '-j', '2', src,
         os.path.join(dst, 'out')],
        cwd=str(tmpdir), env=command_env(tmpdir), stdin=open(os.devnull),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = proc.communicate()[1]
    assert proc.returncode == 1, err
    converted, failed, not_started = summary(err)
    assert 'No space left on device' in err and converted > 0
    assert failed == len(re.findall('^pallorix: failed: ', err, re.M)) <= 2, err
    assert converted + failed + not_started == 60


@pytest.mark.parametrize('lines, pieces, proven', [
    # The last line of a unit decides: what its pieces settled, a proof,
    # or a proof taken back.
    ([state.part_line(1, 5, 1, 900, (0, 'a b\nc\xff'), [(0, 'a b\nc\xff')])],
     {1: (5, 1, 900, (0, 'a b\nc\xff'), [(0, 'a b\nc\xff')])}, {}),
    ([state.part_line(2, 5, 0, None, 'end', [(0, 'x.png'), (3, '')])],
     {2: (5, 0, None, 'end', [(0, 'x.png'), (3, '')])}, {}),
    ([state.part_line(1, 5, 0, 9, 'end', [(0, 'x')]), state.done_line(1, 6, 0, 12)],
     {}, {1: (6, 0, 12)}),
    ([state.part_line(1, 5, 0, 9, 'end', [(0, 'x')]), state.redo_line(1)], {}, {}),
    # A damaged line is no one's: the line before it holds.
    ([state.part_line(1, 2, 0, 9, (0, 'x'), [(0, 'x')]),
      state.part_line(1, 5, 0, 9, 'end', [(0, 'x')]).replace('part 1 5', 'part 1 6')],
     {1: (2, 0, 9, (0, 'x'), [(0, 'x')])}, {}),
])
def test_what_pieces_settled_is_read_back(tmpdir, lines, pieces, proven):
    folder = tmpdir.mkdir('state')
    folder.join('done').write(''.join(lines))
    job = state.State(str(folder))
    assert job.pieces() == pieces
    assert job.proven() == proven
