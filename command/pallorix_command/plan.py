"""The plan: which folders a job covers and how their files are cut into
units of work, each one command line for GNU parallel.

A unit is a list of items, run one after another. An item is one folder's
job: either the whole folder, listed by the job itself as the single job
lists it, or a shard, a subset of the folder's regular files in listing
order, which the unit hands to the job in place of the listing.
"""
import base64
import os
import stat
import zlib

# Below this many files a shard costs more in start-up than it saves.
SHARD_MIN = 16
# Units of at most this many files keep the job log, the progress display
# and --resume fine-grained on large jobs.
UNIT_MAX_FILES = 2000
# One interpreter start-up (importing numpy and cv2), in files' worth of
# work: what a folder costs beyond its files when small folders share a unit.
START_COST = 32
# An encoded unit stays well below the 128 KiB the kernel allows one
# argument, which the command line must fit in after GNU parallel has
# hex-encoded it for ssh and a remote shell has it as one string.
UNIT_MAX_BYTES = 32 * 1024

FORMAT = 'pallorix-unit-1'


class Folder(object):
    """A folder of the job: `names` are its regular files in listing order,
    or None when it cannot be listed (its job then fails as the single
    job's does)."""

    def __init__(self, src, dst, names):
        self.src, self.dst, self.names = src, dst, names

    @property
    def files(self):
        return len(self.names) if self.names is not None else 0


class Item(object):
    """One folder's job inside a unit. `names` is None for the whole folder;
    `part` says which shard ('2/5'), empty for the whole folder."""

    def __init__(self, src, dst, files, part='', names=None):
        self.src, self.dst, self.files, self.part, self.names = src, dst, files, part, names

    def describe(self):
        text = repr(self.src)
        if self.part:
            text += ' (shard %s, %d files)' % (self.part, self.files)
        return text


def listing(folder):
    """(regular files, real subfolders) of a folder, in listing order, or
    (None, []) when it cannot be listed."""
    try:
        names = os.listdir(folder)
    except OSError:
        return None, []
    files, subfolders = [], []
    for name in names:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            files.append(name)
            continue
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            continue
        if stat.S_ISDIR(mode):
            subfolders.append(name)
    return files, subfolders


def identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def folders(source, target, recursive):
    """The job's folders, SOURCE first, then (with `recursive`) every real
    folder below it depth first in listing order, each mirrored under
    TARGET. A target strictly inside the source is not walked into: it
    holds the outputs of an earlier run, not pictures to convert."""
    skip = identity(target) if recursive else None
    if skip is not None and skip == identity(source):
        skip = None
    result = []
    pending = [(source, target)]
    while pending:
        src, dst = pending.pop()
        files, subfolders = listing(src)
        result.append(Folder(src, dst, files))
        if not recursive:
            break
        below = []
        for name in subfolders:
            path = os.path.join(src, name)
            if skip is not None and identity(path) == skip:
                continue
            below.append((path, os.path.join(dst, name)))
        pending.extend(reversed(below))
    return result


def shards(names, count):
    """Cuts a folder's files into `count` runs of near-equal size. Files whose
    outputs clash (the same name up to the last extension) go into the run
    of the first of them, so that the later-listed one still wins; each run
    keeps listing order."""
    runs = [[] for _ in range(count)]
    run_of = {}
    current = 0
    for position, name in enumerate(names):
        key = os.path.splitext(name)[0]
        if key not in run_of:
            while current < count - 1 and position * count >= (current + 1) * len(names):
                current += 1
            run_of[key] = current
        runs[run_of[key]].append(name)
    return [run for run in runs if run]


def split_folder(folder, count):
    """The folder as `count` (or more, where one would not fit in a command
    line) shard units."""
    while True:
        runs = shards(folder.names, count)
        units = [[Item(folder.src, folder.dst, len(run), '%d/%d' % (k + 1, len(runs)), run)]
                 for k, run in enumerate(runs)]
        if all(fits(unit) for unit in units) or count >= len(folder.names):
            return units
        count = min(count * 2, len(folder.names))


def files_per_unit(folders, slots):
    total = sum(f.files for f in folders)
    return min(UNIT_MAX_FILES, max(SHARD_MIN, -(-total // max(1, slots))))


def units(folders, slots):
    """The units for `slots` processes at once. A folder with more files than
    a unit's share is cut into shards of a unit each; smaller folders go
    whole, consecutive ones sharing a unit up to about one share."""
    share = files_per_unit(folders, slots)
    result = []
    pack, weight = [], 0
    for folder in folders:
        if folder.files > share:
            if pack:
                result.append(pack)
                pack, weight = [], 0
            result.extend(split_folder(folder, -(-folder.files // share)))
            continue
        item = Item(folder.src, folder.dst, folder.files)
        cost = folder.files + START_COST
        if pack and (weight + cost > share + START_COST or not fits(pack + [item])):
            result.append(pack)
            pack, weight = [], 0
        pack.append(item)
        weight += cost
    if pack:
        result.append(pack)
    return result


# A unit travels as one argument through GNU parallel, a shell and maybe
# ssh: NUL-separated fields (no name or path holds a NUL), compressed, in
# base64, whose letters no shell treats specially.

def joined(unit):
    fields = [FORMAT, str(len(unit))]
    for item in unit:
        fields += [item.src, item.dst, str(item.files), item.part]
        if item.names is None:
            fields.append('-')
        else:
            fields.append(str(len(item.names)))
            fields.extend(item.names)
    return '\0'.join(fields)


def encode(unit):
    return base64.b64encode(zlib.compress(joined(unit), 9))


def fits(unit):
    """Whether the encoded unit stays within UNIT_MAX_BYTES. Compressing is
    skipped while even incompressible text would fit (zlib's compressBound,
    then base64), which is the common case when small folders are packed."""
    raw = len(joined(unit))
    bound = raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 13
    if 4 * -(-bound // 3) <= UNIT_MAX_BYTES:
        return True
    return len(encode(unit)) <= UNIT_MAX_BYTES


def decode(text):
    fields = zlib.decompress(base64.b64decode(text)).split('\0')
    if fields[0] != FORMAT:
        raise ValueError('not a unit of this version of pallorix')
    fields.reverse()
    fields.pop()
    unit = []
    for _ in range(int(fields.pop())):
        src, dst, files, part, count = [fields.pop() for _ in range(5)]
        names = None if count == '-' else [fields.pop() for _ in range(int(count))]
        unit.append(Item(src, dst, int(files), part, names))
    if fields:
        raise ValueError('trailing fields in a unit')
    return unit
