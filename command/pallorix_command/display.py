"""What the user reads of a run besides the job's own lines: the live line,
the summary at the end and the list of failed files. Pure text here; the
run decides when it is shown."""


def clock(seconds):
    seconds = int(max(0, seconds))
    return '%d:%02d:%02d' % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def rate_text(files, elapsed):
    if elapsed <= 0 or files <= 0:
        return '0 files/s'
    rate = float(files) / elapsed   # whole seconds too, not whole files a second
    return ('%.0f files/s' if rate >= 10 else '%.1f files/s') % rate


def live_line(done, total, planned, elapsed, width, stopped=None):
    """The live line: files converted of the plan's, rate, elapsed and time
    left, fitted to the terminal's width. `planned` is False while the walk
    has not seen the whole tree yet; `stopped` says what stopped a run.
    Where the width is short, what matters least goes first: the time
    elapsed, the name, the rate, then the time left; the count stays."""
    count = '%d/%d%s files' % (done, total, '' if planned else '+')
    rate = rate_text(done, elapsed)
    spent = clock(elapsed) + ' elapsed'
    known = True
    if stopped:
        status = 'stopped: ' + stopped
    elif planned and done >= total:
        status = 'done'
    elif done > 0 and planned:
        status = clock(float(elapsed) * (total - done) / done) + ' left'
    else:
        status, known = 'time left not known yet', False
    # (text, rank): the lowest rank is dropped first.
    parts = [(count, 9), (rate, 3 if known else 4), (spent, 1), (status, 4 if known else 2)]
    named = True
    for drop in [None, 1, 'name', 2, 3, 4]:
        if drop == 'name':
            named = False
        elif drop is not None:
            parts = [(text, rank) for text, rank in parts if rank != drop]
        text = ('pallorix: ' if named else '') + ', '.join(text for text, _ in parts)
        if len(text) < width:
            return text
    return cut(count, width)


def cut(text, width):
    """At most width - 1 columns, so that the cursor never wraps."""
    if width <= 1:
        return ''
    if len(text) < width:
        return text
    return text[:max(0, width - 2)] + '~'


def summary(converted, failed, not_started, gone, elapsed, units_failed=0):
    """Files are counted as files; a unit that failed as a whole (a folder
    it could not list, a machine fault) is counted apart, its files among
    those not started."""
    text = 'pallorix: %d files converted, %d failed, %d not started in %s (%s)' % (
        converted, failed, not_started, clock(elapsed), rate_text(converted, elapsed))
    if units_failed:
        text += '; %d unit%s failed' % (units_failed, '' if units_failed == 1 else 's')
    if gone:
        text += '; %d named in the plan were gone when their unit ran' % gone
    return text + '\n'


ESCAPES = {'\\': '\\\\', '\n': '\\n', '\t': '\\t', '\r': '\\r'}


def escaped_path(path):
    """A path on one line that a script can read back: backslash, newline,
    tab and carriage return as \\\\, \\n, \\t and \\r, every byte that is
    not part of UTF-8 text or is a control character (C0, DEL, or C1 in
    UTF-8) as \\xNN: nothing of it can steer a terminal."""
    try:
        chars, utf8 = path.decode('utf-8'), True
    except UnicodeDecodeError:
        chars, utf8 = path, False
    out = []
    for ch in chars:
        code = ord(ch)
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif code < 32 or code == 127 or (code > 127 and not utf8):
            out.append('\\x%02x' % code)
        elif 128 <= code < 160:
            # C1 controls (CSI among them) in UTF-8: their two bytes.
            out.append(''.join('\\x%02x' % ord(b) for b in ch.encode('utf-8')))
        else:
            out.append(ch.encode('utf-8') if utf8 else ch)
    return ''.join(out)


def describe_item(src, part, files):
    """An item of a unit as every message names it: its folder, and which
    shard of it."""
    text = "'%s'" % escaped_path(src)
    if part:
        text += ' (shard %s, %d files)' % (part, files)
    return text
