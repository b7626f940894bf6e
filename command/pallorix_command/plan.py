"""The plan: which folders a job covers and how their files are cut into
units of work.

A unit is a list of items, run one after another. An item is one folder's
job: either the whole folder, listed by the job itself as the single job
lists it, or a shard, a subset of the folder's regular files in listing
order, which the unit hands to the job in place of the listing. Either way
the item keeps the names the plan saw, so that a later --resume can tell
what changed.

Units are sized by work, not by their count: a file's work is estimated
from its pixels, read from its header, else from its size (cost.py), of
some hundreds of evenly spread files in a larger folder. A unit is a few
seconds each at most, and never fewer units than processes where the
files allow. The folders stream out of a walk, so the first unit can start
long before a large tree is listed, and a large folder's first shard
before its last is cut; a Meter told what the finished units did cost
rescales the work of those cut after them.
"""
import array
import bisect
import collections
import itertools
import math
import operator
import os
import stat
import struct
import zlib

from pallorix_command import cost as costs
from pallorix_command.clock import monotonic

try:
    # The compiled part alone: the scandir module's own import looks libc up
    # through ldconfig, a process of its own on every run.
    from _scandir import scandir
except ImportError:  # not installed: the plain listing and a stat per name
    scandir = None

# Estimated seconds of work: per file, and per folder a unit takes on (a
# fork and the job's start); a file's own work is in ns (cost.py).
FILE_COST = 45e-6
FOLDER_COST = 0.002
NS = 1e-9
# The most work one unit takes on: short enough that the tail of a run
# stays short and a lost unit costs little, long enough that the unit's
# start does not show.
UNIT_MAX_SECONDS = 3.0
# A job known whole is cut into whole rounds of units for its processes;
# their units may be this much of the aim longer, so that a job of just
# over a round is not cut into two of half units.
ROUNDS_SLACK = 0.25
# Once a whole job's units have told their cost, its last units shrink to
# a slot's share of what is left, down to this fraction of the aim: where
# one process runs slower than the others (a CPU shared with other work),
# the others are not left waiting for its last full unit.
TAIL_SHRINK = 1 / 6.0
# The walk is looked at this far ahead before the first unit is cut; a tree
# that is smaller than this is cut knowing its whole size.
LOOKAHEAD_FILES = 100000
# A folder of fewer than twice this many files has every file's size and
# header looked at; a larger one, this many to twice as many, evenly spread.
SAMPLE_FILES = 512
# A folder of fewer files than this, after the first SMALL_FIRST of them
# in the walk, has none of its own looked at: its files are taken at the
# mean size of those looked at so far in the tree, where the first file of
# one such folder in SMALL_EVERY is looked at. A folder of more, up to
# 2 * SAMPLE_FILES, has SMALL_FILES / 2 to SMALL_FILES evenly spread files
# looked at. A tree of many small folders then costs its listings, not a
# stat per file.
SMALL_FILES = 64
SMALL_FIRST = 256
SMALL_EVERY = 8
# Units were once sent to other machines in their command line, and were
# kept this short; a plan stored so is cut again with the same cap.
INLINE_MAX_BYTES = 32 * 1024

FORMAT = 'pallorix-unit-3'
# Units stored by the version before, without their aim and work.
FORMATS = ('pallorix-unit-2', FORMAT)


class Folder(object):
    """A folder of the job: its regular files in listing order, or names
    None when it cannot be listed (its job then fails as the single job's
    does). `sizes` and `works` (ns, cost.py; by default from the sizes)
    are those of every `step`-th file from the first; the others are taken
    at the typical ones of those (`rest`, `rest_work`)."""

    def __init__(self, src, dst, names, sizes, step=1, rest=None, works=None, rest_work=None):
        self.src, self.dst, self.names, self.sizes, self.step = src, dst, names, sizes, step
        if works is None and sizes is not None:
            works = [costs.by_size(size) for size in sizes]
        self.works = works
        if rest is None:
            rest = typical(sizes) if step > 1 else 0
        if rest_work is None:
            rest_work = typical(works) if step > 1 else 0
        self.rest, self.rest_work = rest, rest_work

    @property
    def files(self):
        return len(self.names) if self.names is not None else 0

    @property
    def bytes(self):
        if self.names is None:
            return 0
        return sum(self.sizes) + (len(self.names) - len(self.sizes)) * self.rest

    @property
    def cost(self):
        if self.names is None:
            return FOLDER_COST
        work = sum(self.works) + (len(self.names) - len(self.works)) * self.rest_work
        return FOLDER_COST + FILE_COST * len(self.names) + NS * work


def typical(sizes):
    """The size that stands for a file that was not looked at: the mean of
    those that were, without their largest hundredth, so that one huge
    file that the sample met counts for itself alone."""
    if not sizes:
        return 0
    kept = sorted(sizes)[:len(sizes) - len(sizes) // 100]
    return int(round(sum(kept) / float(len(kept))))


class Item(object):
    """One folder's job inside a unit. `part` says which shard ('2/5'),
    empty for the whole folder; `names` are the plan's names of the item
    (None where the folder could not be listed); `size` their bytes,
    `estimated` when a sample of the folder's sizes gave them; `cost` the
    seconds of work planned for it."""

    def __init__(self, src, dst, part, names, size=0, estimated=False, cost=None):
        self.src, self.dst, self.part, self.names, self.size = src, dst, part, names, size
        self.estimated = estimated
        self.cost = cost

    @property
    def whole(self):
        return not self.part

    @property
    def files(self):
        return len(self.names) if self.names is not None else 0


class Unit(object):
    """`share`: the planned seconds it was cut to (kept, so that the plan
    is cut the same again); `cost`: its planned seconds."""

    def __init__(self, number, items, share=None, cost=None):
        self.number, self.items = number, items
        self.share, self.cost = share, cost

    @property
    def estimated(self):
        return any(item.estimated for item in self.items)

    @property
    def files(self):
        return sum(item.files for item in self.items)

    @property
    def size(self):
        return sum(item.size for item in self.items)


# ---- the walk ----

def listing(folder):
    """(regular files, real subfolders) of a folder in listing order, or
    (None, []) when it cannot be listed. A link to a file counts as the
    file, as the job's isfile test has it; links to folders are not
    followed. The entries' types say which is which, without a stat of
    each (the entries are looked at as they come, never held). Subfolders
    are (name, inode), the inode None where the listing does not tell."""
    files, subfolders = [], []
    if scandir is not None:
        try:
            entries = scandir(folder)
        except OSError:
            return None, []
        try:
            for entry in entries:
                try:
                    if entry.is_file():
                        files.append(entry.name)
                    elif entry.is_dir(follow_symlinks=False):
                        subfolders.append((entry.name, entry.inode()))
                except OSError:
                    continue
        except OSError:
            return None, []
        return files, subfolders
    try:
        names = os.listdir(folder)
    except OSError:
        return None, []
    for name in names:
        path = os.path.join(folder, name)
        try:
            st = os.stat(path)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            files.append(name)
            continue
        try:
            if stat.S_ISDIR(os.lstat(path).st_mode):
                subfolders.append((name, None))
        except OSError:
            continue
    return files, subfolders


def sample_step(count):
    """Every how many files of a folder of `count` one's size is looked at
    (for a folder of SMALL_FILES or more)."""
    if count >= 2 * SAMPLE_FILES:
        return count // SAMPLE_FILES
    return max(1, count // (SMALL_FILES // 2))


def by_size(path):
    """(bytes, ns of work) of a file by its size alone, as plans were cut
    before pictures were costed by their headers."""
    try:
        size = os.stat(path).st_size
    except OSError:
        return 0, 0
    return size, costs.by_size(size)


def sampled(folder, names, look=costs.picture):
    """(sizes, works, step): the sizes and work of every step-th file from
    the first. Only they size the units: reading a header costs more than
    the rest of a name's plan, and some dozens give a folder's typical
    picture. A file gone since the listing weighs nothing (its job will
    not find it)."""
    step = sample_step(len(names))
    sizes, works = array.array('l'), array.array('l')
    for name in itertools.islice(names, 0, None, step):
        size, work = look(os.path.join(folder, name))
        sizes.append(size)
        works.append(work)
    return sizes, works, step


def identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def walk(source, target, recursive, headers=True):
    """The job's folders, one at a time: SOURCE first, then (with
    `recursive`) every real folder below it depth first in listing order,
    each mirrored under TARGET. A target strictly inside the source is not
    walked into: it holds the outputs of an earlier run, not pictures.
    Without `headers`, files are costed by their size alone."""
    skip = identity(target) if recursive else None
    if skip is not None and skip == identity(source):
        skip = None
    look = costs.picture if headers else by_size
    small = SmallFolders(look)
    pending = [(source, target)]
    while pending:
        src, dst = pending.pop()
        files, subfolders = listing(src)
        if files is None:
            yield Folder(src, dst, None, None)
        elif len(files) < SMALL_FILES:
            yield small.folder(src, dst, files)
        else:
            sizes, works, step = sampled(src, files, look)
            yield Folder(src, dst, files, sizes, step, works=works)
        if not recursive:
            return
        below = []
        for name, inode in subfolders:
            path = os.path.join(src, name)
            # The listing's inode tells most folders from the target
            # without a stat.
            if skip is not None and inode in (None, skip[1]) and identity(path) == skip:
                continue
            below.append((path, os.path.join(dst, name)))
        pending.extend(reversed(below))


class SmallFolders(object):
    """The sizes and work of a tree's small folders: the first SMALL_FIRST
    have every file looked at, as a flat job's folder has; after them the
    first file of one in SMALL_EVERY, and every file of the others is
    taken at the mean of all those looked at."""

    def __init__(self, look=costs.picture):
        self.look = look
        self.seen = 0
        self.looked = 0
        self.total = 0
        self.work = 0

    def folder(self, src, dst, names):
        self.seen += 1
        if self.seen <= SMALL_FIRST:
            sizes, works, step = sampled(src, names, self.look)
            self.looked += len(sizes)
            self.total += sum(sizes)
            self.work += sum(works)
            return Folder(src, dst, names, sizes, step, works=works)
        if names and self.seen % SMALL_EVERY == 0:
            size, work = self.look(os.path.join(src, names[0]))
            self.total += size
            self.work += work
            self.looked += 1
        size = int(round(self.total / float(self.looked))) if self.looked else 0
        work = int(round(self.work / float(self.looked))) if self.looked else 0
        return Folder(src, dst, names, [size], max(2, len(names)), rest=size, works=[work],
                      rest_work=work)


# ---- cutting ----

# A file's own work in ns, the same for every file: the cut counts in whole
# numbers, so that the same sizes cut the same on every machine.
FILE_WORK = int(round(FILE_COST / NS))


def shards(names, sizes, count, step=1):
    """Cuts a folder's files into `count` runs of near-equal work (see
    Shards), their work taken from their sizes. Returns [(names, bytes)]."""
    return list(Shards(Folder('', '', names, sizes, step), count))


class Shards(object):
    """A folder's files from `start` on cut into `count` runs of near-equal
    work, each run made when it is asked for. A file goes to the run that
    holds the middle of its work. Files whose outputs clash (the same name
    up to the last extension) go into the run of the first of them, so
    that the later-listed one still wins; one whose first is before
    `start` was in an earlier run, and is left out. Each run keeps listing
    order. Iterating gives the runs that are not empty, as (names, bytes);
    len() their number."""

    def __init__(self, folder, count, moves=None, start=0):
        self.names, self.sizes, self.works, self.step = \
            folder.names, folder.sizes, folder.works, folder.step
        self.rest, self.rest_work = folder.rest, folder.rest_work
        self.prefix, self.prefix_bytes = [0], [0]
        for work, size in itertools.izip(self.works, self.sizes):
            self.prefix.append(self.prefix[-1] + work)
            self.prefix_bytes.append(self.prefix_bytes[-1] + size)
        n = len(self.names)
        self.base = self.before(start)
        total = self.before(n) - self.base
        self.starts = [start]
        for r in range(1, count):
            self.starts.append(self.first_from(self.starts[-1], 2 * r * total, count))
        self.ends = self.starts[1:] + [n]
        # A later file of a stem leaves its own run for its first file's.
        self.out = [[] for _ in self.starts]
        self.into = [[] for _ in self.starts]
        for later, first in sorted((clashes(self.names) if moves is None else moves).items()):
            if later < start:
                continue
            own = self.run_of(later)
            wanted = self.run_of(first) if first >= start else None
            if own != wanted:
                self.out[own].append(later)
                if wanted is not None:
                    self.into[wanted].append(later)
        self.kept = [r for r in range(len(self.starts))
                     if self.ends[r] - self.starts[r] - len(self.out[r]) + len(self.into[r])]

    def work(self, position):
        if position % self.step:
            return self.rest_work
        return self.works[position // self.step]

    def size(self, position):
        if position % self.step:
            return self.rest
        return self.sizes[position // self.step]

    def before(self, position):
        """The work of the files before `position`, in ns."""
        looked = -(-position // self.step)
        return FILE_WORK * position + self.prefix[looked] + (position - looked) * self.rest_work

    def bytes_before(self, position):
        looked = -(-position // self.step)
        return self.prefix_bytes[looked] + (position - looked) * self.rest

    def first_from(self, low, goal, count):
        """The first position from `low` on whose middle, times count,
        reaches goal (all doubled, to stay in whole numbers)."""
        high = len(self.names)
        while low < high:
            mid = (low + high) // 2
            if (2 * (self.before(mid) - self.base) + FILE_WORK + self.work(mid)) * count >= goal:
                high = mid
            else:
                low = mid + 1
        return low

    def run_of(self, position):
        return bisect.bisect_right(self.starts, position) - 1

    def __len__(self):
        return len(self.kept)

    def __iter__(self):
        for r in self.kept:
            names, size, _ = self.run(r)
            yield names, size

    def run(self, r):
        """(names, bytes, ns of work) of run r."""
        start, end = self.starts[r], self.ends[r]
        names, at = [], start
        for position in self.out[r]:
            names += self.names[at:position]
            at = position + 1
        names += self.names[at:end]
        names += [self.names[position] for position in self.into[r]]
        size = self.bytes_before(end) - self.bytes_before(start)
        work = self.before(end) - self.before(start)
        for position in self.out[r]:
            size -= self.size(position)
            work -= FILE_WORK + self.work(position)
        for position in self.into[r]:
            size += self.size(position)
            work += FILE_WORK + self.work(position)
        return names, size, work


def stem(name):
    return os.path.splitext(name)[0]


def clashes(names):
    """{position: position of the first name of its stem} of every name
    whose output an earlier name makes too (a.png, then a.jpg). Cheap for
    a folder of mostly one extension: two names that both end in it and
    do not start with a dot have different stems, as the names differ, so
    only the other names and those of their stems with that extension are
    looked at one by one."""
    if len(names) < 2:
        return {}
    ext = collections.Counter(os.path.splitext(name)[1] for name in
                              itertools.islice(names, 0, None, max(1, len(names) // 64)))
    ext = ext.most_common(1)[0][0]
    if not ext:
        return clashes_among(names, xrange(len(names)))
    joined = '\0'.join(names)
    dotted = joined.startswith('.') or '\0.' in joined
    if not dotted and joined.endswith(ext) and joined.count(ext + '\0') == len(names) - 1:
        return {}
    del joined
    looked = set(positions(itertools.imap(operator.not_, itertools.imap(
        str.endswith, names, itertools.repeat(ext)))))
    if dotted:
        looked.update(positions(itertools.imap(str.startswith, names, itertools.repeat('.'))))
    partners = set(hash(stem(names[p]) + ext) for p in looked)
    looked.update(positions(itertools.imap(partners.__contains__, itertools.imap(hash, names))))
    del partners
    return clashes_among(names, array.array('l', sorted(looked)))


def positions(flags):
    return itertools.compress(itertools.count(), flags)


def clashes_among(names, looked):
    """clashes() of the names at `looked` (in listing order). Their stems'
    hashes go into a table of 32 to 64 bits a name first, so that only
    the stems of a hash seen twice go into a dictionary (about 1% more
    than those that clash), not all of them."""
    bits = 64
    while bits < 32 * len(looked):
        bits *= 2
    seen = bytearray(bits // 8)
    maybe = set()
    for position in looked:
        key = hash(stem(names[position]))
        bit = key & (bits - 1)
        if seen[bit >> 3] & (1 << (bit & 7)):
            maybe.add(key)
        else:
            seen[bit >> 3] |= 1 << (bit & 7)
    first, moves = {}, {}
    for position in looked:
        name_stem = stem(names[position])
        if hash(name_stem) in maybe:
            known = first.setdefault(name_stem, position)
            if known != position:
                moves[position] = known
    return moves


def encoded(unit):
    """The unit as bytes: NUL-separated fields (no name or path holds a
    NUL), compressed."""
    fields = [FORMAT, str(unit.number), number_field(unit.share), number_field(unit.cost),
              str(len(unit.items))]
    for item in unit.items:
        fields += [item.src, item.dst, item.part, str(item.size)]
        if item.names is None:
            fields.append('-')
        else:
            fields.append(str(len(item.names)))
            fields.extend(item.names)
    return zlib.compress('\0'.join(fields), 6)


def stored(path, ref):
    """The unit that a plan file holds at a reference OFFSET+LENGTH,
    decoded."""
    offset, length = [int(n) for n in ref.split('+')]
    with open(path, 'rb') as f:
        f.seek(offset)
        return decoded(f.read(length))


def decoded(data):
    fields = zlib.decompress(data).split('\0')
    if fields[0] not in FORMATS:
        raise ValueError('not a unit of this version of pallorix')
    fields.reverse()
    share = cost = None
    if fields.pop() == FORMAT:
        number = int(fields.pop())
        share, cost = read_number(fields.pop()), read_number(fields.pop())
    else:
        number = int(fields.pop())
    items = []
    for _ in range(int(fields.pop())):
        src, dst, part, size, count = [fields.pop() for _ in range(5)]
        names = None if count == '-' else [fields.pop() for _ in range(int(count))]
        items.append(Item(src, dst, part, names, int(size)))
    if fields:
        raise ValueError('trailing fields in a unit')
    return Unit(number, items, share, cost)


def number_field(value):
    # repr: the same float back, so that a plan is cut again the same.
    return '-' if value is None else repr(float(value))


def read_number(field):
    return None if field == '-' else float(field)


def item_bytes(item):
    """The bytes of an item's fields in its unit, before compression."""
    names = item.names or ()
    return (len(item.src) + len(item.dst) + len(item.part) + 48 +
            sum(len(name) + 1 for name in names))


def inline_size(length):
    """The length of `length` bytes once in base64."""
    return 4 * -(-length // 3)


class Meter(object):
    """What the finished units did cost against what was planned: units
    cut after an observation aim at the planned seconds that took the aim's
    real seconds, by the ratio of measured to planned seconds (recent
    units weigh most). A unit's share is fixed when it is first asked for,
    so that every unit's decisions are those of its stored share; `replay`
    {unit number: share} gives a stored plan's units theirs again, so that
    it is cut the same."""

    DECAY = 0.7
    # A scale beyond this says more about a unit than about the pictures.
    LIMIT = 20.0

    def __init__(self, replay=None):
        self.replay = replay or {}
        self.seconds = self.planned = 0.0
        self.last = (None, None)  # (unit number, share) last given

    @property
    def scale(self):
        if self.planned <= 0:
            return 1.0
        return min(self.LIMIT, max(1 / self.LIMIT, self.seconds / self.planned))

    def observe(self, planned, seconds):
        if not planned > 0 or not seconds >= 0:
            return
        self.seconds = self.seconds * self.DECAY + seconds
        self.planned = self.planned * self.DECAY + planned

    def share(self, number, seconds, cap=None):
        """The planned seconds of unit `number`, which aims at `seconds`
        of real work and at most `cap` planned ones."""
        if number in self.replay:
            return self.replay[number]
        if self.last[0] == number:
            return self.last[1]
        share = seconds / self.scale
        share = min(share, cap) if cap else share
        self.last = (number, share)
        return share


def metered(unit_state, meter, cost):
    """Gives a run's unit what observe() needs."""
    unit_state.meter, unit_state.cost = meter, cost


def observe(unit_state, started):
    """A unit that proved its end, begun at `started` (monotonic, or None
    where its start was not seen)."""
    meter = getattr(unit_state, 'meter', None)
    if meter is not None and started is not None and unit_state.cost:
        meter.observe(unit_state.cost, monotonic() - started)


class Cutter(object):
    """Cuts a stream of folders into units of about `seconds` of real work
    each, at most `cap` planned seconds (the Meter turns the one into the
    other). A folder of more than a share is cut into shards; smaller
    consecutive folders share a unit, each going to the unit that holds
    the middle of its work, so that a known total makes exactly as many
    units as it has shares and no lone tail. With `inline_max`, every
    encoded unit fits in that many bytes of base64 (and is cut as planned,
    uncorrected)."""

    def __init__(self, seconds, inline_max=None, number=0, cap=None, meter=None, rounds=None):
        self.seconds, self.cap = seconds, cap
        # (planned seconds of the whole job, slots, the longest aim): a
        # job known whole, whose rest is cut into whole rounds again when
        # the meter rescales it.
        self.rounds = rounds
        self.inline_max = inline_max
        self.meter = meter if inline_max is None else None
        self.number = self.first = number
        self.done = 0.0
        self.edge = None        # where the pack being filled ends
        self.pack_share = None
        self.pack = []

    def share(self, position=None):
        """The planned seconds of the next unit, which begins `position`
        planned seconds into the walk (by default, where the units cut so
        far end)."""
        if self.meter is not None:
            return self.meter.share(self.number + 1, self.aim(position), self.cap)
        return min(self.seconds, self.cap) if self.cap else self.seconds

    def aim(self, position):
        """The real seconds of the next unit: in a job known whole, its rest
        from `position` at the measured rate, cut so that the units of the
        whole job are whole rounds of its slots, each of about the longest
        aim (as units() cuts it before any unit has run), and towards its
        end no more than a slot's share of that rest (TAIL_SHRINK): a
        rescaled rest leaves no lone tail, nor a slow process's last unit
        for the others to wait on."""
        if self.rounds is None or self.meter.planned <= 0:
            # Nothing measured yet: the rounds as first cut.
            return self.seconds
        total, slots, longest = self.rounds
        at = self.done if position is None else position
        left = (total - at) * self.meter.scale
        if left <= 0:
            return self.seconds
        made = self.number - self.first
        whole = max(1, math.ceil((made + left / longest) / slots - ROUNDS_SLACK))
        whole = max(whole, made // slots + 1)
        return min(left / (whole * slots - made), max(longest * TAIL_SHRINK, left / slots))

    def _unit(self, items, share):
        self.number += 1
        cost = None
        if all(item.cost is not None for item in items):
            cost = sum(item.cost for item in items)
        return Unit(self.number, items, share, cost)

    def _fits(self, items):
        if self.inline_max is None:
            return True
        # What zlib makes of the fields is never more than their bytes and
        # a little: a small pack fits without compressing it on every add.
        raw = sum(item_bytes(item) for item in items) + 64
        if inline_size(raw + raw // 1000 + 64) <= self.inline_max:
            return True
        return inline_size(len(encoded(Unit(self.number + 1, items)))) <= self.inline_max

    def flush(self):
        if not self.pack:
            return []
        units = self._packed(self.pack)
        self.pack = []
        return units

    def _packed(self, items):
        if self._fits(items) or len(items) == 1:
            return [self._unit(items, self.pack_share)]
        half = len(items) // 2
        return self._packed(items[:half]) + self._packed(items[half:])

    def _advance(self, position):
        """Moves the pack's end past `position`, a share at a time."""
        share = self.share(self.edge or 0.0)
        if self.edge is None:
            self.edge = share
        while position >= self.edge:
            self.edge += share
        return share

    def add(self, folder):
        """The units that this folder completes, each cut when it is asked
        for: a large folder's first shard starts before its last is cut,
        and its later ones are cut to the share of when they are asked for.
        Read them all before the next folder."""
        cost = folder.cost
        share = self.share()
        count = min(folder.files, max(1, int(round(cost / share))))
        estimated = folder.step > 1
        whole = Item(folder.src, folder.dst, '', folder.names, folder.bytes, estimated, cost)
        if count < 2 and folder.files > 1 and not self._fits([whole]):
            # Little work, but too many names for one unit's command line.
            count = 2
        if folder.names is None or count < 2:
            middle = self.done + cost / 2
            out = []
            if self.edge is None or middle >= self.edge:
                out = self.flush()
                self.pack_share = self._advance(middle)
            if self.pack and not self._fits(self.pack + [whole]):
                out += self.flush()
            self.pack.append(whole)
            self.done += cost
            for unit in out:
                yield unit
            return
        for unit in self.flush():
            yield unit
        def shard(k, parts, run, run_size, work):
            return Item(folder.src, folder.dst, '%d/%d' % (k + 1, parts), run, run_size,
                        estimated, FOLDER_COST + NS * work)

        moves = clashes(folder.names)
        while True:
            runs = Shards(folder, count, moves)
            if self.inline_max is None or count >= folder.files:
                break
            # Every shard must fit before the first is sent.
            if all(self._fits([shard(k, len(runs), *runs.run(r))])
                   for k, r in enumerate(runs.kept)):
                break
            count = min(count * 2, folder.files)
        made, before, k = 0, 0, 0
        while k < len(runs.kept):
            r = runs.kept[k]
            start = runs.starts[r]
            # The work of the folder's files from this shard on; the shard
            # begins that far before the end of the folder's whole cost
            # (which holds more than its files' work).
            left = NS * (runs.before(folder.files) - runs.before(start))
            now = self.share(self.done + cost - left)
            if now != share:
                # Rescaled: the rest of the folder is cut anew to it.
                count = min(folder.files - start, max(1, int(round(left / now))))
                share, before, k = now, made, 0
                runs = Shards(folder, count, moves, start)
                continue
            item = shard(made, before + len(runs.kept), *runs.run(r))
            made += 1
            k += 1
            yield self._unit([item], share)
        self.done += cost
        self.pack_share = self._advance(self.done)


def units(folders, slots, inline_max=None, unit_seconds=UNIT_MAX_SECONDS, meter=None):
    """The units of a stream of folders for `slots` processes at once, as
    they are cut. The walk is read LOOKAHEAD_FILES ahead first: a job
    smaller than that is cut into whole rounds of `slots` shares of its
    work, each of `unit_seconds` or up to ROUNDS_SLACK more, so that its
    last round leaves no slot idle (for one slot, shares of
    `unit_seconds`); in a larger one, what was looked at is cut into
    `slots` shares of its work (or shares of `unit_seconds`, when that is
    less), and the rest streams in shares of `unit_seconds`. The same
    folders, sizes and slots always give the same units, as long as the
    `meter` was told nothing."""
    folders = iter(folders)
    ahead, files, finished = [], 0, True
    for folder in folders:
        ahead.append(folder)
        files += folder.files
        if files >= LOOKAHEAD_FILES:
            finished = False
            break
    # What is ahead is cut into no fewer units than slots, even when the
    # walk goes on: a first huge folder must not make one unit.
    per_slot = sum(folder.cost for folder in ahead) / max(1, slots)
    cap = per_slot if 0 < per_slot < unit_seconds else None
    seconds, rounds = unit_seconds, None
    if finished and per_slot > 0 and slots > 1:
        seconds = per_slot / max(1, math.ceil(per_slot / unit_seconds - ROUNDS_SLACK))
        cap = per_slot
        rounds = (per_slot * slots, slots, unit_seconds)
    cutter = Cutter(seconds, inline_max, cap=cap, meter=meter, rounds=rounds)
    for folder in ahead:
        for unit in cutter.add(folder):
            yield unit
    del ahead
    if not finished and cap is not None:
        for unit in cutter.flush():
            yield unit
        cutter = Cutter(unit_seconds, inline_max, cutter.number, meter=meter)
    for folder in folders:
        for unit in cutter.add(folder):
            yield unit
    for unit in cutter.flush():
        yield unit


# ---- the plan file: the units one after another, each checked ----

HEADER = struct.Struct('>4sII')  # 'unit', 'rest' or 'end.', length, crc32
MAGIC = 'unit'
END = 'end.'
# The rest of a unit that failed at a file under --keep-going, run under
# its unit's number (pieces.py): no unit of the plan, so not counted.
REST = 'rest'


def plan_record(data, magic=MAGIC):
    return HEADER.pack(magic, len(data), zlib.crc32(data) & 0xffffffff) + data


def read_plan(f):
    """([(offset, length)] of the whole, undamaged unit records of a plan
    file, up to the first that is cut or damaged; and whether its end
    record came after them, that is, whether the plan was finished). The
    records are checked here and read again where they are needed, so
    that a resumed run does not hold the whole plan."""
    offset, found = 0, []
    while True:
        head = f.read(HEADER.size)
        if len(head) < HEADER.size:
            return found, False
        magic, length, crc = HEADER.unpack(head)
        data = f.read(length)
        if magic not in (MAGIC, END, REST) or len(data) < length or \
                zlib.crc32(data) & 0xffffffff != crc:
            return found, False
        if magic == END:
            return found, data == str(len(found))
        if magic == MAGIC:
            found.append((offset + HEADER.size, length))
        offset += HEADER.size + length
