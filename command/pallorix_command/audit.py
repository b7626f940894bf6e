"""The audit before a run reports success: the proofs of the units are
held against TARGET_DIR and the plan, not taken at their word.

Every output the plan expects must be in its target folder (one listing
of each), unless its source is gone for the command too and its unit
counted it gone; every unit's counts must cover its plan's names. The
same expectations tell --resume whether a proven unit's outputs are still
what it proved (held): their number and their total size. And names that
a unit on another machine counts gone are looked for here: a machine that
sees an empty folder where the others see the source (a mount that did not
mount) has not proven that they are gone.
"""
import itertools
import os

from pallorix_command import display, plan

# How many missing outputs a message names.
EXAMPLES = 3


def item_ended(attempt, fields):
    """A unit's C record: the size of the item's outputs, added to the
    attempt's; unknown (None) once an item does not tell it."""
    size = int(fields[3]) if len(fields) > 3 else None
    known = getattr(attempt, 'size', 0)
    attempt.size = None if known is None or size is None else known + size


def item_gone(attempt, fields):
    """A C record's count of the item's plan names gone, kept by item."""
    gone = int(fields[2])
    if gone:
        by_item = getattr(attempt, 'gone_by_item', None)
        if by_item is None:
            by_item = attempt.gone_by_item = {}
        by_item[int(fields[0])] = by_item.get(int(fields[0]), 0) + gone


def here_after_all(job_state, attempt):
    """(how many of the names the attempt counted gone are regular files
    for this machine, the folder of one), or (0, None). A name counts as
    gone only where this machine does not see it either."""
    by_item = getattr(attempt, 'gone_by_item', None)
    if not by_item:
        return 0, None
    unit = job_state.stored_unit(attempt.unit.ref)
    found, where = 0, None
    for index, gone in sorted(by_item.items()):
        if not 0 <= index < len(unit.items) or unit.items[index].names is None:
            continue
        item = unit.items[index]
        try:
            listed = set(os.listdir(item.src))
        except OSError:
            continue  # gone for us too
        # Only what is listed can be here: a stat each of those alone.
        present = sum(1 for name in item.names
                      if name in listed and os.path.isfile(os.path.join(item.src, name)))
        excess = gone - (len(item.names) - present)
        if excess > 0:
            found += excess
            where = where or item.src
    return found, where


def unit_size(attempt):
    """The size of an attempt's outputs for its proof (0 where it told
    no item's end)."""
    return getattr(attempt, 'size', 0)


def output_name(name):
    """The name the job gives the output of the source file `name`."""
    return plan.stem(name) + '.jpg'


def common_ext(names):
    """The extension of a name in the middle of the folder's listing: most
    of a folder's names share one. A name that ends with it and does not
    start with a dot has it as its last extension, and is cut without
    splitext's steps (which would be most of the audit's time)."""
    return os.path.splitext(names[len(names) // 2])[1] if names else ''


def output_names(names):
    """The set of output_name of every name."""
    ext = common_ext(names)
    if not ext:
        return set(itertools.imap(output_name, names))
    cut = -len(ext)
    found = set([name[:cut] + '.jpg' for name in names
                 if name.endswith(ext) and name[:1] != '.'])
    if len(found) < len(names):
        # Clashing stems, or names of other extensions: these one by one.
        found.update(output_name(name) for name in names
                     if not name.endswith(ext) or name[:1] == '.')
    return found


def all_there(names, there):
    """Whether the output of every name is among `there`, without a set of
    them: the audit holds one folder's listing, and no more."""
    ext = common_ext(names)
    if not ext:
        return all(output_name(name) in there for name in names)
    cut = -len(ext)
    return all((name[:cut] + '.jpg' if name.endswith(ext) and name[:1] != '.'
                else output_name(name)) in there for name in names)


def present(folder):
    """The names in a target folder, as a set; empty where it cannot be
    listed. One listing, with no look at each entry."""
    try:
        return set(os.listdir(folder))
    except OSError:
        return set()


class Findings(object):
    def __init__(self):
        self.missing = 0
        self.examples = []
        self.converted = 0
        self.gone = 0
        self.planned = 0
        self.counts = []   # units whose counts do not cover their plan
        self.unproven = []
        self.plan_whole = True
        self.unreadable = None  # why the state could not be read

    @property
    def failed(self):
        return bool(self.missing or self.counts or self.unproven or not self.plan_whole or
                    self.unreadable)

    def miss(self, path):
        self.missing += 1
        if len(self.examples) < EXAMPLES:
            self.examples.append(path)

    def problems(self):
        """What is wrong, one line each, in the user's words."""
        lines = []
        if self.unreadable:
            return [self.unreadable]
        if not self.plan_whole:
            lines.append('the stored plan is not whole')
        if self.unproven:
            lines.append('%d units have no proof (unit %s)' % (
                len(self.unproven), ', '.join(str(n) for n in self.unproven[:EXAMPLES])))
        if self.counts:
            number, files, converted, gone = self.counts[0]
            lines.append('the counts of %d units do not add up to their plan (unit %d: '
                         '%d files planned, %d converted, %d gone)'
                         % (len(self.counts), number, files, converted, gone))
        if self.missing:
            lines.append('%d outputs of the plan are missing from the target (%s%s)' % (
                self.missing, ', '.join("'%s'" % display.escaped_path(p)
                                        for p in self.examples),
                ', ...' if self.missing > len(self.examples) else ''))
        return lines


def stored_units(job_state):
    """The stored plan's units, in order, and whether the plan is whole."""
    stored, finished = job_state.stored_units()

    def units():
        for offset, length in stored:
            yield plan.decoded(job_state.read_unit(offset, length))
    return units(), finished


def audit(job_state):
    """Findings of a run whose units all proved their end: the outputs
    against the target folders, the proofs' counts against the plan."""
    found = Findings()
    proven = job_state.proven()
    units, found.plan_whole = stored_units(job_state)
    seen_gone = {}
    folder, entries = None, []
    for unit in units:
        proof = proven.get(unit.number)
        found.planned += unit.files
        if proof is None:
            found.unproven.append(unit.number)
            continue
        converted, gone = proof[0], proof[1]
        found.converted += converted
        found.gone += gone
        # A whole folder's job converts what it lists: new names add to
        # its count, never less than its plan.
        covered = converted + gone
        if covered < unit.files or (covered != unit.files and
                                    not any(i.whole for i in unit.items)):
            found.counts.append((unit.number, unit.files, converted, gone))
        for item in unit.items:
            if item.names is None:
                continue
            if item.dst != folder:
                check_folder(found, folder, entries, seen_gone)
                folder, entries = item.dst, []
            entries.append((unit.number, item.src, item.names))
    check_folder(found, folder, entries, seen_gone)
    # A unit that counted fewer names gone than the command finds gone
    # said it converted names whose outputs are not there.
    for number, paths in sorted(seen_gone.items()):
        excess = len(paths) - proven[number][1]
        if excess > 0:
            found.missing += excess
            found.examples += paths[:max(0, min(excess, EXAMPLES - len(found.examples)))]
    return found


def check_folder(found, folder, entries, seen_gone):
    """The outputs of one target folder's items, against one listing. An
    output missing is named once, however many names of one stem make it;
    where none of them is there any more, each counts against its unit's
    gone."""
    if folder is None:
        return
    there = present(folder)
    for number, src, names in entries:
        if all_there(names, there):
            continue
        sources = {}
        for name in names:
            output = output_name(name)
            if output not in there:
                sources.setdefault(output, []).append(name)
        for output, of in sorted(sources.items()):
            path = os.path.join(folder, output)
            if os.path.isfile(path):
                continue  # a listing cached by a network file system lags
            if any(os.path.isfile(os.path.join(src, name)) for name in of):
                found.miss(path)
            else:
                seen_gone.setdefault(number, []).extend([path] * len(of))


def holds(unit, proof):
    """Whether a proven unit's outputs are still what it proved: none
    missing beyond the names it counted gone, and, where the proof has
    it, their total size. One stat an output."""
    gone, size = proof[1], proof[2]
    missing = total = 0
    for item in unit.items:
        if item.names is None:
            continue
        for name in output_names(item.names):
            try:
                total += os.stat(os.path.join(item.dst, name)).st_size
            except OSError:
                missing += 1
    return missing <= gone and (size is None or total == size)
