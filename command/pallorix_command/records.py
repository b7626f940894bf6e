"""What a unit tells the command, one line a record on its standard output:

    @ATTEMPT KIND FIELD...

tab-separated, every field escaped so that a record is one line whatever
the names hold. The command trusts nothing else: a unit counts as done
only when its own `done` record arrived, not on an exit status.

Kinds:
  S host pid     the attempt started on host
  I k            item k of the unit starts
  P line         a progress line of the module
  E line         a line of the module's traceback
  X k kind file exception
                 item k failed: kind is 'job', or 'listing' when its folder
                 could not be read; file the last file named, may be empty
  C k lines gone item k ran to the end
  D files        the unit ran to the end; files its items named (what each
                 converted and found gone is in its C records)
"""
import re

MARK = '@'


def escape(text):
    if isinstance(text, unicode):
        text = text.encode('utf-8')
    return text.encode('string_escape')


def unescape(text):
    return text.decode('string_escape')


def record(attempt, kind, *fields):
    return '%s%s\t%s%s\n' % (MARK, attempt, kind,
                             ''.join('\t' + escape(str(f) if isinstance(f, int) else f)
                                     for f in fields))


FIELDS = {'S': 2, 'I': 1, 'P': 1, 'E': 1, 'X': 4, 'C': 3, 'D': 1}
# Where a record starts: no field holds a tab, it is escaped.
START = re.compile(r'@\d+\t[A-Z]\t')


def parse(line):
    """(attempt, kind, fields) of a record line, or None for anything that
    is not one (a login banner, a cut line)."""
    if not line.startswith(MARK) or not line.endswith('\n'):
        return None
    parts = line[1:-1].split('\t')
    if len(parts) < 2 or not parts[0].isdigit() or FIELDS.get(parts[1]) != len(parts) - 2:
        return None
    try:
        return int(parts[0]), parts[1], [unescape(p) for p in parts[2:]]
    except ValueError:
        return None


def whole_record(line):
    """The record that a line ends with, where the piece of one cut short
    (a unit killed in mid-line over ssh) came before it on the line."""
    parsed = parse(line)
    if parsed is not None:
        return parsed
    starts = [m.start() for m in START.finditer(line, 1)]
    return parse(line[starts[-1]:]) if starts else None
