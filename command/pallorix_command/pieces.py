"""The rest of a unit that failed at a file under --keep-going.

The names after the failed one in its item, and the unit's later items,
run as a piece of the unit, under its number, so that every file that can
be converted is. A file's place is its place among a shard's names, or,
in a whole folder (listed by its job), in the folder's listing looked at
anew, which on a folder that did not change is the job's own order: the
rest of a whole folder is a shard of the names after the failed one, and
a later name of the same stem still comes after the earlier ones and
wins, as in the single job.

What a unit's pieces settled goes into the state as a `part` line (its
files converted and gone, the failed files, how far the pieces went), so
that a --resume runs the failed files and what the pieces did not reach,
and nothing else of the unit. Once a piece runs the last of it without a
failed file left, the unit gets its proof as any unit does: its counts
over every piece, and the size of all its outputs.

A Slurm unit that ended without proof (its task killed, cancelled, out of
time, its node lost) is cut the same way after the files its records
name, but for the one it was at (progress): the rest is a piece with no
failed file. A task that Slurm runs again cuts the same rest from its own
records (sure, again), so that what it runs is what the follower holds.
"""
import errno
import os
import re

from pallorix_command import audit, plan

END = 'end'
# What a piece's item is of its unit: the rest of a plan item from the
# pieces' cut on (or a later item, as it is), or failed files run again.
REST, RETRY = 'rest', 'retry'


class Settled(object):
    """What the pieces of one unit settled: its plan unit's reference,
    files converted and gone, the size of their outputs (None: not known),
    the failed files [(item, name)] of the plan unit's items, and how far
    the pieces went in order: None (not yet), (item, name) (through that
    name) or END."""

    def __init__(self, number, ref, converted=0, gone=0, size=0, cut=None, failed=()):
        self.number, self.ref = number, ref
        self.converted, self.gone, self.size, self.cut = converted, gone, size, cut
        self.failed = list(failed)

    def keep(self, job_state):
        job_state.add_part(self.number, self.converted, self.gone, self.size, self.cut,
                           self.failed)

    def add_size(self, size):
        self.size = None if self.size is None or size is None else self.size + size


def attach(unit_state, settled, origins):
    """Makes a run's unit a piece: `origins` says of each of its items
    which item of the plan unit it is of, and how (REST or RETRY)."""
    unit_state.settled, unit_state.origins = settled, origins
    return unit_state


def listed(item):
    """A whole folder's regular files in listing order, as its job lists
    them; the plan's names where it cannot be listed now."""
    files = plan.listing(item.src)[0]
    return files if files is not None else list(item.names or ())


def after(order, name, planned):
    """The names of `order` after `name`. Where the name is not in it (gone
    since it failed), those that were not before it in the plan."""
    try:
        return order[order.index(name) + 1:]
    except ValueError:
        pass
    planned = list(planned or ())
    before = set(planned[:planned.index(name)]) if name in planned else set()
    return [n for n in order if n not in before and n != name]


def rest_label(part):
    return part if part.endswith(REST) else ('%s %s' % (part, REST)).strip()


# A write that fails so fails for every output of the disk.
FULL_DISK = re.compile(r'^(IOError|OSError): \[Errno (%d|%d|%d)\]' % (
    errno.ENOSPC, errno.EDQUOT, errno.EROFS))


def of_the_target(item, name, exception):
    """Whether a file's fault is its target folder's: the output could
    not be written there (a full or read-only disk, a target that is no
    folder). The rest would fail file by file in the same way."""
    output = os.path.join(item.dst, plan.stem(name) + '.jpg')
    return (output in exception or repr(output) in exception or
            FULL_DISK.match(exception) is not None or not os.path.isdir(item.dst))


def cut(job_state, unit, index, name, exception, attempt):
    """A piece's attempt failed at file `name` of its item `index`: what it
    settled goes into the state, and the rest is cut. Returns (the rest's
    (reference, items, settled, origins), or None when nothing is left;
    the names it counted gone), or None where the name cannot be placed or
    the fault is the target's (the unit then ends there, as it did
    before)."""
    piece = job_state.stored_unit(unit.ref)
    items = piece.items
    settled = getattr(unit, 'settled', None) or Settled(unit.number, unit.ref)
    origins = getattr(unit, 'origins', None) or [(i, REST) for i in range(len(items))]
    item = items[index]
    if of_the_target(item, name, exception):
        return None
    origin, kind = origins[index]
    lines = attempt.converted - attempt.item_base  # the failed file's line among them
    if item.whole:
        order = listed(item)
        rest = after(order, name, item.names)
        before = order[:len(order) - len(rest) - (name in order)]
        present = set(order)
        # The plan's names that its job could not have converted.
        gone = sum(1 for n in item.names or () if n not in present)
    else:
        try:
            at = item.names.index(name)
        except ValueError:
            return None
        rest = item.names[at + 1:]
        before = item.names[:at]
        gone = max(0, at - (lines - 1))
    gone += attempt.gone
    settled.converted += max(0, attempt.converted - 1)
    settled.gone += gone
    # The items it ended told their outputs' size; the one it failed in
    # did not.
    settled.add_size(audit.unit_size(attempt))
    settled.add_size(sizes(item.dst, before)[1])
    # Everything of the piece before the failed file ran: its failed files
    # run again are settled.
    ran = set()
    for j in range(index):
        if origins[j][1] == RETRY:
            ran.update((origins[j][0], n) for n in items[j].names)
    if kind == RETRY:
        ran.update((origin, n) for n in item.names[:item.names.index(name)])
    settled.failed = [f for f in settled.failed if f not in ran]
    if (origin, name) not in settled.failed:
        settled.failed.append((origin, name))
    if kind == REST:
        settled.cut = (origin, name)
    settled.keep(job_state)
    rest_items, rest_origins = [], []
    if rest:
        label = item.part if kind == RETRY else rest_label(item.part)
        rest_items.append(plan.Item(item.src, item.dst, label, rest))
        rest_origins.append((origin, kind))
    rest_items += items[index + 1:]
    rest_origins += origins[index + 1:]
    if not rest_items:
        return None, gone
    ref = job_state.add_rest(plan.encoded(plan.Unit(unit.number, rest_items)))
    return (ref, rest_items, settled, rest_origins), gone


def ended(job_state, unit, attempt):
    """A piece proved its end: the unit is proven when no failed file is
    left of it, else what its pieces settled is kept."""
    settled = unit.settled
    settled.converted += attempt.converted
    settled.gone += attempt.gone
    settled.add_size(audit.unit_size(attempt))
    ran = set()
    for item, (origin, kind) in zip(job_state.stored_unit(unit.ref).items, unit.origins):
        if kind == RETRY:
            ran.update((origin, n) for n in item.names)
    settled.failed = [f for f in settled.failed if f not in ran]
    # Its last item ran to the unit's end.
    settled.cut = END
    if settled.failed:
        settled.keep(job_state)
        return
    # The size of all its outputs, as audit.holds sums them: one output
    # may be made by names of two pieces.
    size = 0
    for item in job_state.stored_unit(settled.ref).items:
        size += sizes(item.dst, item.names or [])[1]
    job_state.add_done(settled.number, settled.converted, settled.gone, size)


def sizes(folder, names):
    """(outputs missing, their total size) of the outputs of `names` in
    the target folder: one stat an output."""
    missing = total = 0
    for name in audit.output_names(names):
        try:
            total += os.stat(os.path.join(folder, name)).st_size
        except OSError:
            missing += 1
    return missing, total


def holds(whole, stored):
    """Whether the outputs that a unit's pieces settled are still there,
    with the size they had, before a --resume runs only what is left."""
    converted, gone, size, cut, failed = stored
    missing, total = settled_outputs(whole, cut, failed)
    return missing <= gone and (size is None or total == size)


def settled_outputs(whole, cut, failed):
    """(outputs missing, their total size) of the files of plan unit
    `whole` that its pieces settled: those through the cut, but the
    failed ones."""
    failed = set(failed)
    missing = total = 0
    for index, item in enumerate(whole.items):
        if cut in (None, END) or index < cut[0]:
            if cut is None:
                break
            names = item.names or []
        elif index == cut[0]:
            order = listed(item) if item.whole else list(item.names or ())
            # Through the cut's name: a failed file there is left out below.
            names = order[:order.index(cut[1]) + 1] if cut[1] in order else []
        else:
            break
        names = [n for n in names if (index, n) not in failed]
        lost, made = sizes(item.dst, names)
        missing += lost
        total += made
    return missing, total


def remainder(whole, stored):
    """What is left of plan unit `whole` by what its pieces settled
    (State.pieces): (items, origins, converted, size, names run again). The
    failed files run again, each with the later names of its stem that
    ran after it (whose output must win again), then the rest from the
    cut on."""
    converted, gone, size, cut, failed = stored
    items, origins, again = [], [], 0
    for index, item in enumerate(whole.items):
        wanted = [name for at, name in failed if at == index]
        if not wanted:
            continue
        order = list(item.names or ()) if not item.whole else listed(item)
        # Settled names reach no further than the cut.
        limit = len(order)
        if cut not in (None, END) and cut[0] == index and cut[1] in order:
            limit = order.index(cut[1]) + 1
        wanted_set, stems, names = set(wanted), set(), []
        for name in order[:limit]:
            if name in wanted_set:
                stems.add(plan.stem(name))
                names.append(name)
            elif plan.stem(name) in stems:
                names.append(name)
                again += 1
        names += [name for name in wanted if name not in set(names)]
        items.append(plan.Item(item.src, item.dst, ('%s retry' % item.part).strip(), names))
        origins.append((index, RETRY))
    if cut is None:
        start = 0
    elif cut == END:
        start = len(whole.items)
    else:
        index, name = cut
        item = whole.items[index]
        order = listed(item) if item.whole else list(item.names or ())
        rest = after(order, name, item.names)
        if rest:
            items.append(plan.Item(item.src, item.dst, rest_label(item.part), rest))
            origins.append((index, REST))
        start = index + 1
    for index in range(start, len(whole.items)):
        items.append(whole.items[index])
        origins.append((index, REST))
    # What those run again make was in the size already.
    return items, origins, max(0, converted - again), None if again else size, again


def position_before(order, name):
    """The name before `name` in `order`: None where it is the first, or
    not in it (False)."""
    if name not in order:
        return False
    at = order.index(name)
    return order[at - 1] if at else None


def progress(job_state, unit, attempt):
    """An attempt that ended without proof (its task killed, preempted,
    out of time, its node failed) converted files: those it is sure of
    are settled, and the rest of the unit runs as a piece, with no failed
    file. The file it was at last may be cut short and is not settled: a
    progress line names a file as its output is written. Returns (the
    rest's (reference, items, settled, origins), files settled, names
    counted gone), or None where nothing is kept (no file sure, nothing
    left but its proof, a piece of failed files run again)."""
    if unit.ref is None:
        return None
    items = job_state.stored_unit(unit.ref).items
    origins = getattr(unit, 'origins', None) or [(i, REST) for i in range(len(items))]
    found = sure(items, attempt, any(kind == RETRY for _, kind in origins))
    if found is None:
        return None
    through, name, converted, gone, rest_items, at = found
    rest_origins = [origins[i] for i in at]
    settled = getattr(unit, 'settled', None) or Settled(unit.number, unit.ref)
    settled.converted += converted
    settled.gone += gone
    settled.cut = (origins[through][0], name)
    # The size of what is settled so far, as a --resume holds it.
    settled.size = settled_outputs(job_state.stored_unit(settled.ref), settled.cut, settled.failed)[1]
    settled.keep(job_state)
    ref = job_state.add_rest(plan.encoded(plan.Unit(unit.number, rest_items)))
    return (ref, rest_items, settled, rest_origins), converted, gone


def sure(items, attempt, retry=False):
    """What an attempt at `items` that ended without proof surely did, by
    its records (the ledger's Attempt, or Told): (the item and the name it
    is sure through, files converted and names gone up to there, the rest
    of the items, and for each the index of the item it is of), or None
    where nothing is sure or nothing but its proof is left. The follower
    and a task that Slurm runs again both go by it, so that the rest the
    task runs is the one the follower holds."""
    current = attempt.item
    if current is None or not 0 <= current < len(items) or retry:
        return None
    ended = getattr(attempt, 'ended_items', set())
    lines = attempt.converted - attempt.item_base
    told = attempt.last_told
    converted, gone = attempt.converted, attempt.gone
    # Where it is sure to have got: the end of the item it was in, a name
    # before the one it was at, or else the end of the item before.
    through, name = current - 1, None
    if current in ended:
        through, name = current, last_name(items[current])
    elif lines > 0 and told is not None and told[0] == current:
        item = items[current]
        order = listed(item) if item.whole else list(item.names or ())
        before = position_before(order, told[1])
        if before is False:
            return None
        if before is not None:
            through, name = current, before
            converted -= 1
            if item.whole:
                present = set(order)
                gone += sum(1 for n in item.names or () if n not in present)
            else:
                # Names before the one it was at that it did not convert.
                gone += max(0, order.index(told[1]) - (lines - 1))
    if name is None:
        # Nothing of the item it was in is kept: it runs as planned.
        converted = attempt.item_base
    if through >= 0 and name is None:
        if through not in ended:
            return None
        name = last_name(items[through])
    if through < 0 or name is None or converted <= 0:
        return None
    item = items[through]
    order = listed(item) if item.whole else list(item.names or ())
    rest = after(order, name, item.names)
    rest_items, at = [], []
    if rest:
        rest_items.append(plan.Item(item.src, item.dst, rest_label(item.part), rest))
        at.append(through)
    rest_items += items[through + 1:]
    at += range(through + 1, len(items))
    if not rest_items:
        # Killed between its last file and its proof: it runs again whole.
        return None
    return through, name, converted, gone, rest_items, at


def note(run, kind, fields):
    """Keeps on `run` (the ledger's Attempt, or Told) what `sure` goes by,
    from one of its records: the item it is in, the files converted (before
    that item, and in all), the name of the last one told, the names gone,
    the items ended."""
    if kind == 'I':
        run.item, run.item_base = int(fields[0]), run.converted
    elif kind == 'L':
        run.converted += int(fields[0])
        text = fields[1]
        run.last_told = (run.item, text[text.rfind('\n', 0, len(text) - 1) + 1:-1]
                         .partition(' ')[2])
    elif kind == 'P':
        run.converted += 1
    elif kind == 'C':
        run.gone += int(fields[2])
        run.ended_items.add(int(fields[0]))


class Told(object):
    """What one run of a unit told in its records, as the ledger's Attempt
    keeps it, for `sure`: a task that Slurm runs again reads its earlier
    runs so."""

    def __init__(self, items):
        self.count = len(items)
        self.item, self.item_base, self.converted, self.gone = None, 0, 0, 0
        self.last_told, self.ended_items = None, set()
        self.broken = False  # it told what its unit cannot have

    def on_record(self, kind, fields):
        if kind in ('A', 'O', 'X') and int(fields[0]) >= self.count:
            self.broken = True
        else:
            note(self, kind, fields)


def retried(items):
    """Whether a unit's items are failed files run again (remainder labels
    them so): nothing of such a piece is kept."""
    return any(item.part.endswith(RETRY) for item in items)


def again(items, runs):
    """What a task that Slurm runs again runs of a unit it had begun: the
    rest after what its earlier runs surely converted, each run's told
    (records) against what that run ran; the items as they were where
    nothing is sure."""
    for run in runs:
        told = Told(items)
        for kind, fields in run:
            told.on_record(kind, fields)
        found = None if told.broken or not told.converted else sure(items, told, retried(items))
        if found is not None:
            # As the follower reads it back from the plan.
            items = plan.decoded(plan.encoded(plan.Unit(0, found[4]))).items
    return items


def last_name(item):
    """The last name of an item in its job's order, or None."""
    order = listed(item) if item.whole else list(item.names or ())
    return order[-1] if order else None
