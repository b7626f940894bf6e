"""Consecutive whole folders of a unit converted by one job over their
joined listing: which folders may share a job, and that a unit tells and
writes, folder by folder, what each folder's single job tells and writes."""
import base64
import os
import shutil
import subprocess
import sys

import pytest

import images
from test_command import NOT_AN_IMAGE, fill, folded, picture, single_job, tree
from pallorix_command import plan, records, unit, unitenv


def whole(src, dst):
    """A whole folder's item, its names its regular files as the plan has
    them."""
    if not os.path.isdir(src):
        return plan.Item(src, dst, '', None)
    return plan.Item(src, dst, '', [n for n in sorted(os.listdir(src))
                                    if os.path.isfile(os.path.join(src, n))])


def folders(top, rels):
    """Makes each folder of `rels` below top with two pictures; returns
    the whole items of them, targets made as the command makes them."""
    items = []
    for rel in rels:
        src = os.path.join(top, 'src', rel) if rel else os.path.join(top, 'src')
        fill(src, 2, seed=len(items) * 10)
        dst = os.path.join(top, 'dst', rel) if rel else os.path.join(top, 'dst')
        if not os.path.isdir(dst):
            os.makedirs(dst)
        items.append(whole(src, dst))
    return items


def shard(item):
    return plan.Item(item.src, item.dst, '1/2', item.names)


def gone(item):
    shutil.rmtree(item.src)
    return item


def target_is_a_file(item):
    os.rmdir(item.dst)
    open(item.dst, 'w').close()
    return item


def elsewhere(item):
    """A target that is not the source's mirror."""
    os.makedirs(item.dst + '-x')
    return plan.Item(item.src, item.dst + '-x', '', item.names)


def unlisted(item):
    return plan.Item(item.src, item.dst, '', None)


def groups(items):
    """The runs of items that share a job, as lists of their indexes."""
    found, index = [], 0
    while index < len(items):
        joined = unit.Joined.gather(items, index)
        count = len(joined.items) if joined is not None else 1
        found.append(range(index, index + count))
        index += count
    return found


@pytest.mark.parametrize('rels, change, expected', [
    # siblings, and a folder with the folders below it
    (['a', 'b', 'c'], {}, [[0, 1, 2]]),
    (['', 'a', 'a/deep', 'b'], {}, [[0, 1, 2, 3]]),
    # a shard, a folder the plan could not list, a folder gone since, a
    # target that is no folder: each runs alone, the rest still share
    (['a', 'b', 'c', 'd'], {1: shard}, [[0], [1], [2, 3]]),
    (['a', 'b', 'c'], {1: unlisted}, [[0], [1], [2]]),
    (['a', 'b', 'c', 'd', 'e'], {2: gone}, [[0, 1], [2], [3, 4]]),
    (['a', 'b', 'c'], {0: target_is_a_file}, [[0], [1, 2]]),
    (['a', 'b', 'c', 'd'], {1: elsewhere}, [[0], [1], [2, 3]]),
    # a lone folder is left to its own job
    (['a'], {}, [[0]]),
])
def test_which_folders_share_a_job(tmpdir, rels, change, expected):
    items = folders(str(tmpdir), rels)
    for index, how in change.items():
        items[index] = how(items[index])
    assert groups(items) == expected


def test_a_folder_that_receives_an_earlier_folders_outputs_is_listed_by_its_own_job(tmpdir):
    # SOURCE_DIR t/a inside TARGET_DIR t: the outputs of a/a/b go to t/a/b,
    # the source folder a/b, which its own job lists after they were written.
    top = str(tmpdir.join('t'))
    src = os.path.join(top, 'a')
    rels = ['', 'a', 'a/b', 'b']
    for rel in rels:
        fill(os.path.join(src, rel), 2)
    os.makedirs(os.path.join(top, 'b'))
    items = [whole(os.path.join(src, rel).rstrip('/'), os.path.join(top, rel).rstrip('/'))
             for rel in rels]
    assert items[2].dst == items[3].src
    assert groups(items) == [[0, 1, 2], [3]]


@pytest.mark.parametrize('paths', [('src', 'dst'), ('src/', 'dst/'), ('./src//', 'dst')])
def test_the_joined_job_reads_and_writes_each_folders_own_paths(tmpdir, monkeypatch, paths):
    monkeypatch.chdir(str(tmpdir))
    src, dst = paths
    for rel in ('a', 'a/b.c', 'd'):
        fill(os.path.join(src, rel), 1)
    items = []
    for folder in plan.walk(src, dst, True):
        os.makedirs(folder.dst)
        items.append(whole(folder.src, folder.dst))
    joined = unit.Joined.gather(items, 0)
    assert len(joined.items) == len(items)
    for item, rel, names in zip(items, joined.rels, joined.listings):
        for name in names:
            joined_name = os.path.join(rel, name) if rel else name
            assert joined_name in joined.names
            assert os.path.join(joined.src, joined_name) == os.path.join(item.src, name)
            stem = os.path.splitext(joined_name)[0]
            assert os.path.join(joined.dst, stem + '.jpg') == \
                os.path.join(item.dst, os.path.splitext(name)[0] + '.jpg')


# ---- the unit against the single jobs ----

ODD_NAMES = ['a.tar.gz', 'README', '.hidden', 'x.png', 'x.jpg']


def odd_folder(folder):
    """Names whose stems and extensions a joined name could get wrong,
    a clash, and a subfolder entry that is no file."""
    fill(folder, 3)
    for k, name in enumerate(ODD_NAMES):
        images.write(os.path.join(folder, name), picture(50 + k))


def run_unit(items, cwd):
    """The records of one unit of these items, run as parallel's job runs
    it, without the start record."""
    ref = '1:=' + base64.b64encode(plan.encoded(plan.Unit(1, items)))
    env = dict(unitenv.unit_environment(), **{records.TOKEN_ENV: '0123456789abcdef'})
    proc = subprocess.Popen([sys.executable, '-m', 'pallorix_command.unit', ref], cwd=cwd,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 0 and err == '', err
    told = [records.whole_record(line)[2:] for line in out.splitlines(True)]
    return folded((kind, fields) for kind, fields in told if kind != 'S')


def expected_records(items, refs, cwd):
    """What the unit must tell: each folder's single job, one after another,
    up to the first that fails."""
    expected = []
    for index, (item, ref) in enumerate(zip(items, refs)):
        expected.append(('I', (str(index),)))
        rc, out, err = single_job(item.src, ref, cwd=cwd)
        lines = out.splitlines()
        if lines:
            expected.append(('L', (''.join(line + '\n' for line in lines),)))
        if rc != 0:
            last = lines[-1].split(' ', 1)[1] if lines else ''
            kind = 'job' if os.path.isdir(item.src) else 'listing'
            told = [line for line in err.splitlines() if '"<string>"' not in line]
            expected += [('E', (line,)) for line in told]
            expected.append(('X', (str(index), kind, last, told[-1])))
            return expected
        # The item's proof holds the size of its outputs: those of its
        # single job.
        size = sum(os.path.getsize(os.path.join(ref, n)) for n in os.listdir(ref)
                   if os.path.isfile(os.path.join(ref, n)))
        expected.append(('C', (str(index), str(len(lines)), '0', str(size))))
    total = sum(item.files for item in items)
    return expected + [('D', (str(total),))]


def bad_file(items):
    images.write(os.path.join(items[2].src, 'bad.png'), NOT_AN_IMAGE)


def gone_folder(items):
    shutil.rmtree(items[3].src)


@pytest.mark.parametrize('fault', [None, bad_file, gone_folder])
def test_a_unit_tells_and_writes_what_each_folders_single_job_does(tmpdir, monkeypatch, fault):
    cwd = str(tmpdir)
    monkeypatch.chdir(cwd)
    src = 'src/'
    # Empty folders between others and last: their items start and end
    # with no line of their own.
    rels = ['', 'one', 'empty', 'one/two.d', 'three', 'three/odd', 'three/empty']
    for rel in rels:
        if 'empty' in rel:
            os.makedirs(os.path.join(src, rel))
        elif 'odd' in rel or not rel:
            odd_folder(os.path.join(src, rel))
        else:
            fill(os.path.join(src, rel), 4, seed=len(rel))
    items = [whole(os.path.join(src, rel), os.path.join('dst', rel).rstrip('/')) for rel in rels]
    refs = [os.path.join('ref', rel) for rel in rels]
    for item, ref in zip(items, refs):
        os.makedirs(item.dst)
        os.makedirs(ref)
    assert groups(items) == [range(len(rels))]
    if fault is not None:
        fault(items)
    expected = expected_records(items, refs, cwd)
    assert run_unit(items, cwd) == expected
    assert tree('dst') == tree('ref')


@pytest.mark.parametrize('base, path, rel', [
    ('x', 'x', ''), ('x', 'x/a', 'a'), ('x/', 'x/a', 'a'), ('/', '/a', 'a'), ('x', 'x/a/b', 'a/b'),
    ('x', 'xy', None), ('x', 'x//a', None), ('x', 'y/a', None), ('x', 'x/', None),
])
def test_the_path_below_a_folder(base, path, rel):
    assert unit.below(base, path) == rel


@pytest.mark.parametrize('path, parts', [
    ('x/a', ('x', 'a')), ('/a', ('/', 'a')), ('x/y/a', ('x/y', 'a')),
    ('a', None), ('x/', None), ('p//a', None),
])
def test_the_folder_above_a_path(path, parts):
    assert unit.above(path) == parts


# A whole folder's job lists its folder anew: the names of its plan that
# it did not find are counted gone, alone or joined, and a new name is
# converted and told, outside the plan's size.
@pytest.mark.parametrize('rels', [[''], ['a', 'b']])
def test_a_whole_folder_counts_its_plans_names_that_are_gone(tmpdir, monkeypatch, rels):
    monkeypatch.chdir(str(tmpdir))
    items = []
    for rel in rels:
        src, dst = os.path.join('src', rel), os.path.join('dst', rel)
        fill(src, 5, seed=len(items))
        os.makedirs(dst)
        items.append(whole(src.rstrip('/'), dst.rstrip('/')))
    last = items[-1]
    for name in last.names[:2]:
        os.unlink(os.path.join(last.src, name))
    images.write(os.path.join(last.src, 'new.png'), picture(77))
    told = [fields for kind, fields in run_unit(items, str(tmpdir)) if kind == 'C']
    assert [(lines, gone) for _, lines, gone, _ in told] == [('5', '0')] * (len(rels) - 1) + \
        [('4', '2')]
    size = sum(os.path.getsize(os.path.join(last.dst, jpg)) for jpg in
               ['p002.jpg', 'p003.jpg', 'p004.jpg'])
    assert told[-1][3] == str(size)
    assert os.path.isfile(os.path.join(last.dst, 'new.jpg'))
