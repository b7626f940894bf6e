"""The command's plan and what it keeps and sends, in-process: shards of a
folder, units packed from folders, a unit's bytes, the plan file, the
records a unit writes, and the state folder's proofs and place."""
import base64
import heapq
import os
import random
import StringIO
import zlib

import cv2
import numpy as np
import pytest

from pallorix_command import cli, cost, plan, prepare, records, state

EMPTY = 0
MB = 10 ** 6


def names_of(runs):
    return [names for names, _ in runs]


# ---- shards ----

@pytest.mark.parametrize('names, sizes, count, expected', [
    # Equal work: equal runs, in listing order.
    (list('abcdef'), [EMPTY] * 6, 3, [['a', 'b'], ['c', 'd'], ['e', 'f']]),
    (list('abcdefg'), [EMPTY] * 7, 2, [['a', 'b', 'c'], ['d', 'e', 'f', 'g']]),
    # By work, not by count: one large file weighs as much as the rest.
    (['big', 's1', 's2', 's3', 's4'], [100 * MB, 0, 0, 0, 0], 2,
     [['big'], ['s1', 's2', 's3', 's4']]),
    # More runs asked for than there are names: no empty run.
    (['a', 'b'], [EMPTY] * 2, 5, [['a'], ['b']]),
    (['a'], [EMPTY], 3, [['a']]),
    # Outputs that clash (a.png and a.jpg both make a.jpg) share the first
    # one's run, in listing order, so that the later-listed still wins.
    (['a.png', 'b.png', 'c.png', 'a.jpg'], [EMPTY] * 4, 2,
     [['a.png', 'b.png', 'a.jpg'], ['c.png']]),
    (['p0', 'p1', 'p2', 'p3', 'p4', 'p5', 'p0.gif'], [EMPTY] * 7, 3,
     [['p0', 'p1', 'p0.gif'], ['p2', 'p3', 'p4'], ['p5']]),
    # Only the last extension goes: a.tar.gz clashes with a.tar.png, and a
    # name without one with its own name plus one.
    (['a.tar.gz', 'x', 'y', 'a.tar.png', 'a', 'a.b'], [EMPTY] * 6, 3,
     [['a.tar.gz', 'x', 'a.tar.png'], ['y'], ['a', 'a.b']]),
])
def test_shards(names, sizes, count, expected):
    runs = plan.shards(names, sizes, count)
    assert names_of(runs) == expected
    by_name = dict(zip(names, sizes))
    assert [size for _, size in runs] == [sum(by_name[n] for n in run) for run in expected]


def test_shards_of_many_clashing_names_keep_every_pair_together():
    names = ['f%03d.%s' % (i % 40, ext) for ext in ('png', 'jpg', 'gif') for i in range(40)]
    runs = names_of(plan.shards(names, [1000] * len(names), 7))
    assert sorted(sum(runs, [])) == sorted(names)
    shard_of = {}
    for k, run in enumerate(runs):
        assert run == [n for n in names if n in run]    # listing order
        for name in run:
            shard_of.setdefault(os.path.splitext(name)[0], set()).add(k)
    assert all(len(shards) == 1 for shards in shard_of.values())


@pytest.mark.parametrize('names, moves', [
    # One extension throughout: nothing clashes.
    (['a.png', 'b.png', 'c.png'], {}),
    # Each later name of a stem points at its first.
    (['a.png', 'b.png', 'a.jpg', 'c.png', 'a.gif'], {2: 0, 4: 0}),
    # A name without an extension, then that name with one.
    (['x.png', 'a', 'y.png', 'a.png'], {3: 1}),
    # Only the last extension goes.
    (['a.tar.gz', 'a.tar.png', 'a.png', 'b.png'], {1: 0}),
    # Leading dots are no extension: .png makes .png.jpg, as .png.png does,
    # though every name ends in .png; ..png makes ..png.jpg.
    (['.png', 'b.png', 'c.png', '.png.png', '..png', 'd.png'], {3: 0}),
    # Most names without an extension.
    (['a', 'b', 'c', 'a.png', 'd', 'b.'], {3: 0, 5: 1}),
    # Hostile names are names like any other.
    (['line\nbreak.png', '\xff\xfe.png', '-rf', 'tab\t.png', '-rf.png', 'line\nbreak.gif',
      '\xff\xfe'], {4: 2, 5: 0, 6: 1}),
])
def test_clashes(names, moves):
    assert plan.clashes(names) == moves


def test_clashes_of_random_names_are_those_of_their_stems():
    # Names of few letters, dots and extensions, most of one extension in
    # some folders, none in others: against the plain definition.
    rng = random.Random(5)
    for _ in range(300):
        main = rng.choice(['.png', '.jpg', ''])
        names = set()
        for _ in range(rng.randint(2, 40)):
            head = ''.join(rng.choice('ab.') for _ in range(rng.randint(1, 4)))
            names.add(head + (main if rng.random() < 0.7 else rng.choice(['.png', '.gif', ''])))
        names = sorted(names, key=lambda n: rng.random())
        first, expected = {}, {}
        for k, name in enumerate(names):
            expected_first = first.setdefault(os.path.splitext(name)[0], k)
            if expected_first != k:
                expected[k] = expected_first
        assert plan.clashes(names) == expected, names


# ---- packing units ----

def folder(name, count=0, size=0, names=None):
    if names is None:
        names = ['%s-%04d.png' % (name, i) for i in range(count)]
    return plan.Folder('/src/' + name, '/dst/' + name, names, [size] * len(names))


def unreadable(name):
    return plan.Folder('/src/' + name, '/dst/' + name, None, None)


def shape(units):
    """[[(folder, part, files)] per unit]."""
    return [[(os.path.basename(i.src), i.part, i.files) for i in u.items] for u in units]


@pytest.mark.parametrize('folders, slots, expected', [
    # One folder for four processes: four shards of equal work.
    ([folder('a', 100, 1000)], 4,
     [[('a', '1/4', 25)], [('a', '2/4', 25)], [('a', '3/4', 25)], [('a', '4/4', 25)]]),
    # Small folders share a unit, whole, in walk order; two shares for two.
    ([folder('f%02d' % k, 2) for k in range(20)], 2,
     [[('f%02d' % k, '', 2) for k in range(10)], [('f%02d' % k, '', 2) for k in range(10, 20)]]),
    # Fewer folders than processes: each a unit of its own, none split
    # below one file.
    ([folder('a', 1), folder('b', 1), folder('c', 1)], 8,
     [[('a', '', 1)], [('b', '', 1)], [('c', '', 1)]]),
    # A folder that cannot be listed is one whole item, its job's to fail.
    ([unreadable('gone'), folder('b', 1)], 1, [[('gone', '', 0), ('b', '', 1)]]),
])
def test_units_of_folders(folders, slots, expected):
    units = list(plan.units(folders, slots))
    assert shape(units) == expected
    assert [u.number for u in units] == range(1, len(units) + 1)


@pytest.mark.parametrize('slots, aims, units', [
    # Five aims of work for three processes: six units of 5/6 of an aim,
    # not five, whose last round would leave a process idle.
    (3, 5, 6),
    (3, 6, 6),
    (4, 9.5, 12),
    # Less than an aim a process: one unit each; a little more, as much
    # as ROUNDS_SLACK, still one.
    (4, 2, 4),
    (4, 4.8, 4),
    (4, 5.2, 8),
])
def test_a_known_job_is_cut_into_whole_rounds_of_slots(slots, aims, units):
    big = folder('a', 1200, 100 * 1000)
    cut = list(plan.units([big], slots, unit_seconds=big.cost / aims))
    assert len(cut) == units
    assert set(u.files for u in cut) == set([1200 // units])


def test_units_are_sized_by_work_not_by_count():
    # Ten files of 1 MB and ninety empty ones, for two processes: the first
    # unit takes five large files, the second the other five and the rest.
    names = ['big%d' % i for i in range(10)] + ['small%02d' % i for i in range(90)]
    sizes = [MB] * 10 + [0] * 90
    units = list(plan.units([plan.Folder('/src', '/dst', names, sizes)], 2))
    assert shape(units) == [[('src', '1/2', 5)], [('src', '2/2', 95)]]
    assert [u.size for u in units] == [5 * MB, 5 * MB]


@pytest.mark.parametrize('sizes, typical', [
    ([300] * 50, 300),
    ([100, 200, 300, 400], 250),
    # One huge file among many small ones stands for itself alone.
    ([1000] * 199 + [10 ** 9], 1000),
    # Half large, half small: the mean, not either half (of 200 sizes,
    # the two largest left out).
    ([MB, 10 * 1000] * 100, (98 * MB + 100 * 10 * 1000) // 198),
    ([], 0),
])
def test_the_typical_size_of_a_sample(sizes, typical):
    assert plan.typical(sizes) == typical


def test_a_sample_of_sizes_cuts_by_work():
    # A thousand files, every tenth one's size known: a huge one among
    # them is a shard alone, the others weigh the typical size.
    names = ['f%04d.png' % k for k in range(1000)]
    sizes = [1000] * 100
    sizes[30] = 100 * MB
    folder = plan.Folder('/src', '/dst', names, sizes, 10)
    assert folder.bytes == 100 * MB + 999 * 1000
    runs = plan.shards(names, sizes, 4, 10)
    assert names_of(runs) == [names[:300], [names[300]], names[301:]]
    assert [size for _, size in runs] == [300 * 1000, 100 * MB, 699 * 1000]


def test_a_large_folder_is_sized_by_every_step_th_file(tmpdir, monkeypatch):
    monkeypatch.setattr(plan, 'SAMPLE_FILES', 100)
    src = tmpdir.mkdir('src')
    for k in range(200):
        src.join('p%03d.png' % k).write('x' * 100)
    names = plan.listing(str(src))[0]

    def cut():
        folder = next(plan.walk(str(src), '/dst', False))
        units = list(plan.units([folder], 4))
        assert folder.names == names and all(u.estimated for u in units)
        return folder, [(i.part, i.names) for u in units for i in u.items]

    folder, before = cut()
    assert folder.step == 2 and list(folder.sizes) == [100] * 100
    # The files between those looked at change nothing: the same sizes
    # where it looks give the same plan.
    for k, name in enumerate(names):
        if k % 2:
            src.join(name).write('x' * 5000)
    assert cut()[1] == before
    # A huge one where it looks is cut by its work: a shard alone.
    with open(str(src.join(names[60])), 'r+b') as f:
        f.truncate(10 ** 9)
    folder, after = cut()
    assert folder.sizes[30] == 10 ** 9 and folder.rest == 100
    assert ('2/3', [names[60]]) in after


def test_small_folders_are_sized_by_a_few_of_the_trees_files(tmpdir, monkeypatch):
    """A tree of many small folders costs, after its first SMALL_FIRST
    folders, a header read for one folder in SMALL_EVERY, not one a file,
    nor a stat a subfolder; each of their files weighs the mean of those
    looked at."""
    monkeypatch.setattr(plan, 'SMALL_FIRST', 4)
    monkeypatch.setattr(plan, 'SMALL_EVERY', 8)
    src = tmpdir.mkdir('src')
    for k in range(100):
        folder = src.mkdir('f%03d' % k)
        for j in range(5):
            folder.join('p%d.png' % j).write('x' * (100 if k % 2 == 0 else 300))
    # The target inside the source is still left out, by its inode.
    src.mkdir('out')
    stats, looked = [], []
    real, read = os.stat, cost.picture
    monkeypatch.setattr(plan.os, 'stat', lambda path: stats.append(path) or real(path))
    monkeypatch.setattr(cost, 'picture', lambda path: looked.append(path) or read(path))
    folders = list(plan.walk(str(src), str(src.join('out')), True))
    assert [f.src for f in folders if f.src.endswith('/out')] == []
    assert len(folders) == 101
    assert all(p.endswith('.png') for p in looked)
    # Every file of the first 4 folders in the walk's order (the top one
    # has none), then one of every 8th folder.
    assert len(looked) == 5 * 3 + len([k for k in range(5, 102) if k % 8 == 0])
    # The target and the source, and the target where the walk meets it.
    assert len(stats) == 3
    for folder in folders[4:]:
        assert folder.bytes == 5 * folder.rest and 100 <= folder.rest <= 300
        assert plan.Unit(1, [plan.Item(folder.src, folder.dst, '', folder.names,
                                       folder.bytes, folder.step > 1)]).estimated
    assert [f.bytes for f in folders[1:4]] == [sum(os.path.getsize(os.path.join(f.src, n))
                                                   for n in f.names) for f in folders[1:4]]


def test_a_folder_is_costed_by_its_headers_or_by_its_sizes(tmpdir):
    # Blank pages: few bytes, many pixels. A plan stored before headers
    # were read is cut again by sizes alone, as it was.
    src = tmpdir.mkdir('src')
    page = cv2.imencode('.png', np.full((600, 800, 3), 255, np.uint8))[1].tobytes()
    for k in range(3):
        src.join('page%d.png' % k).write(page, 'wb')
    by_header = next(plan.walk(str(src), '/dst', False))
    by_size = next(plan.walk(str(src), '/dst', False, headers=False))
    assert list(by_header.sizes) == list(by_size.sizes) == [len(page)] * 3
    assert list(by_header.works) == [cost.picture(str(src.join('page0.png')))[1]] * 3
    assert list(by_size.works) == [cost.by_size(len(page))] * 3
    assert by_header.cost > 10 * by_size.cost


def test_units_stream_before_the_walk_ends(monkeypatch):
    monkeypatch.setattr(plan, 'LOOKAHEAD_FILES', 20)
    walked = []

    def walk():
        for k in range(1000):
            walked.append(k)
            yield folder('f%03d' % k, 10)

    cut = plan.units(walk(), 4, unit_seconds=0.01)
    first = next(cut)
    assert len(walked) < 10
    # What was looked at (two folders) makes no fewer units than slots;
    # the rest streams in shares of the given seconds, not of the whole:
    # seconds of work make hundreds of units, not four.
    rest = list(cut)
    work = folder('x', 10).cost
    per_share = int(0.01 / work) + 1
    assert first.files == 5 and all(u.files <= 10 * per_share for u in rest)
    assert len(rest) + 1 >= int(998 * work / 0.01)


def test_a_first_huge_folder_of_little_work_makes_a_unit_per_slot(monkeypatch):
    # As many small files as the look-ahead, and more folders after: far
    # less than a longest unit of work, yet not one unit on one process.
    monkeypatch.setattr(plan, 'LOOKAHEAD_FILES', 1000)
    walk = [folder('big', 1000)] + [folder('f%d' % k, 10) for k in range(3)]
    units = list(plan.units(iter(walk), 8))
    big = [u for u in units if u.items[0].src == '/src/big']
    assert len(big) == 8 and sum(u.files for u in big) == 1000


# ---- corrected by what units did cost ----

@pytest.mark.parametrize('observed, aim, share', [
    # Nothing observed yet: the plan's own seconds.
    ([], 3.0, 3.0),
    # Pictures twice as dear as planned: half the planned work a unit.
    ([(3.0, 6.0)], 3.0, 1.5),
    ([(1.0, 0.25), (2.0, 0.5)], 3.0, 12.0),
    # Recent units weigh most: after a slow start, cheap units.
    ([(1.0, 4.0)] + [(1.0, 1.0)] * 12, 3.0, pytest.approx(2.95, abs=0.05)),
    # One absurd unit moves the aim at most LIMIT times.
    ([(1.0, 1e6)], 3.0, 3.0 / plan.Meter.LIMIT),
    # No planned work or a negative time tells nothing.
    ([(0.0, 5.0), (1.0, -1.0)], 3.0, 3.0),
])
def test_the_meter_rescales_the_aim(observed, aim, share):
    meter = plan.Meter()
    for planned, seconds in observed:
        meter.observe(planned, seconds)
    assert meter.share(1, aim) == share
    # A cap (the whole job's work for each slot) still holds.
    assert meter.share(2, aim, cap=0.5) == min(0.5, meter.share(3, aim))


def test_a_units_share_is_fixed_when_first_asked_and_replayed():
    meter = plan.Meter(replay={2: 0.75})
    assert meter.share(1, 3.0) == 3.0
    meter.observe(1.0, 2.0)
    assert meter.share(1, 3.0) == 3.0   # asked before the observation
    assert meter.share(2, 3.0) == 0.75  # as stored
    assert meter.share(3, 3.0) == 1.5


def cut_observing(cutter_units, slow, every=1):
    """The units of a cut, the meter told after every `every`-th unit
    that it took `slow` times its planned seconds."""
    made = []
    for unit in cutter_units:
        made.append(unit)
        if len(made) % every == 0:
            made[0].meter.observe(unit.cost, unit.cost * slow)
    return made


def metered_units(folders, slots, seconds, meter):
    for unit in plan.units(folders, slots, unit_seconds=seconds, meter=meter):
        unit.meter = meter
        yield unit


@pytest.mark.parametrize('slow', [4.0, 0.25])
def test_later_shards_are_cut_to_the_measured_rate(slow):
    # A folder of 2000 equal files planned at 1 s of work a unit: the
    # units after the first take 1/slow of its files (up to the cap of the
    # whole job's work for each slot), and the last ones fewer still as
    # the job's end nears, every file once, in listing order.
    names = ['p%04d.png' % k for k in range(2000)]
    big = plan.Folder('/src/big', '/dst/big', names, [100 * 1000] * 2000)
    seconds = big.cost / 20
    meter = plan.Meter()
    units = cut_observing(metered_units([big], 2, seconds, meter), slow)
    first = units[0].files
    assert first == 100
    later = [u.files for u in units[2:-1]]
    if slow > 1:
        assert all(n <= first / slow + 2 for n in later)
        assert sum(abs(n - first / slow) <= 2 for n in later) > len(later) / 2
    else:
        # Cheaper than planned: larger units, up to a slot's share.
        assert later[0] > 2 * first
    assert [n for u in units for i in u.items for n in i.names] == names
    # Each shard names its place among the folder's shards as known when
    # it was cut; the last one, the whole count.
    parts = [u.items[0].part for u in units]
    assert parts[-1] == '%d/%d' % (len(units), len(units))
    assert [int(p.split('/')[0]) for p in parts] == range(1, len(units) + 1)
    assert all(u.share is not None and u.cost > 0 for u in units)


def run_on_slots(folders, speeds, seconds, overhead=0.03):
    """A whole job run as the command feeds it, two units ahead of its
    slots, on slots that take `speeds` real seconds a planned second (and
    `overhead` a unit), each unit telling the meter its cost as it ends:
    (the units, when the last one ended)."""
    meter = plan.Meter()
    cut = plan.units(folders, len(speeds), unit_seconds=seconds, meter=meter)
    units = []

    def pull():
        unit = next(cut, None)
        if unit is not None:
            units.append(unit)
        return unit
    waiting = [u for u in (pull() for _ in range(len(speeds) + 2)) if u is not None]
    free = [(0.0, k) for k in range(len(speeds))]
    ends, last = [], 0.0
    while waiting:
        now, slot = heapq.heappop(free)
        while ends and ends[0][0] <= now:
            _, unit, took = heapq.heappop(ends)
            meter.observe(unit.cost, took)
            more = pull()
            if more is not None:
                waiting.append(more)
        unit = waiting.pop(0)
        took = unit.cost * speeds[slot] + overhead
        heapq.heappush(ends, (now + took, unit, took))
        heapq.heappush(free, (now + took, slot))
        last = max(last, now + took)
    return units, last


@pytest.mark.parametrize('speeds', [
    [1.0] * 8,
    # One process on a CPU shared with other work.
    [1.0] * 7 + [1.3],
    [1.0] * 4 + [1.25] * 4,
    # Slower, or faster, than planned, all alike: the rest is cut again.
    [1.3] * 8,
    [0.8] * 8,
])
@pytest.mark.parametrize('count', [1, 30])
def test_a_whole_job_ends_together_on_slots_of_unequal_speed(speeds, count):
    """30,000 files of about two rounds of 8 units: the job ends within a
    tenth of the time its work takes all slots at their speeds, where it
    once ended with a round, or a slow slot's last unit, run alone (up to
    a third longer)."""
    folders = [folder('f%02d' % k, 30000 // count, 286 * 1000) for k in range(count)]
    units, end = run_on_slots(folders, speeds, 3.0)
    ideal = sum(f.cost for f in folders) / sum(1 / s for s in speeds)
    assert end < 1.1 * ideal, [u.files for u in units]
    assert [n for u in units for i in u.items for n in i.names] == \
        [n for f in folders for n in f.names]


@pytest.mark.parametrize('seconds', [0.0002, 0.01, 3.0])
def test_a_meter_told_nothing_cuts_as_no_meter(seconds):
    """As --slurm and a resumed plan cut: before any unit has run, the
    metered cut is the planned one, down to units of a file or two, where
    a folder's own cost outweighs its files'."""
    walk = [folder('one', 20, 30 * 1000), folder('two', 3000, 30 * 1000)] + \
        [folder('s%02d' % k, 7, 30 * 1000) for k in range(40)]
    for slots in (1, 2, 8):
        plain = list(plan.units(walk, slots, unit_seconds=seconds))
        metered = list(plan.units(walk, slots, unit_seconds=seconds, meter=plan.Meter()))
        assert [[(i.src, i.part, i.names) for i in u.items] for u in metered] == \
            [[(i.src, i.part, i.names) for i in u.items] for u in plain]


def test_small_folders_are_packed_to_the_measured_rate():
    folders = [folder('f%03d' % k, 10, 100 * 1000) for k in range(300)]
    seconds = folders[0].cost * 10     # ten folders a unit, as planned
    units = cut_observing(metered_units(folders, 1, seconds, plan.Meter()), 5.0)
    # The second was begun before the first was told: it keeps its share.
    assert [len(u.items) for u in units[:4]] == [10, 10, 2, 2]
    assert [i.src for u in units for i in u.items] == [f.src for f in folders]


def test_a_corrected_plan_is_cut_the_same_again_from_its_shares():
    """A resumed plan that was not finished is cut again to the stored
    units' shares, and must come out as it was."""
    names = ['p%04d.png' % k for k in range(3000)]
    walk = [folder('small%d' % k, 20, 100 * 1000) for k in range(30)] + \
        [plan.Folder('/src/big', '/dst/big', names, [100 * 1000] * 3000)] + \
        [folder('tail%d' % k, 5, 100 * 1000) for k in range(40)]
    seconds = walk[0].cost * 3
    first = cut_observing(metered_units(walk, 4, seconds, plan.Meter()), 3.0, every=2)
    stored = [plan.decoded(plan.encoded(u)) for u in first]
    replay = plan.Meter(replay=dict((u.number, u.share) for u in stored))
    again = list(plan.units(walk, 4, unit_seconds=seconds, meter=replay))
    assert [[(i.src, i.part, i.names) for i in u.items] for u in again] == \
        [[(i.src, i.part, i.names) for i in u.items] for u in stored]
    # The observations changed the cut: not the plan of no observations.
    plain = list(plan.units(walk, 4, unit_seconds=seconds))
    assert len(plain) < len(again)


def test_a_run_s_units_tell_the_meter_what_they_cost(tmpdir):
    # As Run.on_end tells it of a unit that proved its end: the units cut
    # after it aim at a tenth of the planned work.
    kept = state.State(str(tmpdir.join('state')))
    kept.start('test\n')
    meter = plan.Meter()
    big = folder('a', 1000, 100 * 1000)
    seconds = big.cost / 10
    pulled = prepare.fresh(plan.units([big], 1, unit_seconds=seconds, meter=meter), kept,
                           meter)
    first = next(pulled)
    assert first.cost == pytest.approx(seconds, rel=0.05)
    plan.observe(first, plan.monotonic() - 10 * first.cost)
    assert meter.scale == pytest.approx(10, rel=0.01)
    plan.observe(first, None)   # no start seen: nothing told
    assert meter.scale == pytest.approx(10, rel=0.01)
    rest = list(pulled)
    assert 10 * len(rest[2:]) == pytest.approx(sum(u.files for u in rest[2:]), rel=0.1)
    kept.close()


def hex_names(count, length, seed):
    rng = random.Random(seed)
    return ['%0*x' % (length, rng.getrandbits(4 * length)) for _ in range(count)]


@pytest.mark.parametrize('folders', [
    # One folder whose names alone are several times the bound.
    [folder('a', names=hex_names(3000, 100, 1))],
    # Many small folders that one unit would take, were it not for the bound.
    [folder('f%02d' % k, names=hex_names(100, 100, k)) for k in range(60)],
], ids=['one large folder', 'many small folders'])
def test_inline_units_stay_under_the_bound(folders):
    bound = plan.INLINE_MAX_BYTES
    free = list(plan.units(folders, 1))
    bound_units = list(plan.units(folders, 1, inline_max=bound))
    assert len(free) == 1 and len(bound_units) > 1
    for unit in bound_units:
        assert len(base64.b64encode(plan.encoded(unit))) <= bound
    # The same files, each once, in walk order.
    listed = [(i.src, n) for u in bound_units for i in u.items for n in i.names]
    assert listed == [(f.src, n) for f in folders for n in f.names]


# ---- a unit's bytes ----

HOSTILE = ['line\nbreak.png', '\xff\xfe not utf-8.png', '-rf', '--help', "it's.png",
           'say "cheese".png', 'tab\there.png', 'back\\slash.png', ' lead and trail ',
           '$(touch x).png', 'caf\xc3\xa9.png', '-', '']


@pytest.mark.parametrize('items', [
    [plan.Item('/src', '/dst', '', ['a.png', 'b.png'], 10)],
    [plan.Item('/s/' + HOSTILE[0], '/d/-n\n', '2/3', HOSTILE, 123456789012)],
    [plan.Item('/src/unlisted', '/dst/unlisted', '', None, 0),
     plan.Item('/src/empty', '/dst/empty', '', [], 0),
     plan.Item('/src/x\xff', '/dst/x\xff', '1/2', ['1'], 7)],
], ids=['plain', 'hostile names', 'unlisted and empty'])
def test_a_unit_comes_back_as_it_was_encoded(items):
    back = plan.decoded(plan.encoded(plan.Unit(42, items, 0.1 + 0.2, 1 / 3.0)))
    assert (back.number, back.share, back.cost) == (42, 0.1 + 0.2, 1 / 3.0)
    assert [(i.src, i.dst, i.part, i.names, i.size) for i in back.items] == \
        [(i.src, i.dst, i.part, i.names, i.size) for i in items]


def test_a_unit_of_the_version_before_is_read():
    back = plan.decoded(zlib.compress('pallorix-unit-2\x007\x001\x00/s\x00/d\x00\x005\x001\x00a.png'))
    assert (back.number, back.share, back.cost) == (7, None, None)
    assert [(i.src, i.dst, i.part, i.names, i.size) for i in back.items] == \
        [('/s', '/d', '', ['a.png'], 5)]


@pytest.mark.parametrize('data', [
    'pallorix-unit-1\x001\x000',                        # another version
    'pallorix-unit-2\x001\x000\x00left over',           # more than its items
], ids=['version', 'trailing'])
def test_a_unit_that_is_not_one_is_refused(data):
    with pytest.raises(ValueError):
        plan.decoded(zlib.compress(data))


# ---- the plan file ----

UNITS = ['first unit', 'second, longer unit', 'third']


def plan_file(count=3, end=None):
    data = ''.join(plan.plan_record(u) for u in UNITS[:count])
    if end is not None:
        data += plan.plan_record(end, plan.END)
    return data


def damaged(data, at):
    return data[:at] + chr(ord(data[at]) ^ 1) + data[at + 1:]


FULL = plan_file(end='3')
SECOND = plan.HEADER.size + len(UNITS[0])     # where the second record starts
# The rest of a unit under -k, between units as the plan streams, and
# after its end: no unit of the plan.
REST = plan.plan_record('the rest of a unit', plan.REST)
WITH_RESTS = FULL[:SECOND] + REST + FULL[SECOND:] + REST


@pytest.mark.parametrize('data, whole, finished', [
    (FULL, 3, True),
    (plan_file(3), 3, False),                         # no end record: still being cut
    (plan_file(3, end='2'), 3, False),                # the end counts other units
    (FULL[:SECOND + 5], 1, False),                    # cut in the second's header
    (FULL[:SECOND + plan.HEADER.size + 3], 1, False),  # cut in the second's data
    (damaged(FULL, SECOND + plan.HEADER.size + 1), 1, False),  # its crc fails
    (damaged(FULL, SECOND), 1, False),                # not a record's mark
    (FULL[:-1], 3, False),                            # the end record torn
    (WITH_RESTS, 3, True),
    (damaged(WITH_RESTS, SECOND + plan.HEADER.size + 1), 1, False),  # a rest's crc fails
    ('', 0, False),
])
def test_read_plan(data, whole, finished):
    found, done = plan.read_plan(StringIO.StringIO(data))
    assert done == finished
    assert [data[offset:offset + length] for offset, length in found] == UNITS[:whole]


# ---- the records of a unit ----

TOKEN, OTHER_TOKEN = '0123456789abcdef', 'fedcba9876543210'


@pytest.mark.parametrize('kind, fields', [
    ('S', ['host.example', 1234]),
    ('P', ['a/b.png -> c/b.jpg']),
    ('P', ['name\nwith\ta tab\\ and \r\x00\xff bytes']),
    ('P', [u'caf\xe9']),
    ('P', ['x@2\tD\t3']),           # a record inside a field stays a field
    ('E', ['']),
    ('X', [0, 'listing', '', "IOError: [Errno 2] No such file: 'x'"]),
    ('C', [3, 17, 0]),              # from a unit that does not tell its outputs' size
    ('C', [3, 17, 0, 123456789012]),
    ('D', [20]),
    ('A', [2, 'f01/scan\twith a tab.png']),
    ('O', [0, 'bomb.png']),
])
def test_a_record_is_one_line_that_comes_back(kind, fields):
    line = records.record(records.head(7, TOKEN), kind, *fields)
    assert line.count('\n') == 1 and line.endswith('\n')
    expected = [f.encode('utf-8') if isinstance(f, unicode) else str(f) for f in fields]
    assert records.parse(line) == (7, TOKEN, kind, expected)
    assert records.whole_record(line) == (7, TOKEN, kind, expected)
    # Without a token it is still a record, which no attempt's engine takes.
    assert records.parse(records.record(7, kind, *fields)) == (7, None, kind, expected)


# Progress lines travel several to a record; each keeps its bytes.
@pytest.mark.parametrize('lines', [
    ['1/3 a.png'],
    ['1/3 a.png', '2/3 b.png', '3/3 c.png'],
    ['1/2 name\nwith\ta tab\\', '2/2 \r\x00\xff ends in a backslash\\'],
    ['', 'x@2\tD\t3'],
])
def test_progress_lines_come_back_from_one_record(lines):
    line = records.lines_record(records.head(4, TOKEN), [records.escape(text) for text in lines])
    assert line.count('\n') == 1 and line.endswith('\n')
    assert records.parse(line) == (4, TOKEN, 'L', [str(len(lines)),
                                                   ''.join(t + '\n' for t in lines)])
    assert records.whole_record(line) == records.parse(line)
    assert records.lines_of(line) == lines
    # After the piece of a record cut short, as whole_record reads it.
    assert records.lines_of('@3.%s\tL\tcut sho' % TOKEN + line) == lines


@pytest.mark.parametrize('line', [
    '@1\tS\thost\n',                 # S has two fields
    '@1\tS\thost\tpid\n',            # a pid that is not a number
    '@1\tC\t0\tx\ty\n',              # counts that are not numbers
    '@1\tC\t0\t1\t0\t-5\n',           # a size that is not one
    '@1\tC\t0\t1\t0\t5\t6\n',         # one field too many
    '@1\tX\t-1\tjob\t\tE\n',         # an item that is not one
    '@1\tD\t 3\n',
    '@1\tL\n',                       # no line
    '@1\tL\t1\ta\\x4\n',             # an escape cut short
    '@1\tL\t2\ta\n',                 # fewer lines than it says
    '@1\tL\tx\ta\n',
    '@1\tD\t3\t4\n',                 # D has one
    '@1\tD\n',
    '@1\tA\tx\tf.png\n',              # an item that is not one
    '@1\tO\t0\n',                     # O has two fields
    '@1\tZ\tx\n',                    # no such kind
    '@x\tD\t3\n',                    # no attempt number
    '@1\tD\t3',                      # no end of line: cut short
    '1\tD\t3\n',                     # no mark
    '@1\tP\t\\x4\n',                 # an escape cut short
    '@1.\tD\t3\n',                    # a token that is not one
    '@1.0123456789abcdeg\tD\t3\n',
    '@1.0123456789ABCDEF\tD\t3\n',
    '@1.0123456789abcde\tD\t3\n',     # too short to be one
    '@1.0123456789abcdef.1\tD\t3\n',
    'Welcome to hostA\n',
    '\n',
])
def test_what_is_not_a_record(line):
    assert records.parse(line) is None
    assert records.whole_record(line) is None


@pytest.mark.parametrize('line, expected', [
    # A unit killed mid-line, then the next unit's record on the same line.
    ('@3.T\tP\tpartial pro@4.U\tD\t12\n', (4, 'U', 'D', ['12'])),
    ('@3.T\tX\t0\tjo@3.T\tC\t0\t5\t0\n', (3, 'T', 'C', ['0', '5', '0'])),
    ('Last login: today@2.T\tS\thostB\t99\n', (2, 'T', 'S', ['hostB', '99'])),
    # Two pieces before the whole one.
    ('@1.T\tP\ta@1.T\tP\tb@1.T\tI\t2\n', (1, 'T', 'I', ['2'])),
    # Cut in the token of the piece, or a piece without one.
    ('@3.0123\t@4.U\tD\t12\n', (4, 'U', 'D', ['12'])),
    ('@3\tP\tpartial pro@4.U\tD\t12\n', (4, 'U', 'D', ['12'])),
    # The last piece is not whole either: nothing.
    ('@3.T\tP\tpartial@4.U\tD\n', None),
])
def test_whole_record_after_a_cut_piece(line, expected):
    line = line.replace('.T', '.' + TOKEN).replace('.U', '.' + OTHER_TOKEN)
    if expected is not None:
        expected = (expected[0], {'T': TOKEN, 'U': OTHER_TOKEN}[expected[1]]) + expected[2:]
    assert records.whole_record(line) == expected


# ---- the state folder ----

# A proof without the size of its outputs is one of an earlier version.
@pytest.mark.parametrize('number, files, gone, size', [
    (1, 0, 0, None), (12, 3000, 7, None), (10 ** 9, 1, 2, None),
    (1, 0, 0, 0), (12, 3000, 7, 2 ** 40 + 3)])
def test_done_line_comes_back(number, files, gone, size):
    line = state.done_line(number, files, gone, size)
    assert state.parse_done(line) == (number, files, gone, size)
    # Cut anywhere, it proves nothing.
    assert [state.parse_done(line[:k]) for k in range(len(line))] == [None] * len(line)


def test_a_proof_taken_back_is_none(tmpdir):
    folder = str(tmpdir.join('state'))
    kept = state.State(folder)
    kept.start('about\n')
    kept.add_done(1, 10, 0, 500)
    kept.add_done(2, 10, 1, 400)
    kept.add_redo(1)
    kept.add_redo(3)          # never proven: nothing to take back
    kept.add_done(2, 10, 0, 450)
    kept.close()
    assert state.State(folder).proven() == {2: (10, 0, 450)}
    # A Slurm task reads the same file: unit 1 runs again there too.
    from pallorix_command import slurmtask
    assert slurmtask.proven(kept.done, slurmtask.read_records(str(tmpdir.join('none')))) == {2}
    # And the proofs in its own records that carry its token (a run of it
    # before a requeue), not another's, nor one without a token.
    told = tmpdir.join('records')
    told.write(records.record(records.head(4, TOKEN), 'D', 10) +
               records.record(records.head(5, OTHER_TOKEN), 'D', 10) +
               records.record(6, 'D', 10))
    assert slurmtask.proven(kept.done, slurmtask.read_records(str(told), 0, TOKEN)) == {2, 4}
    assert slurmtask.proven(kept.done, slurmtask.read_records(str(told), 0, None)) == {2}
    kept = state.State(folder)
    kept.start('about\n', keep_plan=1)
    kept.add_done(1, 10, 0, 510)
    kept.close()
    assert state.State(folder).proven() == {1: (10, 0, 510), 2: (10, 0, 450)}


GOOD = state.done_line(5, 20, 1)


@pytest.mark.parametrize('line', [
    GOOD.replace('done 5', 'done 6'),             # a changed number
    GOOD.replace('20', '21'),
    GOOD[:-2] + ('0' if GOOD[-2] != '0' else '1') + '\n',   # a changed crc
    'done 5 20 1\n',                              # no crc
    'hello\n',
    '\n',
])
def test_damaged_done_lines_prove_nothing(line):
    assert state.parse_done(line) is None


@pytest.mark.parametrize('body', ['dune 5 20 1', 'done 5 20 1 7 8', 'done 5 20', 'redo 5 5',
                                  'redo', 'done 5 20 1 x'])
def test_a_line_of_another_shape_with_its_own_crc_is_refused(body):
    assert state.parse_done('%s %08x\n' % (body, zlib.crc32(body) & 0xffffffff)) is None


class Account(object):
    pw_dir = '/home/account'


@pytest.mark.parametrize('env, account_home, expected', [
    ({'XDG_CACHE_HOME': '/x/cache', 'HOME': '/home/u'}, '/home/account', '/x/cache'),
    ({'XDG_CACHE_HOME': 'relative', 'HOME': '/home/u'}, '/home/account', '/home/u/.cache'),
    ({'XDG_CACHE_HOME': '', 'HOME': '/home/u'}, '/home/account', '/home/u/.cache'),
    ({'HOME': '/home/u'}, '/home/account', '/home/u/.cache'),
    ({'HOME': ''}, '/home/account', '/home/account/.cache'),
    ({}, '/home/account', '/home/account/.cache'),
    ({}, '/', "HOME is not set"),
    ({}, None, "HOME is not set"),
    ({'HOME': '/'}, '/home/account', "HOME is '/'"),
    ({'HOME': '/tmp/../'}, '/home/account', "HOME is '/tmp/../'"),
    ({'HOME': 'relative'}, '/home/account', "HOME is 'relative'"),
    ({'HOME': ''}, '', 'HOME is not set'),
])
def test_cache_folder(monkeypatch, env, account_home, expected):
    for name in ('XDG_CACHE_HOME', 'HOME'):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)

    def getpwuid(uid):
        if account_home is None:
            raise KeyError(uid)
        account = Account()
        account.pw_dir = account_home
        return account
    monkeypatch.setattr(state.pwd, 'getpwuid', getpwuid)
    if expected.startswith('/'):
        assert state.cache_folder() == expected
        return
    with pytest.raises(state.StateError) as e:
        state.cache_folder()
    assert str(e.value) == ('no home folder to keep the job state in (%s); give --state DIR '
                            'or set XDG_CACHE_HOME' % expected)


def test_state_keys_stay_and_part_jobs(monkeypatch):
    # The key names a job's folder across versions: --resume after an
    # upgrade must find the state that the old version kept.
    assert state.state_key('/data/in', '/data/out', False) == '2528fa6b592c29ed'
    assert state.state_key('/data/in', '/data/out', True) == '654a51596fcd5012'
    jobs = [('/a', '/b', False), ('/a', '/b', True), ('/b', '/a', False),
            ('/ab', '/c', False), ('/a', 'b/c', False), ('/a/', '/b', False)]
    keys = [state.state_key(*job) for job in jobs]
    assert len(set(keys)) == len(jobs)
    monkeypatch.setenv('XDG_CACHE_HOME', '/x/cache')
    assert state.default_folder('/a', '/b', True) == '/x/cache/pallorix/' + keys[1]


def test_a_state_folder_keeps_what_was_proven(tmpdir):
    folder = str(tmpdir.join('state'))
    kept = state.State(folder)
    kept.start('about\n')
    refs = [kept.add_unit(data) for data in UNITS]
    kept.end_plan(len(UNITS))
    kept.add_done(2, 10, 1)
    kept.add_done(3, 4, 0)
    kept.close()
    # A run that was killed mid-write leaves a torn line.
    with open(os.path.join(folder, 'done'), 'a') as f:
        f.write(state.done_line(1, 9, 0)[:-3])

    again = state.State(folder)
    assert again.resumable() and again.read_job() == 'about\n'
    stored, finished = again.stored_units()
    assert finished
    assert ['%d+%d' % unit for unit in stored] == refs
    assert [again.read_unit(*unit) for unit in stored] == UNITS
    assert again.proven() == {2: (10, 1, None), 3: (4, 0, None)}
    again.remove()
    assert not os.path.exists(folder)


# ---- the resume check ----

def options(**given):
    fields = dict((name, None) for name in cli.Options._fields)
    fields.update(recursive=False, source='/data/in', target='/data/out')
    fields.update(given)
    return cli.Options(**fields)


@pytest.mark.parametrize('source, recursive', [
    ('/data/in', False), ('/data/my pictures', True), ("/data/it's -r", False),
    ('/data/new\nline', True), ("/data/'cr'\r", False)])
def test_the_job_description_comes_back(source, recursive):
    about = state.describe_job(source, '/data/out', recursive, slots=12, inline=True,
                               unit_seconds=0.5)
    assert state.parse_job(about) == (state.JOB_FORMAT, source, '/data/out', str(recursive),
                                        '12', 'True', '0.5')
    assert state.parse_job(about + 'more\n') is None
    assert state.parse_job('') is None


@pytest.mark.parametrize('recursive, src, dst, names, kept', [
    (False, '/data/in', '/data/out', ['a.png'], True),
    (True, '/data/in/x/y', '/data/out/x/y', ['a.png', 'b c.png'], True),
    (True, '/data/in', '/data/out', None, True),
    # A rewritten plan: another target, a folder beside the source, a way
    # out by '..', or a name that is a path.
    (False, '/data/in', '/home/victim/pictures', ['a.png'], False),
    (False, '/data/in/x', '/data/out/x', ['a.png'], False),
    (True, '/data/inner', '/data/outer', ['a.png'], False),
    (True, '/data/in/../secret', '/data/out/../secret', ['a.png'], False),
    (True, '/data/in/x', '/data/out/y', ['a.png'], False),
    (True, '/data/in/x', '/data/out/x', ['../../etc/passwd'], False),
    (True, '/data/in/x', '/data/out/x', ['..'], False),
])
def test_a_stored_unit_keeps_to_the_jobs_folders(recursive, src, dst, names, kept):
    unit = plan.Unit(1, [plan.Item('/data/in', '/data/out', '', ['z.png']),
                         plan.Item(src, dst, '1/2' if names else '', names)])
    held = state.State('/st')
    if kept:
        prepare.check_unit(options(recursive=recursive), held, unit)
        return
    with pytest.raises(state.StateError) as e:
        prepare.check_unit(options(recursive=recursive), held, unit)
    assert str(e.value) == ("the stored plan in /st names '%s' -> '%s', which is not this "
                            "job's: it was not written by this command; remove that folder "
                            "and run without --resume" % (src, dst))
