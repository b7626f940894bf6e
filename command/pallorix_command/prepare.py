"""The units a run feeds to the engine: a fresh plan cut from the walk, or
the stored plan of a resumed run held against the source as it is now."""
import collections
import os

from pallorix_command import audit, display, pieces, plan, state
from pallorix_command.ledger import UnitState
from pallorix_command.terminal import say


class Changed(Exception):
    """Kept for its callers: a changed source no longer stops a resume."""


def prepare(options, job_state, slots, resume):
    """The units to run: (iterator of UnitState, files proven before,
    total files or None while the plan streams). A plan is cut by work
    alone; one stored by a version that sent units in their command line
    (its job says inline) is cut again with the cap that kept them short."""
    if resume:
        stored = check_resume(options, job_state)
        try:
            slots, capped, seconds = int(stored[4]), stored[5] == 'True', float(stored[6])
        except ValueError:
            raise state.StateError('%s: the job description is damaged; plan anew without '
                                   '--resume' % job_state.job)
        return resumed(options, job_state, slots=slots, capped=capped, seconds=seconds)
    about = state.describe_job(options.source, options.target, options.recursive, slots=slots,
                               inline=False, unit_seconds=options.unit_seconds)
    job_state.start(about)
    walk = plan.walk(options.source, options.target, options.recursive)
    # Told what each unit did cost, it cuts the later ones to their aim.
    meter = plan.Meter()
    cut = plan.units(walk, slots, unit_seconds=options.unit_seconds, meter=meter)
    return fresh(cut, job_state, meter), 0, None


def resume_check(options, job_state):
    """(whether the run resumes, the exit status when it ends here). A
    --resume needs the stored state of this very job: a finished job has
    nothing to resume (status 0), and none found stops the run (status 1)
    rather than convert everything unasked; the command without --resume
    starts afresh."""
    if not options.resume:
        return False, None
    if job_state.resumable():
        try:
            check_resume(options, job_state)
        except state.StateError as e:
            say(str(e))
            return False, 1
        return True, None
    where = display.escaped_path(job_state.folder)
    if this_job(options, state.parse_job(job_state.finished_job())):
        say('nothing to resume: this job converted everything (state in %s)' % where)
        return False, 0
    say('no state of this job to resume in %s; the same command without --resume '
        'converts everything' % where)
    return False, 1


def this_job(options, stored):
    return stored is not None and stored[:4] == (state.JOB_FORMAT, options.source,
                                                 options.target, str(options.recursive))


def check_resume(options, job_state):
    """The stored job's description, when it is this job's."""
    stored = state.parse_job(job_state.read_job())
    if not this_job(options, stored):
        raise state.StateError(
            '%s holds the state of another job; give --state DIR for this one, or '
            'remove that folder' % display.escaped_path(job_state.folder))
    return stored


def fresh(cut, job_state, meter=None):
    count = 0
    for unit in cut:
        data = plan.encoded(unit)
        ref = job_state.add_unit(data)
        count = unit.number
        yield metered(UnitState(unit.number, ref, unit.items), meter, unit)
    job_state.end_plan(count)


def metered(unit_state, meter, unit):
    plan.metered(unit_state, meter, unit.cost)
    return unit_state


def resumed(options, job_state, slots, capped, seconds):
    """The stored plan without the units that proved their end, and what
    the source gained since. Every stored unit must keep to SOURCE_DIR
    and TARGET_DIR. Names gone are left to their units, which count them;
    new names, new folders and files changed since their output was made
    run as new units, and one line says what changed. A plan that was not
    finished is cut again as the first run cut it while its stored part
    comes out the same."""
    stored, finished = job_state.stored_units()
    proven = job_state.proven()
    # Units that failed at files under --keep-going: what is left of them.
    parts = job_state.pieces()
    rests = []
    todo, changed = [], collections.OrderedDict()
    total = done_before = 0
    redo = []
    # The stored units are cut again to the shares they were cut to.
    meter = plan.Meter(replay={})
    # A plan stored before pictures were costed by their headers has no
    # shares: it is cut again by its files' sizes, as it was.
    headers = True
    for number, (offset, length) in enumerate(stored, 1):
        unit = plan.decoded(job_state.read_unit(offset, length))
        check_unit(options, job_state, unit)
        total += unit.files
        if unit.share is None:
            headers = False
        else:
            meter.replay[number] = unit.share
        if number in proven and audit.holds(unit, proven[number]):
            done_before += proven[number][0]
            for item in unit.items:
                newer = changed_since_output(item)
                if newer:
                    changed.setdefault(item.src, (item.dst, []))[1].extend(newer)
            continue
        # A unit that failed at files under --keep-going runs what is left,
        # while what it settled is still there.
        left = None
        if number in parts:
            if pieces.holds(unit, parts[number]):
                left = pieces.remainder(unit, parts[number])
            else:
                redo.append(number)
        if left is not None and left[0]:
            items, origins, settled_files, size, _ = left
            done_before += settled_files
            gone, _, cut, failed = parts[number][1:]
            settled = pieces.Settled(number, '%d+%d' % (offset, length), settled_files, gone,
                                     size, cut, failed)
            rest = pieces.attach(UnitState(number, None, items), settled, origins)
            rests.append((rest, items))
            todo.append(rest)
            continue
        if number in proven:
            # Its outputs were deleted or changed since its proof.
            redo.append(number)
        todo.append(metered(UnitState(number, '%d+%d' % (offset, length), unit.items), meter,
                            unit))
    keep = stored[-1][0] + stored[-1][1] if stored else 0
    job_state.start(job_state.read_job(), keep_plan=keep)
    for number in redo:
        job_state.add_redo(number)
    for rest, items in rests:
        rest.ref = job_state.add_rest(plan.encoded(plan.Unit(rest.number, items)))
    count = len(stored)
    if finished:
        differs = source_change(options, job_state, stored) is not None
    else:
        count, added, differs = recut(options, job_state, stored, slots, capped, seconds, todo,
                                      meter, headers)
        total += added
    gone = new = 0
    if differs:
        extra, gone, new = grown(options, job_state, stored, proven, changed)
    else:
        extra = [(folder_of(src, dst, names), True) for src, (dst, names) in changed.items()]
    files, planned = 0, count
    cap = plan.INLINE_MAX_BYTES if capped else None
    for unit in extra_units(extra, count, seconds, cap):
        ref = job_state.add_unit(plan.encoded(unit))
        count = unit.number
        files += unit.files
        todo.append(UnitState(unit.number, ref, unit.items))
    total += files
    # Its end goes on once, after every unit: a plan kept up to its last
    # unit without it would be cut anew by the next --resume.
    job_state.end_plan(count)
    again = sum(len(names) for _, names in changed.values())
    if gone or new or again:
        # Names of an unfinished plan that were not planned yet look new.
        say('the source changed since this job was planned: %d gone, %d %s, %d changed since '
            'their output was made; %d files to convert in %d new unit%s'
            % (gone, new, 'new' if finished else 'new or not planned yet', again, files,
               count - planned, '' if count - planned == 1 else 's'))
    if redo:
        say('%d finished units run again: their outputs in the target are gone or not the '
            'size they were' % len(redo))
    return iter(todo), done_before, total


def folder_of(src, dst, names):
    """A folder of `names` to plan, costed from its sample."""
    sizes, works, step = plan.sampled(src, names)
    return plan.Folder(src, dst, names, sizes, step, works=works)


def recut(options, job_state, stored, slots, capped, seconds, todo, meter, headers):
    """The rest of an unfinished plan, cut as the first run cut it (its
    stored shares replayed by `meter`; by sizes where it was stored
    without costs from `headers`): (units in the plan, files added,
    whether the stored part came out otherwise, in which case nothing was
    added)."""
    walk = plan.walk(options.source, options.target, options.recursive, headers=headers)
    count = added = 0
    cap = plan.INLINE_MAX_BYTES if capped else None
    for unit in plan.units(walk, slots, inline_max=cap, unit_seconds=seconds, meter=meter):
        count = unit.number
        if unit.number <= len(stored):
            offset, length = stored[unit.number - 1]
            if not same_work(plan.decoded(job_state.read_unit(offset, length)), unit):
                return len(stored), 0, True
            continue
        ref = job_state.add_unit(plan.encoded(unit))
        added += unit.files
        todo.append(metered(UnitState(unit.number, ref, unit.items), meter, unit))
    if count < len(stored):
        return len(stored), 0, True
    return count, added, False


def check_unit(options, job_state, unit):
    """A stored unit's folders are SOURCE_DIR's and their mirrors under
    TARGET_DIR, its names plain names: a plan rewritten to name other
    folders would read or write where the job never would."""
    for item in unit.items:
        names = item.names or ()
        if item.dst == mirrored(options, item.src) and all(plain(n) for n in names):
            continue
        raise state.StateError(
            "the stored plan in %s names '%s' -> '%s', which is not this job's: it was not "
            "written by this command; remove that folder and run without --resume"
            % (display.escaped_path(job_state.folder), display.escaped_path(item.src),
               display.escaped_path(item.dst)))


def mirrored(options, src):
    """The target folder of a source folder of the job, or None."""
    if src == options.source:
        return options.target
    top = options.source.rstrip('/') + '/'
    if not options.recursive or not src.startswith(top):
        return None
    rest = src[len(top):]
    if os.path.normpath(rest) != rest or rest.split('/')[0] == '..':
        return None
    return os.path.join(options.target, rest)


def plain(name):
    return name not in ('', '.', '..') and '/' not in name and '\0' not in name


def changed_since_output(item):
    """The names of a proven item whose file changed (its inode's change
    time) after its output was written; those whose output is not there
    are not told apart here."""
    newer = []
    for name in item.names or ():
        try:
            source = os.stat(os.path.join(item.src, name)).st_ctime
            output = os.stat(os.path.join(item.dst, plan.stem(name) + '.jpg')).st_mtime
        except OSError:
            continue
        if source > output:
            newer.append(name)
    return newer


def grown(options, job_state, stored, proven, changed):
    """The source held against the stored plan name by name: ([(folder,
    partial)] to convert, in the walk's order, names gone, names new). A
    folder the plan lacks runs whole; a known one runs its new and
    changed names as shards; one whose whole-folder unit runs again lists
    itself."""
    covered, listed = {}, set()
    for number, (offset, length) in enumerate(stored, 1):
        for item in plan.decoded(job_state.read_unit(offset, length)).items:
            covered.setdefault(item.src, set()).update(item.names or ())
            if item.whole and number not in proven:
                listed.add(item.src)
    extra, gone, new = [], 0, 0
    for now in plan.walk(options.source, options.target, options.recursive):
        known = covered.pop(now.src, None)
        if known is None:
            new += now.files
            extra.append((now, False))
            continue
        if now.names is None:
            gone += len(known)
            continue
        again = set(changed.get(now.src, (None, ()))[1])
        names = [n for n in now.names if n not in known or n in again]
        new += sum(1 for n in now.names if n not in known)
        gone += len(known) - sum(1 for n in now.names if n in known)
        if names and now.src not in listed:
            extra.append((folder_of(now.src, now.dst, names), True))
    gone += sum(len(names) for names in covered.values())
    return extra, gone, new


def extra_units(folders, number, seconds, cap):
    """Units of (folder, partial) after unit `number`: a partial folder is
    cut into shards of the names it holds (a whole-folder unit would list
    and convert the rest again); the others as a plan cuts them."""
    cutter = plan.Cutter(seconds, cap, number)
    for folder, partial in folders:
        if not partial:
            for unit in cutter.add(folder):
                yield unit
            continue
        for unit in cutter.flush():
            yield unit
        count = max(1, min(folder.files, int(round(folder.cost / seconds))))
        runs = list(plan.Shards(folder, count))
        for k, (names, size) in enumerate(runs):
            cutter.number += 1
            yield plan.Unit(cutter.number, [plan.Item(
                folder.src, folder.dst, '%d/%d' % (k + 1, len(runs)), names, size,
                folder.step > 1)])
    for unit in cutter.flush():
        yield unit


def same_work(old, new):
    return [(i.src, i.dst, i.part, i.names) for i in old.items] == \
        [(i.src, i.dst, i.part, i.names) for i in new.items]


def stored_folders(job_state, stored):
    """(folder, names) of the stored plan in its order, shards joined."""
    folder, names = None, None
    for offset, length in stored:
        for item in plan.decoded(job_state.read_unit(offset, length)).items:
            if item.src == folder and item.part:
                names.extend(item.names)
                continue
            if folder is not None:
                yield folder, names
            folder, names = item.src, list(item.names) if item.names is not None else None
    if folder is not None:
        yield folder, names


def source_change(options, job_state, stored):
    """What differs between the stored plan's folders and the source now,
    in the first folder where they part; None when the names agree. Only
    as far as the stored plan goes."""
    walk = plan.walk(options.source, options.target, options.recursive)
    for folder, before in stored_folders(job_state, stored):
        now = next(walk, None)
        if now is None or now.src != folder:
            if now is not None and not os.path.isdir(folder):
                return "'%s' is gone" % display.escaped_path(folder)
            return "the folders below '%s' are not the same" % display.escaped_path(
                os.path.dirname(folder) or folder)
        if (before is None) != (now.names is None):
            return "'%s' %s" % (display.escaped_path(folder),
                                'cannot be listed now' if now.names is None else
                                'can be listed now')
        if before is None:
            continue
        old, new = set(before), set(now.names)
        added = [n for n in now.names if n not in old]
        gone = [n for n in before if n not in new]
        if added or gone:
            return "in '%s', %d names added%s, %d gone%s" % (
                display.escaped_path(folder), len(added), examples(added), len(gone),
                examples(gone))
    if next(walk, None) is not None:
        return 'there are new folders'
    return None


def examples(names):
    if not names:
        return ''
    shown = ', '.join("'%s'" % display.escaped_path(n) for n in names[:3])
    return ' (%s%s)' % (shown, ', ...' if len(names) > 3 else '')
