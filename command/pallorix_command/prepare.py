"""The units a run feeds to the engine: a fresh plan cut from the walk, or
the stored plan of a resumed run held against the source as it is now."""
import os

from pallorix_command import display, engine, plan, run, state


class Changed(Exception):
    pass


def prepare(options, job_state, slots, resume):
    """The units to run: (iterator of run.UnitState, files proven before,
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


def check_resume(options, job_state):
    """The stored job's description, when it is this job's."""
    stored = state.parse_job(job_state.read_job())
    if stored is None or stored[:4] != (state.JOB_FORMAT, options.source, options.target,
                                        str(options.recursive)):
        raise state.StateError(
            '%s holds the state of another job; give --state DIR for this one, or '
            'remove that folder' % job_state.folder)
    return stored


def fresh(cut, job_state, meter=None):
    count = 0
    for unit in cut:
        data = plan.encoded(unit)
        ref = job_state.add_unit(data)
        count = unit.number
        yield metered(run.UnitState(unit.number, ref, unit.items), meter, unit)
    job_state.end_plan(count)


def metered(unit_state, meter, unit):
    plan.metered(unit_state, meter, unit.cost)
    return unit_state


def resumed(options, job_state, slots, capped, seconds):
    """The stored plan without the units that proved their end. The source
    is held against it by names, not sizes (a file mended after a failure
    may change size): names added or gone, folders new or gone, are
    refused with what changed. A plan that was not finished is cut again
    as the first run cut it; its stored part must come out the same."""
    stored, finished = job_state.stored_units()
    proven = job_state.proven()
    problem = source_change(options, job_state, stored) if finished else None
    if problem:
        raise Changed(changed_text(options, problem))
    keep = stored[-1][0] + stored[-1][1] if stored else 0
    job_state.start(job_state.read_job(), keep_plan=keep)
    todo = []
    total = done_before = 0
    # The stored units are cut again to the shares they were cut to.
    meter = plan.Meter(replay={})
    # A plan stored before pictures were costed by their headers has no
    # shares: it is cut again by its files' sizes, as it was.
    headers = True
    for number, (offset, length) in enumerate(stored, 1):
        data = job_state.read_unit(offset, length)
        unit = plan.decoded(data)
        total += unit.files
        if unit.share is None:
            headers = False
        else:
            meter.replay[number] = unit.share
        if number in proven:
            done_before += proven[number][0]
            continue
        todo.append(metered(run.UnitState(number, '%d+%d' % (offset, length), unit.items),
                            meter, unit))
    if not finished:
        walk = plan.walk(options.source, options.target, options.recursive, headers=headers)
        count = 0
        cap = plan.INLINE_MAX_BYTES if capped else None
        for unit in plan.units(walk, slots, inline_max=cap, unit_seconds=seconds, meter=meter):
            count = unit.number
            if unit.number <= len(stored):
                offset, length = stored[unit.number - 1]
                if not same_work(plan.decoded(job_state.read_unit(offset, length)), unit):
                    raise Changed(changed_text(options, source_change(options, job_state, stored)
                                               or 'its files changed size'))
                continue
            data = plan.encoded(unit)
            ref = job_state.add_unit(data)
            total += unit.files
            todo.append(metered(run.UnitState(unit.number, ref, unit.items), meter, unit))
        job_state.end_plan(count)
    else:
        # Kept up to its last unit above: its end goes back on, or the next
        # --resume would cut it anew and refuse a mended file's new size.
        job_state.end_plan(len(stored))
    return iter(todo), done_before, total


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


def changed_text(options, what):
    # The run as it was given, without --resume: the same machines, ssh,
    # scheduler and state folder.
    command = ['pallorix']
    for flag, value in [('-r', options.recursive), ('-j', options.jobs),
                        ('--hosts', options.hosts), ('--ssh', options.ssh),
                        ('--slurm', options.slurm), ('--sbatch-args', options.sbatch_args),
                        ('-k', options.keep_going), ('--state', options.state)]:
        if value is True:
            command.append(flag)
        elif value:
            command += [flag, value]
    command += [options.source, options.target]
    return ('the source changed since this job was planned: %s; to plan it anew and '
            'convert everything, run: %s' % (what, ' '.join(quote_arg(a) for a in command)))


def examples(names):
    if not names:
        return ''
    shown = ', '.join("'%s'" % display.escaped_path(n) for n in names[:3])
    return ' (%s%s)' % (shown, ', ...' if len(names) > 3 else '')


def quote_arg(text):
    return engine.quote(text)
