"""--dry-run: the plan as it would be cut, printed; nothing is made. A
folder that the run could not list fails here as it would fail there."""
import os

from pallorix_command import display, plan, terminal


def plural(count, word):
    if count == 1:
        return '%d %s' % (count, word)
    return '%d %s%s' % (count, word, 'es' if word.endswith('s') else 's')


def listing_error(folder):
    """What os.listdir says of a folder the walk could not list, as the
    job's own failure at its listing says it."""
    try:
        os.listdir(folder)
    except OSError as e:
        return '%s: %s' % (type(e).__name__, e)
    return 'the folder could not be listed'


def target_of(item, name):
    return os.path.join(item.dst, plan.stem(name) + '.jpg')


def file_lines(item):
    return ''.join('  %s -> %s\n' % (display.escaped_path(os.path.join(item.src, name)),
                                     display.escaped_path(target_of(item, name)))
                   for name in item.names or ())


def dry_run(options, slots, machines, job_state, where=None):
    """Prints the units (with `listing`, each file and its target) and one
    line of totals; 1 where a folder cannot be listed, as the run fails.
    `where`, for another engine: the text after the count of units, or a
    function of that count giving what follows its 'on'."""
    walk = plan.walk(options.source, options.target, options.recursive)
    folders = set()
    files = size = count = 0
    estimated = False
    failed = []
    for unit in plan.units(walk, slots, unit_seconds=options.unit_seconds):
        count += 1
        parts, listed = [], []
        for item in unit.items:
            folders.add(item.src)
            parts.append(display.describe_item(item.src, item.part, item.files))
            if item.names is None:
                failed.append(item.src)
            elif options.listing:
                listed.append(file_lines(item))
        files += unit.files
        size += unit.size
        estimated = estimated or unit.estimated
        terminal.write_out(1, 'unit %d: %s, %s: %s\n%s' % (
            unit.number, plural(unit.files, 'file'), megabytes(unit.size, unit.estimated),
            ', '.join(parts), ''.join(listed)))
    if callable(where):
        where = 'on %s; state in %s' % (where(count), display.escaped_path(job_state.folder))
    elif where is None:
        processes = min(slots, count) if machines is None else None
        where = ', '.join('%s (%s)' % (display.escaped_path(m.login), plural(m.slots, 'process'))
                          for m in machines) if machines else \
            'this machine (%s)' % plural(processes, 'process')
        where = 'on %s; state in %s' % (where, display.escaped_path(job_state.folder))
    terminal.write_out(1, '%s, %s, %s, in %s; %s\n' % (
        plural(len(folders), 'folder'), plural(files, 'file'), megabytes(size, estimated),
        plural(count, 'unit'), where))
    for folder in failed:
        terminal.say('failed: %s: %s' % (display.escaped_path(folder), listing_error(folder)))
    return 1 if failed else 0


def single_job(source, target, listing):
    """What the plain run, one import, would do: the files it converts in
    the order it lists them; 1 where it would fail at its listing."""
    try:
        names = os.listdir(source)
    except OSError as e:
        terminal.say('failed: %s: %s: %s' % (display.escaped_path(source), type(e).__name__, e))
        return 1
    item = plan.Item(source, target, '', [n for n in names
                                          if os.path.isfile(os.path.join(source, n))])
    terminal.write_out(1, 'one import: %s of %s into %s\n%s' % (
        plural(item.files, 'file'), display.escaped_path(source), display.escaped_path(target),
        file_lines(item) if listing else ''))
    return 0


def megabytes(size, estimated=False):
    """Sizes from a sample of a large folder's files are estimates."""
    return '%s%.1f MB' % ('about ' if estimated else '', size / 1e6)
