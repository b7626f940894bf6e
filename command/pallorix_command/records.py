"""What a unit tells the command, one line a record on its standard output:

    @ATTEMPT.TOKEN KIND FIELD...

tab-separated, every field escaped so that a record is one line whatever
the names hold. The command trusts nothing else: a unit counts as done
only when its own `done` record arrived, not on an exit status. TOKEN is
the attempt's own (random, given by the command through data, never a
command line): a record that does not carry it is not the attempt's, so
that one attempt's output, replayed, cannot prove another.

Kinds:
  S host pid     the attempt started on host
  I k            item k of the unit starts
  L n line...    n progress lines of the module, one field each, as many as
                 fit a write: a unit tells its files in a few records a
                 second, so that neither parallel nor the command pays a
                 line (or a read) per file
  P line         one progress line (what units before L told)
  E line         a line of the module's traceback
  X k kind file exception
                 item k failed: kind is 'job', 'listing' when its folder
                 could not be read, or 'memory' when the job ran out of it
                 (a MemoryError, or cv2's failed allocation); file the last
                 file named, may be empty
  A k file       item k's job is converting file, and has been for a while
                 (its runner tells it; the job's own lines may still wait)
  O k file       the kernel's OOM killer ended item k's job while it was
                 converting file
  C k lines gone [bytes]
                 item k ran to the end; bytes the total size of the
                 outputs of its plan's names that it converted (units of
                 earlier versions leave it out)
  D files        the unit ran to the end; files its items named (what each
                 converted and found gone is in its C records)

Records come from other machines: a record whose numbers are not numbers
is no record.
"""
import binascii
import errno
import os
import re

MARK = '@'
# What leads a unit sent to another machine on its standard input (the
# other way: sshwrap.py to unit.py): 'pallorix-unit OFFSET+LENGTH TOKEN',
# then the unit. Before it, the units' environment: 'pallorix-env LENGTH',
# then NAME=VALUE pairs, each ended by a NUL (forkclient.py takes it).
SENT_HEADER = 'pallorix-unit '
SENT_ENV_HEADER = 'pallorix-env '
# An attempt's token: 64 random bits, in hex.
TOKEN_BYTES = 8
# Where a unit finds its token when it was not sent with it: the round's
# feed file (below), or a Slurm task's own for its units (slurmtask.py).
FEED_ENV = 'PALLORIX_FEED'
TOKEN_ENV = 'PALLORIX_TOKEN'
# The feed file of a round (the state's, 0600): entry k, FEED_ENTRY bytes
# at (k - 1) * FEED_ENTRY, is attempt k's plan reference and token.
FEED_ENTRY = 57


def write_all(fd, data):
    """Writes the whole of data (a write to a pipe may take part of it)."""
    while data:
        try:
            data = data[os.write(fd, data):]
        except OSError as e:
            if e.errno != errno.EINTR:
                raise


def escape(text):
    if isinstance(text, unicode):
        text = text.encode('utf-8')
    return text.encode('string_escape')


def unescape(text):
    return text.decode('string_escape')


def new_token():
    return binascii.hexlify(os.urandom(TOKEN_BYTES))


def head(number, token):
    """What leads an attempt's records (`attempt` of record and
    lines_record)."""
    return '%d.%s' % (number, token)


def feed_entry(ref, token):
    """The feed file's entry of an attempt: its plan reference
    OFFSET+LENGTH and its token."""
    offset, length = ref.split('+')
    return '%019d+%019d %s\n' % (int(offset), int(length), token)


def read_feed_entry(path, number):
    """(plan reference, token) of attempt `number` in a feed file; raises
    IOError, or ValueError for what is no entry."""
    with open(path, 'rb') as f:
        f.seek((number - 1) * FEED_ENTRY)
        entry = f.read(FEED_ENTRY)
    ref, _, token = entry.rstrip('\n').partition(' ')
    offset, _, length = ref.partition('+')
    if len(entry) != FEED_ENTRY or not offset.isdigit() or not length.isdigit() or \
            not is_token(token):
        raise ValueError('no entry %d in the feed file' % number)
    return '%d+%d' % (int(offset), int(length)), token


def is_token(text):
    return TOKEN.match(text) is not None


def record(attempt, kind, *fields):
    return '%s%s\t%s%s\n' % (MARK, attempt, kind,
                             ''.join('\t' + escape(str(f) if isinstance(f, int) else f)
                                     for f in fields))


FIELDS = {'S': 2, 'I': 1, 'P': 1, 'E': 1, 'X': 4, 'C': 3, 'D': 1, 'A': 2, 'O': 2}
# Fields that may follow those, added since.
OPTIONAL = {'C': 1}
# The fields of each kind that hold a count or an index.
NUMBERS = {'S': (1,), 'I': (0,), 'X': (0,), 'C': (0, 1, 2, 3), 'D': (0,), 'A': (0,),
           'O': (0,)}
# Where a record starts: no field holds a tab, it is escaped.
START = re.compile(r'@\d+(?:\.[0-9a-f]+)?\t[A-Z]\t')
TOKEN = re.compile(r'[0-9a-f]{16,64}\Z')


def lines_record(attempt, escaped):
    """The L record of progress lines escaped already. Their number leads
    them, so that a record cut short and run into the next one on a line
    does not read as one record."""
    return '%s%s\tL\t%d\t%s\n' % (MARK, attempt, len(escaped), '\t'.join(escaped))


def parse(line):
    """(attempt, token, kind, fields) of a record line, or None for
    anything that is not one (a login banner, a cut line); token is None
    where the record carries none. An L record's fields are its number of
    lines and their text, each line ended by a newline."""
    if not line.startswith(MARK) or not line.endswith('\n'):
        return None
    parts = line[1:-1].split('\t')
    if len(parts) < 3:
        return None
    number, dot, token = parts[0].partition('.')
    if not number.isdigit() or (dot and not is_token(token)):
        return None
    number, token = int(number), token or None
    kind = parts[1]
    if kind == 'L':
        if len(parts) < 4 or not parts[2].isdigit() or int(parts[2]) != len(parts) - 3:
            return None
        try:
            # No escaped field holds a newline or ends in a lone backslash,
            # so the fields decode as one text.
            text = ('\n'.join(parts[3:]) + '\n').decode('string_escape')
        except ValueError:
            return None
        return number, token, kind, [parts[2], text]
    count = FIELDS.get(kind)
    if count is None or not count <= len(parts) - 2 <= count + OPTIONAL.get(kind, 0):
        return None
    for k in NUMBERS.get(kind, ()):
        if 2 + k < len(parts) and not parts[2 + k].isdigit():
            return None
    try:
        return number, token, kind, [unescape(p) for p in parts[2:]]
    except ValueError:
        return None


def lines_of(line):
    """The progress lines of the L record that a line ends with (see
    whole_record), one by one."""
    if parse(line) is None:
        line = line[[m.start() for m in START.finditer(line, 1)][-1]:]
    return [unescape(field) for field in line[1:-1].split('\t')[3:]]


def whole_record(line):
    """The record that a line ends with, where the piece of one cut short
    (a unit killed in mid-line over ssh) came before it on the line."""
    parsed = parse(line)
    if parsed is not None:
        return parsed
    starts = [m.start() for m in START.finditer(line, 1)]
    return parse(line[starts[-1]:]) if starts else None
