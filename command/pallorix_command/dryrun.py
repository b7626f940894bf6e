"""--dry-run: the plan as it would be cut, printed; nothing is made."""
from pallorix_command import display, plan, terminal


def dry_run(options, slots, machines, job_state, inline, where=None):
    """where: for another engine, the text after 'on' of the unit count."""
    walk = plan.walk(options.source, options.target, options.recursive)
    out = []
    folders = set()
    files = size = count = 0
    estimated = False
    for unit in plan.units(walk, slots, inline_max=plan.INLINE_MAX_BYTES if inline else None,
                           unit_seconds=options.unit_seconds):
        count += 1
        parts = []
        for item in unit.items:
            folders.add(item.src)
            parts.append(describe(item))
        files += unit.files
        size += unit.size
        estimated = estimated or unit.estimated
        out.append('unit %d: %d files, %s: %s\n' % (unit.number, unit.files,
                                                    megabytes(unit.size, unit.estimated),
                                                    ', '.join(parts)))
    terminal.write_out(1, ''.join(out))
    if where is not None:
        where = where(count)
    elif machines:
        where = ', '.join('%s (%d processes)' % (m.login, m.slots) for m in machines)
    else:
        where = 'this machine (%d processes)' % slots
    terminal.write_out(1, '%d folders, %d files, %s, in %d units; on %s; state in %s\n'
                  % (len(folders), files, megabytes(size, estimated), count, where,
                     job_state.folder))
    return 0


def describe(item):
    text = "'%s'" % display.escaped_path(item.src)
    if item.part:
        text += ' shard %s' % item.part
    return text


def megabytes(size, estimated=False):
    """Sizes from a sample of a large folder's files are estimates."""
    return '%s%.1f MB' % ('about ' if estimated else '', size / 1e6)
