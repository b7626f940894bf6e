"""The job's state folder, and the lock that keeps one run per target.

The folder holds `job` (what the job is, and how its plan was cut), `plan`
(the units, each checked, and the rests of units run under --keep-going),
`done` (one checked line per unit that proved its end, with its counts and
the total size of its outputs; a later line may take a proof back; a
`part` line keeps what a unit that failed at a file settled, pieces.py)
and `hosts` (the machines still in the run). It is
kept while the job can still be resumed; when a run has converted
everything only `finished` stays, the job's description, so that a
--resume can tell a finished job from one it never saw.

The plan lists every file name of the source, so the state is the user's
alone: folders 0700, files 0600, and a folder that another user could
write into (or swap) is refused, as ssh refuses a loose ~/.ssh.
"""
import ast
import binascii
import errno
import fcntl
import hashlib
import os
import pwd
import stat
import time
import zlib

from pallorix_command import display, plan

JOB_FORMAT = 'pallorix-job-2'


class StateError(Exception):
    """The state cannot be kept: the message says why, in the user's words."""


def cache_folder():
    """${XDG_CACHE_HOME:-~/.cache}, where ~ is HOME or else the account's
    home; never the file system root, nor a relative place."""
    cache = os.environ.get('XDG_CACHE_HOME')
    if cache and os.path.isabs(cache):
        return cache
    given = home = os.environ.get('HOME')
    if not home:
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            home = ''
    if not home or not os.path.isabs(home) or os.path.realpath(home) == '/':
        # HOME as the user sees it: not the account's home it fell back to.
        raise StateError('no home folder to keep the job state in (HOME is %s); '
                         'give --state DIR or set XDG_CACHE_HOME'
                         % ("'%s'" % given if given else 'not set'))
    return os.path.join(home, '.cache')


def state_key(source, target, recursive):
    return hashlib.sha1('\0'.join([source, target, 'r' if recursive else 'j'])).hexdigest()[:16]


def default_folder(source, target, recursive):
    """A folder per job under the user's cache, outside both directories: a
    state file among the outputs would stop a later job that takes
    TARGET_DIR as its source (it is no image). Keyed by the real paths, so
    that a path given through a symlink finds its job."""
    return os.path.join(cache_folder(), 'pallorix', state_key(
        os.path.realpath(source), os.path.realpath(target), recursive))


# ---- folders only the user can change ----

def owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return 'uid %d' % uid


def loose_text(folder, why):
    return StateError('the job state cannot be kept in %s: %s, so another user could change '
                      'it; give --state a folder of your own that only you can write'
                      % (display.escaped_path(folder), why))


def check_owned(path, own, folder):
    """Refuses a folder of the state's path that another user could change:
    the state's own folders must be the user's and written by nobody else;
    a folder above them the user's or root's, written by nobody else
    unless it is sticky (as /tmp), where others cannot move what is ours."""
    uid = os.geteuid()
    try:
        st = os.stat(path)
    except OSError as e:
        raise failure('check', path, e)
    if not stat.S_ISDIR(st.st_mode):
        raise StateError('the state folder %s is not a folder (see --state)'
                         % display.escaped_path(path))
    which = 'it' if path == folder else display.escaped_path(path)
    if st.st_uid != uid and (own or st.st_uid != 0):
        raise loose_text(folder, '%s belongs to %s' % (which, owner_name(st.st_uid)))
    if st.st_mode & 0o022 and (own or not st.st_mode & stat.S_ISVTX):
        raise loose_text(folder, '%s can be written by %s (mode %04o)' % (
            which, 'others' if st.st_mode & 0o002 else 'its group', stat.S_IMODE(st.st_mode)))


def check_path(folder):
    """Checks the part of the state folder's path that exists: the folder
    itself as the state's own, every folder above it as a way to it.
    Returns (the real folder, the deepest part of it that exists)."""
    folder = os.path.realpath(folder)
    existing = folder
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    chain = []
    path = existing
    while True:
        chain.append(path)
        if path == '/':
            break
        path = os.path.dirname(path)
    for path in reversed(chain):
        check_owned(path, path == folder, folder)
    return folder, existing


def make_private(folder):
    """The folder, made with the parents it lacks 0700 whatever the umask,
    and checked as check_path checks it."""
    folder, existing = check_path(folder)
    missing = []
    path = folder
    while path != existing:
        missing.append(path)
        path = os.path.dirname(path)
    for path in reversed(missing):
        try:
            os.mkdir(path, 0o700)
            os.chmod(path, 0o700)
        except OSError as e:
            if e.errno != errno.EEXIST:
                raise failure('keep', path, e)
        # Made by us, or by someone in the moment between: held as our own.
        check_owned(path, True, folder)
    return folder


def open_private(path, flags):
    """A state file opened for writing without following a symlink, 0600
    whatever the umask."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | flags, 0o600)
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.fchmod(fd, 0o600)
    except OSError:
        os.close(fd)
        raise
    return fd


def describe_job(source, target, recursive, slots, inline, unit_seconds):
    return ('%s\nsource %s\ntarget %s\nrecursive %s\nslots %d\ninline %s\nunit-seconds %r\n'
            % (JOB_FORMAT, job_path(source), job_path(target), recursive, slots, inline,
               unit_seconds))


def parse_job(text):
    """The fields of a description, paths read back; None when it is not one."""
    if not text:
        return None
    lines = text.splitlines()
    if len(lines) != 7:
        return None
    values = [lines[0]] + [line.split(' ', 1)[1] if ' ' in line else '' for line in lines[1:]]
    try:
        values[1:3] = [read_job_path(v) for v in values[1:3]]
    except (ValueError, SyntaxError):
        return None
    return tuple(values)


def job_path(path):
    """A path on one line of the description. Most are written as they are;
    one that would break the line is written as its literal, which starts
    with a quote where the others start with '/'."""
    return repr(path) if '\n' in path or '\r' in path else path


def read_job_path(text):
    return ast.literal_eval(text) if text[:1] in ('"', "'") else text


def done_line(number, files, gone, size=None):
    """A unit's proof: its files converted and gone, and the total bytes
    of its outputs where the unit told them."""
    body = 'done %d %d %d' % (number, files, gone)
    if size is not None:
        body += ' %d' % size
    return checked(body)


def redo_line(number):
    """Takes back a unit's proof: its outputs are not what it proved."""
    return checked('redo %d' % number)


def part_line(number, converted, gone, size, cut, failed):
    """What the pieces of a unit that failed at files settled (pieces.py):
    files converted and gone, the size of their outputs (None: not known),
    how far they went (`cut`: None, 'end' or (item, name)) and the failed
    files [(item, name)]. Names in hex: a name may hold any byte but NUL."""
    def place(at):
        return '%d:%s' % (at[0], binascii.hexlify(at[1]))
    words = ['part', str(number), str(converted), str(gone), '-' if size is None else str(size),
             '-' if cut is None else cut if cut == 'end' else place(cut)]
    return checked(' '.join(words + [place(f) for f in failed]))


def parse_part(body):
    """(unit, converted, gone, size, cut, failed) of a part line's body,
    or None."""
    fields = body.split(' ')
    if fields[0] != 'part' or len(fields) < 6:
        return None

    def place(word):
        item, colon, name = word.partition(':')
        if not colon:
            raise ValueError(word)
        return int(item), binascii.unhexlify(name)
    try:
        cut = None if fields[5] == '-' else 'end' if fields[5] == 'end' else place(fields[5])
        return (int(fields[1]), int(fields[2]), int(fields[3]),
                None if fields[4] == '-' else int(fields[4]), cut,
                [place(word) for word in fields[6:]])
    except (ValueError, TypeError):
        return None


def checked(body):
    return '%s %08x\n' % (body, zlib.crc32(body) & 0xffffffff)


def parse_done(line):
    """(unit, files, gone, size or None) of an undamaged line of `done`,
    (unit, None, None, None) of one that takes a proof back, else None."""
    if not line.endswith('\n'):
        return None
    body, _, crc = line[:-1].rpartition(' ')
    try:
        if '%08x' % (zlib.crc32(body) & 0xffffffff) != crc:
            return None
        fields = body.split(' ')
        if fields[0] == 'redo' and len(fields) == 2:
            return int(fields[1]), None, None, None
        if fields[0] != 'done' or len(fields) not in (4, 5):
            return None
        numbers = [int(f) for f in fields[1:]]
        return tuple(numbers) + (None,) * (5 - len(fields))
    except ValueError:
        return None


def failure(action, path, e):
    return StateError('cannot %s the job state in %s: %s' % (action, path, e.strerror or e))


class State(object):
    def __init__(self, folder):
        self.folder = folder
        self.job = os.path.join(folder, 'job')
        self.plan = os.path.join(folder, 'plan')
        self.done = os.path.join(folder, 'done')
        self.hosts = os.path.join(folder, 'hosts')
        self.finished = os.path.join(folder, 'finished')
        self.plan_file = None
        self.done_file = None
        self.plan_offset = 0

    def check_folder(self):
        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise StateError('the state folder %s is not a folder (see --state)' % self.folder)
        check_path(self.folder)

    def finished_job(self):
        """The description of the job that finished here, or None."""
        try:
            with open(self.finished) as f:
                return f.read()
        except IOError:
            return None

    def read_job(self):
        try:
            with open(self.job) as f:
                return f.read()
        except IOError:
            return None

    def resumable(self):
        return os.path.isfile(self.job) and os.path.isfile(self.plan)

    def proven(self):
        """{unit: (files, gone, size)} of the units that proved their end,
        each by its last proof."""
        result = {}
        try:
            with open(self.done) as f:
                for line in f:
                    entry = parse_done(line)
                    if entry and entry[1] is None:
                        result.pop(entry[0], None)
                    elif entry:
                        result[entry[0]] = entry[1:]
        except IOError:
            pass
        return result

    def pieces(self):
        """{unit: (converted, gone, size, cut, failed)} of the units whose last
        line is what their pieces settled (part_line), not a proof."""
        result = {}
        try:
            with open(self.done) as f:
                for line in f:
                    if not line.startswith('part ') or not line.endswith('\n'):
                        entry = parse_done(line)
                        if entry:
                            result.pop(entry[0], None)
                        continue
                    body, _, crc = line[:-1].rpartition(' ')
                    entry = None
                    if '%08x' % (zlib.crc32(body) & 0xffffffff) == crc:
                        entry = parse_part(body)
                    if entry:
                        result[entry[0]] = entry[1:]
        except IOError:
            pass
        return result

    def stored_units(self):
        """([(offset, length)] of the stored plan's units as far as it is
        whole, and whether it was finished)."""
        try:
            with open(self.plan, 'rb') as f:
                return plan.read_plan(f)
        except IOError:
            return [], False

    def start(self, about, keep_plan=0):
        """A run: the job's description, and the plan and proofs kept up to
        `keep_plan` bytes of plan (a fresh run keeps none)."""
        self.check_folder()
        make_private(self.folder)
        try:
            write_file(self.job, about)
            if not keep_plan and os.path.lexists(self.finished):
                os.unlink(self.finished)
            how = os.O_APPEND if keep_plan else os.O_TRUNC
            self.plan_file = os.fdopen(open_private(self.plan, how), 'ab' if keep_plan else 'wb')
            if keep_plan:
                self.plan_file.truncate(keep_plan)
                self.plan_file.seek(keep_plan)
            self.plan_offset = keep_plan
            self.done_file = os.fdopen(open_private(self.done, how), 'a' if keep_plan else 'w')
        except (IOError, OSError) as e:
            raise failure('keep', self.folder, e)
        for f in (self.plan_file, self.done_file):
            fcntl.fcntl(f.fileno(), fcntl.F_SETFD, fcntl.FD_CLOEXEC)

    def read_unit(self, offset, length):
        try:
            with open(self.plan, 'rb') as f:
                f.seek(offset)
                return f.read(length)
        except IOError as e:
            raise failure('read', self.plan, e)

    def stored_unit(self, ref):
        """The plan's unit at a reference OFFSET+LENGTH, decoded."""
        try:
            return plan.stored(self.plan, ref)
        except IOError as e:
            raise failure('read', self.plan, e)

    def add_unit(self, data, magic=plan.MAGIC):
        """Appends a unit; returns its reference for the unit runner."""
        record = plan.plan_record(data, magic)
        try:
            self.plan_file.write(record)
            self.plan_file.flush()
        except (IOError, OSError) as e:
            raise failure('write', self.plan, e)
        ref = '%d+%d' % (self.plan_offset + plan.HEADER.size, len(data))
        self.plan_offset += len(record)
        return ref

    def add_rest(self, data):
        """Appends the rest of a unit (plan.REST, counted as no unit of
        the plan); returns its reference."""
        return self.add_unit(data, plan.REST)

    def end_plan(self, units):
        """Marks the plan finished, with its number of units."""
        record = plan.plan_record(str(units), plan.END)
        try:
            self.plan_file.write(record)
            self.plan_file.flush()
        except (IOError, OSError) as e:
            raise failure('write', self.plan, e)
        # Rests of units may follow it.
        self.plan_offset += len(record)

    def add_done(self, number, files, gone, size=None):
        self.add_line(done_line(number, files, gone, size))

    def add_part(self, number, converted, gone, size, cut, failed):
        self.add_line(part_line(number, converted, gone, size, cut, failed))

    def add_redo(self, number):
        self.add_line(redo_line(number))

    def add_line(self, line):
        try:
            self.done_file.write(line)
            self.done_file.flush()
        except (IOError, OSError) as e:
            raise failure('write', self.done, e)

    def write_hosts(self, lines):
        """The machines still in the run, for parallel's --slf. parallel
        reads the file again only when its time moved by more than a second
        from the one it saw: the new file gets a later one."""
        try:
            before = os.stat(self.hosts).st_mtime
        except OSError:
            before = None
        try:
            write_file(self.hosts, ''.join(line + '\n' for line in lines))
            if before is not None:
                when = max(time.time(), before + 2)
                os.utime(self.hosts, (when, when))
        except (IOError, OSError) as e:
            raise failure('write', self.hosts, e)

    def close(self):
        for f in (self.plan_file, self.done_file):
            if f is not None:
                try:
                    f.close()
                except (IOError, OSError):
                    pass
        self.plan_file = self.done_file = None

    def remove(self):
        """Removes the state's own files, and the folder once it is empty:
        a --state DIR may hold other things."""
        self.close()
        names = [os.path.basename(p) for p in (self.job, self.plan, self.done, self.hosts,
                                               self.finished)]
        try:
            present = os.listdir(self.folder)
        except OSError:
            present = []
        for name in present:
            if name in names or name.split('.new')[0] in names and '.new' in name:
                try:
                    os.unlink(os.path.join(self.folder, name))
                except OSError:
                    pass
        try:
            os.rmdir(self.folder)
        except OSError:
            pass

    def finish(self):
        """The state of a job that converted everything: its description
        alone, as `finished`."""
        about = self.read_job()
        self.remove()
        if about is None:
            return
        try:
            make_private(self.folder)
            write_file(self.finished, about)
        except (StateError, IOError, OSError):
            pass  # only --resume's "nothing to resume" rests on it


def write_file(path, text):
    """A state file written whole under a scratch name of its own (made
    with O_EXCL: a name planted in the folder is never followed), then
    renamed over the old one."""
    scratch = '%s.new%s' % (path, binascii.hexlify(os.urandom(6)))
    fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, 'w') as f:
            fd = None
            f.write(text)
        os.rename(scratch, path)
    except BaseException:
        if fd is not None:
            os.close(fd)
        try:
            os.unlink(scratch)
        except OSError:
            pass
        raise


# ---- one run per target ----

class Busy(Exception):
    pass


def lock_folder(fallback):
    """Where this user's locks live: ${XDG_CACHE_HOME:-~/.cache}/pallorix/
    locks, private as the state is; `fallback` (the state folder) where
    there is no home."""
    try:
        return os.path.join(cache_folder(), 'pallorix', 'locks')
    except StateError:
        return fallback


def claim_target(target, fallback):
    """TARGET_DIR made as the job would make it (the units of one target
    must not race to make it) and locked for this run: the lock's
    descriptor, or Busy with what the user reads."""
    if not os.path.exists(target):
        try:
            os.makedirs(target)
        except OSError:
            pass
    try:
        return lock_target(target, lock_folder(fallback))
    except StateError as e:
        raise Busy(str(e))
    except Busy as e:
        raise Busy('another run is writing into %s (%s); wait for it to end, or stop it'
                   % (display.escaped_path(target), e.args[0]))


def lock_target(target, folder, wait=2.0):
    """Locks a file of the user's own private folder named by the target's
    real path: only this user (or root) can open it, so no other user can
    hold the lock and stop a run, as a lock on TARGET_DIR itself, which
    anyone who may read it can take, would let them. The flock dies with
    the run and every unit it started, which inherit the descriptor.
    Returns the descriptor, or None when the lock cannot be had (the run
    goes on as the single job would). Raises Busy naming the run that
    holds it; waits `wait` seconds first, for the units of a run that was
    killed to end."""
    key = hashlib.sha1(os.path.realpath(target)).hexdigest()[:16]
    make_private(folder)
    try:
        fd = os.open(os.path.join(folder, 'target-' + key),
                     os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    except OSError:
        return None
    deadline = time.time() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except IOError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                os.close(fd)
                return None
        if time.time() >= deadline:
            holder = lock_holder(fd)
            os.close(fd)
            raise Busy(holder)
        time.sleep(0.1)


def lock_holder(fd):
    """Who holds the flock on the file open as fd, as a user would name
    it: 'pid N: COMMAND', or what is known."""
    st = os.fstat(fd)
    wanted = '%02x:%02x:%d' % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    try:
        with open('/proc/locks') as f:
            for line in f:
                fields = line.split()
                if len(fields) > 5 and fields[1] == 'FLOCK' and fields[5] == wanted:
                    return describe_process(int(fields[4]))
    except (IOError, ValueError):
        pass
    return 'another run'


def describe_process(pid):
    """The command line of pid, each word escaped: it is another process's
    text, and may hold a terminal's escape sequences."""
    try:
        with open('/proc/%d/cmdline' % pid) as f:
            words = f.read().split('\0')[:-1]
    except IOError:
        return 'the units of a run (pid %d) that are still ending' % pid
    shown = [display.escaped_path(w) for w in words
             if not w.endswith('python2.7') and not w.endswith('python')]
    return 'pid %d: %s' % (pid, ' '.join(shown))
