"""The proofs held against the target: a run says it converted everything
only when every output of its plan is there and the counts of its units
cover their plan; --resume runs again a finished unit whose outputs were
deleted or changed since; names gone from the source end a run with their
own status."""
import os
import re
import shutil

import pytest

import images
from pallorix_command import audit, plan, state
from test_command import (NOT_AN_IMAGE, fill, jpg, outputs, pallorix, picture, regular_files,
                          single_job, single_jobs, state_folders, summary, tree)
from test_faults import Started, hooked, release, wait_for

GONE = re.compile(r'; (\d+) named in the plan were gone when their unit ran$', re.M)


def gone_of(err):
    found = GONE.findall(err)
    return int(found[0]) if found else 0


# ---- the audit of a stored plan, piece by piece ----

def stored(tmpdir, units, proofs):
    """A state folder holding `units` (lists of (folder, part, names)) and
    `proofs` ({unit: (converted, gone)}), its sources and targets below
    tmpdir."""
    job = state.State(str(tmpdir.join('state')))
    job.start('about\n')
    for number, items in enumerate(units, 1):
        made = [plan.Item(str(tmpdir.join('src', f)), str(tmpdir.join('dst', f)), part,
                          names) for f, part, names in items]
        job.add_unit(plan.encoded(plan.Unit(number, made)))
    job.end_plan(len(units))
    for number, (converted, gone) in sorted(proofs.items()):
        job.add_done(number, converted, gone, 0)
    job.close()
    return job


def put(tmpdir, where, names):
    folder = tmpdir.join(where)
    folder.ensure(dir=True)
    for name in names:
        folder.join(name).write('x' * 10)


SHARDS = [[('a', '1/2', ['p1.png', 'p2.png', 'p3.png'])],
          [('a', '2/2', ['p4.png', 'p5.png'])]]
WHOLE = [[('a', '', ['p1.png', 'p2.png']), ('b', '', ['q1.png', 'clash.png', 'clash.bmp'])]]


@pytest.mark.parametrize('units, sources, targets, proofs, missing, counts, gone', [
    # Everything there.
    (SHARDS, {'a': 'p1 p2 p3 p4 p5'}, {'a': 'p1 p2 p3 p4 p5'}, {1: (3, 0), 2: (2, 0)},
     [], 0, 0),
    # An output missing while its source is there: named.
    (SHARDS, {'a': 'p1 p2 p3 p4 p5'}, {'a': 'p1 p2 p4 p5'}, {1: (3, 0), 2: (2, 0)},
     ['a/p3.jpg'], 0, 0),
    # Its source gone too, and counted gone by its unit: not expected.
    (SHARDS, {'a': 'p1 p2 p4 p5'}, {'a': 'p1 p2 p4 p5'}, {1: (2, 1), 2: (2, 0)}, [], 0, 1),
    # Gone for the command, but its unit said it converted it.
    (SHARDS, {'a': 'p1 p2 p4 p5'}, {'a': 'p1 p2 p4 p5'}, {1: (3, 0), 2: (2, 0)},
     ['a/p3.jpg'], 0, 0),
    # A unit that told fewer files than its plan, or more (a shard's job
    # converts its plan's names alone).
    (SHARDS, {'a': 'p1 p2 p3 p4 p5'}, {'a': 'p1 p2 p3 p4 p5'}, {1: (1, 0), 2: (2, 0)},
     [], 1, 0),
    (SHARDS, {'a': 'p1 p2 p3 p4 p5'}, {'a': 'p1 p2 p3 p4 p5'}, {1: (3, 0), 2: (3, 0)},
     [], 1, 0),
    # A whole folder's job converts what it lists, new names too; two
    # names of one stem make one output.
    (WHOLE, {'a': 'p1 p2 p9', 'b': 'q1 clash'}, {'a': 'p1 p2 p9', 'b': 'q1 clash'},
     {1: (6, 0)}, [], 0, 0),
    (WHOLE, {'a': 'p1 p2', 'b': 'q1 clash'}, {'a': 'p1 p2', 'b': 'q1'}, {1: (5, 0)},
     ['b/clash.jpg'], 0, 0),
    # A target folder gone: every output named, and a unit without proof.
    (SHARDS, {'a': 'p1 p2 p3 p4 p5'}, {}, {1: (3, 0)}, ['a/p1.jpg', 'a/p2.jpg', 'a/p3.jpg'],
     0, 0),
])
def test_the_audit_holds_proofs_against_the_target(tmpdir, units, sources, targets, proofs,
                                                    missing, counts, gone):
    for folder, names in sources.items():
        put(tmpdir, os.path.join('src', folder), [n + '.png' for n in names.split()])
    for folder, names in targets.items():
        put(tmpdir, os.path.join('dst', folder), [n + '.jpg' for n in names.split()])
    job = stored(tmpdir, units, proofs)
    found = audit.audit(job)
    dst = str(tmpdir.join('dst')) + '/'
    assert (found.missing, [p.replace(dst, '') for p in found.examples]) == \
        (len(missing), missing)
    assert len(found.counts) == counts
    assert found.unproven == [n for n in range(1, len(units) + 1) if n not in proofs]
    assert found.gone == gone
    assert found.failed == bool(missing or counts or found.unproven)
    problems = found.problems()
    assert len(problems) == bool(missing) + bool(counts) + bool(found.unproven)
    if missing:
        assert problems[-1].startswith('%d outputs of the plan are missing' % len(missing))
        assert "'%s%s'" % (dst, missing[0]) in problems[-1]


def test_the_resume_check_of_a_proven_unit(tmpdir):
    put(tmpdir, 'dst', ['p1.jpg', 'p2.jpg', 'clash.jpg'])
    unit = plan.Unit(1, [plan.Item('/src', str(tmpdir.join('dst')), '',
                                   ['p1.png', 'p2.png', 'clash.png', 'clash.bmp', 'p3.png'])])
    # (files, gone, size): the outputs' total as proven, or no total
    # (a proof of an earlier version): then only their number counts.
    assert audit.holds(unit, (4, 1, 30))
    assert audit.holds(unit, (4, 1, None))
    assert not audit.holds(unit, (4, 1, 31))
    assert not audit.holds(unit, (5, 0, 30))      # p3's output was proven, and is gone
    assert not audit.holds(unit, (5, 0, None))
    tmpdir.join('dst', 'p2.jpg').write('x' * 4)   # truncated
    assert not audit.holds(unit, (4, 1, 30))
    tmpdir.join('dst', 'p2.jpg').remove()
    assert not audit.holds(unit, (4, 1, 30))
    assert audit.holds(unit, (3, 2, 20))


# ---- whole runs ----

def test_a_unit_that_proves_without_converting_fails_the_run(tmpdir):
    """A machine that prints one progress line and its unit's proof, and
    converts nothing."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 20)
    assert single_job(src, ref)[0] == 0
    folder, env = hooked(tmpdir, 'liar')
    rc, out, err = pallorix(tmpdir, ['-j', '2', src, dst], env=env)
    assert rc == 1, err
    assert outputs(dst) == set()
    lines = err.splitlines()
    assert re.match(r"^pallorix: 20 outputs of the plan are missing from the target "
                    r"\('%s/p0\d\d\.jpg', '%s/p0\d\d\.jpg', '%s/p0\d\d\.jpg', \.\.\.\)$"
                    % ((re.escape(dst),) * 3), lines[-2]), err
    assert re.match(r'^pallorix: the counts of 2 units do not add up to their plan \(unit \d: '
                    r'10 files planned, 1 converted, 0 gone\)$', lines[-3]), err
    assert lines[-1].startswith('pallorix: the same command with --resume runs their units '
                                'again')
    assert summary(err) == (2, 0, 0)
    # The liar lies once: the resume finds the proofs untrue and runs both.
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '2', src, dst], env=env)
    assert rc == 0, err
    assert err.splitlines()[0] == ('pallorix: 2 finished units run again: their outputs in '
                                   'the target are gone or not the size they were')
    assert summary(err) == (20, 0, 0)
    assert tree(dst) == tree(ref)


def sixty_folders(src):
    for k in range(60):
        fill(os.path.join(src, 'f%02d' % k), 5, seed=10 * k)


@pytest.mark.parametrize('change', ['rename', 'delete'])
def test_a_whole_folder_changed_after_its_listing_counts_what_is_gone(tmpdir, change):
    """-r on 60 folders; one folder renamed, or 5 of its files deleted,
    after its unit listed it."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    sixty_folders(src)
    at = os.path.join(src, 'f31')
    for name in regular_files(at)[2:]:
        images.write(os.path.join(at, 'x' + name), picture(99))
    names = sorted(regular_files(at))
    folder, env = hooked(tmpdir, 'listed', {'UNIT_HOOK_AT': at})
    run = Started(tmpdir, ['-r', '-j', '3', src, dst], env)
    wait_for(lambda: [n for n in os.listdir(folder) if n.startswith('listed-')])
    if change == 'rename':
        os.rename(at, at + '.moved')
        gone = names
    else:
        gone = names[:5]
        for name in gone:
            os.unlink(os.path.join(at, name))
    release(folder)
    rc, out, err = run.wait()
    assert rc == 24, err
    assert gone_of(err) == len(gone)
    converted = summary(err)[0]
    assert converted + len(gone) == 300 + 3
    assert len(out.splitlines()) == converted
    single_jobs(src, ref)
    expected = tree(ref)
    if change == 'rename':
        expected = dict((k, v) for k, v in expected.items() if not k.startswith('f31.moved'))
        expected['f31'] = 'dir'
    assert tree(dst) == expected
    assert state_folders(tmpdir) == []


def failed_once(tmpdir):
    """A run of 90 files on 3 processes whose one bad file fails its unit
    under -k, the bad file then mended: (src, dst, ref, {unit: its names}
    of the proven units, the files left of the failed one, all its files).
    Under -k the rest of its unit ran: only the bad file is left."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 90)
    bad = os.path.join(src, sorted(regular_files(src))[45])
    with open(bad, 'rb') as f:
        good = f.read()
    images.write(bad, NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, ['-k', '-j', '3', src, dst])
    assert rc == 1, err
    images.write(bad, good)
    assert single_job(src, ref)[0] == 0
    top = str(tmpdir.join('cache', 'pallorix'))
    job = state.State(os.path.join(top, [n for n in os.listdir(top) if n != 'locks'][0]))
    proven = job.proven()
    units = [plan.decoded(job.read_unit(*at)) for at in job.stored_units()[0]]
    # Under -k every unit but the bad file's proved its end.
    assert len(units) >= 3 and len(proven) == len(units) - 1
    assert [failed for _, _, _, _, failed in job.pieces().values()] == [
        [(0, os.path.basename(bad))]]
    return (src, dst, ref, dict((u.number, u.items[0].names) for u in units if u.number in proven),
            1, sum(u.files for u in units if u.number not in proven))


def truncated(dst, names, size):
    for name in names:
        with open(os.path.join(dst, jpg(name)), 'r+b') as f:
            f.truncate(size)


# What is done to the outputs of the proven units, how many of them run
# again, and whether the failed unit runs whole (what its rest converted
# is gone too) or only its failed file.
@pytest.mark.parametrize('change, again, whole', [
    (None, 0, False),
    (lambda dst, units: shutil.rmtree(dst), 2, True),
    (lambda dst, units: truncated(dst, units[min(units)], 100), 1, False),
    (lambda dst, units: truncated(dst, units[min(units)][-1:], 0), 1, False),
    (lambda dst, units: os.unlink(os.path.join(dst, jpg(units[max(units)][0]))), 1, False),
])
def test_resume_runs_again_a_finished_unit_whose_outputs_changed(tmpdir, change, again, whole):
    """--resume after TARGET_DIR was deleted, or after a proven unit's
    outputs were truncated or one deleted; untouched, only the file that
    failed runs."""
    src, dst, ref, proven, left, failed_unit = failed_once(tmpdir)
    if whole:
        left = failed_unit
    if change:
        change(dst, proven)
    rc, out, err = pallorix(tmpdir, ['--resume', '-j', '3', src, dst])
    assert rc == 0, err
    assert tree(dst) == tree(ref)
    assert summary(err) == (90, 0, 0)
    rerun = sorted(proven)[:again] if again == 2 or change is None else \
        [min(proven)] if 'min' in change.__code__.co_names else [max(proven)]
    assert len(out.splitlines()) == left + sum(len(proven[n]) for n in rerun)
    if again:
        assert err.splitlines()[0] == (
            'pallorix: %d finished units run again: their outputs in the target are gone or '
            'not the size they were' % (again + whole))
    else:
        assert len(err.splitlines()) == 1, err
