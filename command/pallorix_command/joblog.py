"""--joblog FILE: the run's record for scripts, one line per file that a
unit converted or failed on, as GNU parallel's joblog has one per job:

    Unit<TAB>Status<TAB>Source<TAB>Target<TAB>Error

Status is `converted` or `failed`; Error is the job's exception of a
failed file. Backslash, tab, newline and carriage return in a field are
written \\\\, \\t, \\n and \\r, so that a line is one file whatever its
name holds. A unit's lines are written once it is decided (proven, or
failed), so that a unit run again is not written twice. A --resume
appends; any other run starts the file anew.
"""
import os

from pallorix_command import plan, records

HEADER = 'Unit\tStatus\tSource\tTarget\tError\n'
ESCAPES = (('\\', '\\\\'), ('\t', '\\t'), ('\n', '\\n'), ('\r', '\\r'))


def field(text):
    for plain, escaped in ESCAPES:
        text = text.replace(plain, escaped)
    return text


def line(unit, status, source, target, error=''):
    return '\t'.join([str(unit), status, field(source), field(target), field(error)]) + '\n'


def target_of(folder, name):
    """The output the job writes for `name` of a folder whose target is
    `folder`."""
    return os.path.join(folder, plan.stem(name) + '.jpg')


class JobLog(object):
    def __init__(self, path, append):
        flags = os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC)
        self.fd = os.open(path, flags, 0o644)
        self.path = path
        self.error = None
        if not append or os.fstat(self.fd).st_size == 0:
            self.write(HEADER)

    def write(self, text):
        if self.error is not None:
            return
        try:
            records.write_all(self.fd, text)
        except OSError as e:
            self.error = e.strerror or str(e)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
