"""python -m pallorix_command.unit [--plan FILE [--sent]] ATTEMPT:REF, one
unit of work, the command line GNU parallel starts; or [--sent] --check,
what the command asks every machine before a run.

REF is OFFSET+LENGTH of the unit's record in the plan FILE, or =BASE64,
the unit itself. With --sent, the record may come on standard input
instead, led by a line 'pallorix-unit OFFSET+LENGTH TOKEN': where the plan
is on another machine, the connection brings it (sshwrap.py).

The attempt's token, which every record carries, comes as data, never on
the command line: with the unit sent on standard input, in the round's
feed file ($PALLORIX_FEED, whose entry ATTEMPT must name REF), or from a
Slurm task ($PALLORIX_TOKEN). A unit without one does not run.

Each item of the unit is one import of the module in a process of its own,
forked from this one, so the module runs once per process; consecutive
whole folders share one such import over their joined listing (Joined).
With one BLAS and one OpenCV thread numpy and cv2 are imported here first,
before the fork, which no thread pool then survives. The items run one
after another; the first that fails ends the unit. Everything the command
needs to know comes as records (records.py) on standard output, ending
with `done` only when every item ran to the end.
"""
import bisect
import errno
import mmap
import os
import select
import stat
import struct
import sys
import time
import traceback

from pallorix_command import cpus, plan, records

OUT = 1
NOT_RUN_STATUS = 2
FLUSH_BYTES = 3584  # under PIPE_BUF: a whole write is never cut by another unit's
# Held records go out at least this often while the unit tells anything.
FLUSH_SECONDS = 0.5
# How often the runner looks at the file its job is at: a file still at it
# on the next look is told (an A record), so that the command knows it
# within a second even while the job's own records wait for their write.
WATCH_SECONDS = 0.5
# The kernel's count of the processes its OOM killer ended.
VMSTAT = '/proc/vmstat'


class Records(object):
    """Buffered records, written in whole writes of less than PIPE_BUF,
    at least every FLUSH_SECONDS while records come. Progress lines go
    into one L record a write."""

    def __init__(self, attempt):
        self.attempt = attempt
        self.head = len(records.lines_record(attempt, ['']))
        self.held = []
        self.size = 0
        self.lines = []     # escaped, for the L record being filled
        self.lines_size = 0
        self.last = time.time()

    def add(self, kind, *fields):
        self.close_lines()
        text = records.record(self.attempt, kind, *fields)
        if self.size + len(text) > FLUSH_BYTES:
            self.flush()
        self.held.append(text)
        self.size += len(text)
        self.tick()

    def line(self, text):
        """A progress line of the module."""
        escaped = records.escape(text)
        if self.size + self.lines_size + self.head + len(escaped) > FLUSH_BYTES:
            self.flush()
        self.lines.append(escaped)
        self.lines_size += len(escaped) + 1
        self.tick()

    def close_lines(self):
        if self.lines:
            text = records.lines_record(self.attempt, self.lines)
            self.lines, self.lines_size = [], 0
            self.held.append(text)
            self.size += len(text)

    def tick(self):
        now = time.time()
        if not 0 <= now - self.last < FLUSH_SECONDS:
            self.flush()

    def flush(self):
        self.close_lines()
        self.last = time.time()
        data = ''.join(self.held)
        self.held, self.size = [], 0
        records.write_all(OUT, data)


class Progress(object):
    """sys.stdout for the job: every line it prints becomes a record. The
    print statement writes the text and then the newline apart, so a name
    that holds a newline stays one line."""

    softspace = 0

    def __init__(self, out, index, item=None, listing=None):
        self.out = out
        self.index = index  # the item the lines belong to
        self.item = item
        self.listing = listing
        self.watch = None   # the page its runner reads (Watch)
        self.parts = []
        self.lines = 0
        self.last = None
        self.converted = []  # the names of the lines, as far as they tell them

    def write(self, text):
        if isinstance(text, unicode):
            text = text.encode('ascii')  # as a file with no encoding of its own
        if text != '\n':
            self.parts.append(text)
            return
        line = ''.join(self.parts)
        self.parts = []
        self.told(line)

    def told(self, line, name=None):
        self.lines += 1
        self.last = line
        name = line_name(line, self.listing) if name is None else name
        self.converted.append(name)
        if self.watch is not None:
            # The job prints a file's line before it reads the file.
            self.watch.at(self.index, name)
        self.out.line(line)

    def end(self):
        """The item ran to its end: its plan's names that it did not
        convert are gone (a whole folder's job lists the folder anew),
        and the size of its outputs goes into its proof."""
        gone, size = accounted(self.item, self.converted)
        self.out.add('C', self.index, self.lines, gone, size)

    def flush(self):
        pass


def line_name(line, listing):
    """The name of a progress line 'K/N NAME' of the job: the K-th of the
    listing it was given, where there is one."""
    count, _, name = line.partition(' ')
    names = listing.given if listing is not None else None
    if names is not None:
        try:
            k = int(count.split('/', 1)[0]) - 1
        except ValueError:
            return name
        if 0 <= k < len(names):
            return names[k]
    return name


def accounted(item, converted):
    """(plan names not converted, bytes of the outputs of those that
    were). An output's name is the job's own: the name without its last
    extension, and .jpg."""
    if item is None or item.names is None:
        return 0, 0
    done = set(converted)
    gone = 0
    stems = set()
    for name in item.names:
        if name in done:
            stems.add(plan.stem(name))
        else:
            gone += 1
    size = 0
    for name in stems:
        try:
            size += os.stat(os.path.join(item.dst, name + '.jpg')).st_size
        except OSError:
            pass  # not there: the command's audit names it
    return gone, size


class JoinedProgress(Progress):
    """The lines of a joined job, each told as its folder's own job tells
    it ("3/10 photo.png", counted in that folder's listing), with the
    records of an item's end and the next one's start where the lines pass
    from one folder to the next."""

    def __init__(self, out, joined):
        Progress.__init__(self, out, joined.first, joined.items[0])
        self.joined = joined
        self.folder = 0

    def told(self, line, name=None):
        joined = self.joined
        try:
            at = int(line.split('/', 1)[0]) - 1
        except ValueError:
            at = -1
        if not 0 <= at < joined.total:
            Progress.told(self, line)  # not a progress line of the job's: as it is
            return
        folder = bisect.bisect_right(joined.starts, at) - 1
        while self.folder < folder:
            self.next_folder()
        names = joined.listings[folder]
        at -= joined.starts[folder]
        Progress.told(self, '%d/%d %s' % (at + 1, len(names), names[at]), names[at])

    def next_folder(self):
        Progress.end(self)
        self.folder += 1
        self.index += 1
        self.item = self.joined.items[self.folder]
        self.lines = 0
        self.converted = []
        self.out.add('I', self.index)

    def end(self):
        while self.folder < len(self.joined.listings) - 1:
            self.next_folder()
        Progress.end(self)


class Listing(object):
    """os.listdir for the job: the item's folder is opened, so that a folder
    that is gone or cannot be read fails as the single job's listing does,
    and for a shard it answers the plan's names without a full listing. A
    joined job's folders were listed already (`listed`): the folder above
    them is not theirs to open."""

    def __init__(self, folder, names, listed=False):
        self.folder, self.names, self.listed = folder, names, listed
        self.failed = False
        self.given = None  # what the job was given as its folder's listing
        self.real = os.listdir

    def __call__(self, path):
        if path != self.folder:
            return self.real(path)
        if self.names is None:
            try:
                self.given = self.real(path)
            except OSError:
                self.failed = True
                raise
            return list(self.given)
        if not self.listed:
            try:
                os.close(os.open(path, os.O_RDONLY | os.O_DIRECTORY))
            except OSError as e:
                self.failed = True
                raise OSError(e.errno, e.strerror, path)
        self.given = self.names
        return list(self.names)


class Watch(object):
    """A page shared by the job's process and its runner: the item and the
    name of the job's last progress line, the file it is converting. The
    job writes it, the runner only reads it; a count that is odd while a
    write is under way (and changes with every write) tells a read that
    met a write apart."""

    SIZE = 8192
    HEAD = struct.Struct('=QQI')  # count, item, length of the name

    def __init__(self):
        self.page = mmap.mmap(-1, self.SIZE)

    def at(self, index, name):
        name = name[:self.SIZE - self.HEAD.size]
        count = self.HEAD.unpack_from(self.page, 0)[0]
        self.HEAD.pack_into(self.page, 0, count + 1, index, len(name))
        self.page[self.HEAD.size:self.HEAD.size + len(name)] = name
        struct.pack_into('=Q', self.page, 0, count + 2)  # the count last

    def read(self):
        """(count, item, name) of the last line, or None where there is
        none yet, or a write is under way."""
        count, index, length = self.HEAD.unpack_from(self.page, 0)
        if count == 0 or count % 2:
            return None
        name = self.page[self.HEAD.size:self.HEAD.size + min(length, self.SIZE - self.HEAD.size)]
        if self.HEAD.unpack_from(self.page, 0)[0] != count:
            return None
        return count, index, name

    def close(self):
        self.page.close()


def oom_kills():
    """The kernel's count of OOM kills, or None where it does not tell."""
    try:
        with open(VMSTAT) as f:
            for line in f:
                if line.startswith('oom_kill '):
                    return int(line.split()[1])
    except (IOError, ValueError):
        pass
    return None


def out_of_memory(error):
    """The job's exception says that memory ran out: Python's MemoryError,
    or cv2's error of an allocation that failed (OpenCV's code -4)."""
    if isinstance(error, MemoryError):
        return True
    kind = type(error)
    return kind.__name__ == 'error' and kind.__module__ == 'cv2' and \
        getattr(error, 'code', None) == -4


def last_file(item, progress):
    """The name of the file the job was at when it failed."""
    if progress.last is None:
        return ''
    if item.names is not None and not item.whole:
        try:
            return item.names[int(progress.last.split('/', 1)[0]) - 1]
        except (ValueError, IndexError):
            pass
    return progress.last.split(' ', 1)[-1]


def job_traceback():
    """The traceback as the single job shows it: the job's frames, without
    this runner's own (the import, the listing that stands in for
    os.listdir)."""
    kind, value, tb = sys.exc_info()
    entries = []
    while tb is not None:
        if tb.tb_frame.f_globals.get('__name__') != __name__:
            entries.extend(traceback.extract_tb(tb, 1))
        tb = tb.tb_next
    text = ['Traceback (most recent call last):\n'] if entries else []
    return text + traceback.format_list(entries) + traceback.format_exception_only(kind, value)


def child(out, index, item, joined=None, watch=None):
    """Runs the item's job, or the joined job of several; returns the
    child's exit code."""
    if joined is None:
        listing = Listing(item.src, None if item.whole else item.names)
        progress = Progress(out, index, item, listing)
        sys.argv = ['-c', item.src, item.dst]
    else:
        listing = Listing(joined.src, joined.names, listed=True)
        progress = JoinedProgress(out, joined)
        sys.argv = ['-c', joined.src, joined.dst]
    progress.watch = watch
    sys.stdout = progress
    os.listdir = listing
    try:
        __import__('pallorix')  # importing it is the job
    except BaseException:
        text = job_traceback()
        sys.stdout = sys.__stdout__
        for line in ''.join(text).splitlines():
            out.add('E', line)
        kind = 'listing' if listing.failed else \
            'memory' if out_of_memory(sys.exc_info()[1]) else 'job'
        out.add('X', progress.index, kind, last_file(item, progress), text[-1].strip())
        out.flush()
        return 1
    sys.stdout = sys.__stdout__
    progress.end()
    out.flush()
    return 0


def run_item(out, index, item, joined=None):
    """Runs the item (or the joined items) in a child; returns its wait
    status. While it runs, a file that the job is at on two looks in a row
    is told (A), and a job that the kernel's OOM killer ended is told with
    the file it was at (O)."""
    out.flush()
    sys.stderr.flush()
    watch = Watch()
    kills = oom_kills()
    ended, alive = os.pipe()  # at its end when the child is gone
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(ended)
            code = child(out, index, item, joined, watch)
        except BaseException:
            code = 3
        finally:
            os._exit(code)
    os.close(alive)
    try:
        status = wait_item(out, pid, watch, ended)
        if os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9 and kills is not None and \
                (oom_kills() or 0) > kills:
            at = watch.read()
            if at is not None:
                out.add('O', at[1], at[2])
                out.flush()
        return status
    finally:
        os.close(ended)
        watch.close()


def wait_item(out, pid, watch, ended):
    """Waits for the child, telling the file it is at as said."""
    seen = told = None
    while True:
        try:
            if select.select([ended], [], [], WATCH_SECONDS)[0]:
                break
        except select.error as e:
            if e.args[0] != errno.EINTR:
                raise
            continue
        at = watch.read()
        if at is not None and at == seen and at[0] != told:
            out.add('A', at[1], at[2])
            out.flush()
            told = at[0]
        seen = at
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status  # gone, though something kept the pipe open
    while True:
        try:
            return os.waitpid(pid, 0)[1]
        except OSError as e:
            if e.errno != errno.EINTR:
                raise


class Joined(object):
    """Consecutive whole folders of a unit, converted by one job: its
    SOURCE_DIR and TARGET_DIR are a folder above them all, and its listing
    is theirs joined, each name led by its folder's path below that one
    ('f01/photo.png'). The job then reads and writes the very paths that
    each folder's own job would (os.path.join and splitext give the same
    strings), in the same order, while one process serves them all: a
    process costs a fork, the job's start and a slow first picture, about
    4 ms of a core, as much as two more photos of 320x240.

    A folder joins only where its own job would do the same: it is listed
    here, where its job would list it (one that cannot be listed runs
    alone and fails as its job does); its target is a folder already (the
    unit made it at its start; otherwise its job makes it, or fails,
    alone); and no
    earlier folder's outputs land in it, which would have been listed by
    its own job."""

    def __init__(self, first, item, names):
        self.first = first
        self.items = [item]
        self.src, self.dst = item.src, item.dst
        self.rels = ['']
        self.listings = [names]
        self.outputs = set()

    @classmethod
    def gather(cls, items, first):
        """The joined job of items[first:] and those after it, or None
        where fewer than two folders can share one."""
        def joins(item):
            return item.whole and item.names is not None

        if len(items) - first < 2 or not joins(items[first + 1]):
            return None  # a lone folder: not listed twice
        joined = None
        for item in items[first:]:
            if not joins(item):
                break
            try:
                source, target = os.stat(item.src), os.stat(item.dst)
            except OSError:
                break
            if not stat.S_ISDIR(target.st_mode) or \
                    (joined is not None and (source.st_dev, source.st_ino) in joined.outputs):
                break
            try:
                names = os.listdir(item.src)
            except OSError:
                break
            if joined is None:
                joined = cls(first, item, names)
            elif not joined.add(item, names):
                break
            joined.outputs.add((target.st_dev, target.st_ino))
        if joined is None or len(joined.items) < 2:
            return None
        joined.seal()
        return joined

    def seal(self):
        """The joined listing, and where each folder's part of it starts."""
        self.names, self.starts = [], []
        for rel, listing in zip(self.rels, self.listings):
            self.starts.append(len(self.names))
            self.names += [os.path.join(rel, name) for name in listing] if rel else listing
        self.total = len(self.names)

    def add(self, item, names):
        """Takes the folder in, raising the job's folders as far as needed
        for one path below them to lead to both its source and its target;
        False where none does."""
        while True:
            rel = below(self.src, item.src)
            if rel is not None and below(self.dst, item.dst) == rel:
                break
            src, dst = above(self.src), above(self.dst)
            if src is None or dst is None or src[1] != dst[1]:
                return False
            (self.src, name), self.dst = src, dst[0]
            self.rels = [os.path.join(name, r) if r else name for r in self.rels]
        self.items.append(item)
        self.rels.append(rel)
        self.listings.append(names)
        return True


def below(base, path):
    """The path that os.path.join puts after base to give exactly path
    ('' for base itself), or None."""
    if path == base:
        return ''
    rel = path[len(base if base.endswith('/') else base + '/'):]
    return rel if rel and os.path.join(base, rel) == path else None


def above(path):
    """(folder, name) with os.path.join(folder, name) == path, or None.
    An empty folder is never the answer: the job could not use it."""
    folder, sep, name = path.rpartition('/')
    if not sep or not name:
        return None
    folder = folder or '/'
    return (folder, name) if os.path.join(folder, name) == path else None


def one_thread(env=None):
    """One BLAS and one OpenCV thread in env (ours by default): forking
    after numpy and cv2 are imported is then safe."""
    env = os.environ if env is None else env
    return env.get('OPENBLAS_NUM_THREADS') == '1' and env.get('OPENCV_FOR_THREADS_NUM') == '1'



def warm():
    """numpy and cv2 imported, and OpenCV's codecs woken once, before the
    forks: each job's process then starts where this one stands instead of
    taking the same first steps itself (about 2 ms of each folder's job).
    Only with one BLAS and one OpenCV thread: no pool is alive at a fork."""
    try:
        import numpy
        import cv2
    except ImportError:
        return  # the job meets it itself
    try:
        picture = numpy.zeros((8, 8, 3), numpy.uint8)
        for kind in ('.png', '.jpg'):
            cv2.imdecode(cv2.imencode(kind, picture)[1], cv2.IMREAD_COLOR)
        cv2.imencode('.jpg', cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY))
    except Exception:
        pass  # a head start only: the job does it all itself anyway


def load(ref, plan_file, sent=False):
    """(the unit of REF, the token sent with it or None): the unit itself
    (=BASE64), or its record in the plan file, which with `sent` may come
    on standard input instead (sshwrap.py sends it there to another
    machine, with the attempt's token)."""
    if ref.startswith('='):
        import base64
        return plan.decoded(base64.b64decode(ref[1:])), None
    if sent:
        found = read_sent(sys.stdin, ref)
        if found is not None:
            return plan.decoded(found[0]), found[1]
    offset, length = [int(n) for n in ref.split('+')]
    with open(plan_file, 'rb') as f:
        f.seek(offset)
        return plan.decoded(f.read(length)), None


def read_sent(f, ref=None):
    """(the unit's bytes, its attempt's token) sent ahead of everything on
    f, or None when f holds nothing (a job on this machine). The header
    names the unit's place in the plan, which must be REF's."""
    head = f.readline(128)
    if not head:
        return None
    fields = head[len(records.SENT_HEADER):-1].split(' ')
    if not head.startswith(records.SENT_HEADER) or not head.endswith('\n') or \
            len(fields) != 2 or not records.is_token(fields[1]):
        raise ValueError('not a unit on standard input')
    place = plain_ref(fields[0])
    if place is None or (ref is not None and plain_ref(ref) != place):
        raise ValueError('another unit than %s on standard input' % ref)
    length = place[1]
    data = f.read(length)
    if len(data) != length:
        raise ValueError('a unit cut short on standard input')
    return data, fields[1]


def plain_ref(ref):
    """(offset, length) of a plan reference OFFSET+LENGTH, or None."""
    offset, plus, length = ref.partition('+')
    if not plus or not offset.isdigit() or not length.isdigit():
        return None
    return int(offset), int(length)


def given_token(number, ref, env=None):
    """The token the command gave attempt `number` of REF where it was not
    sent with the unit: its entry in the round's feed file, which must name
    REF; else a Slurm task's for its units. None: there is none."""
    env = os.environ if env is None else env
    feed = env.get(records.FEED_ENV)
    if feed:
        try:
            found, token = records.read_feed_entry(feed, number)
        except (IOError, ValueError):
            return None
        return token if plain_ref(found) == plain_ref(ref) else None
    token = env.get(records.TOKEN_ENV, '')
    return token if records.is_token(token) else None


def make_targets(unit):
    """Makes the unit's target folders before its items run. The job makes
    its target when it does not exist, a test and a step apart: units of
    one target (its shards, or a folder and one below it) starting
    together would race there, and the loser fail. What cannot be made is
    left for the job to meet as the single job would."""
    for item in unit.items:
        try:
            os.mkdir(item.dst)
        except OSError as e:
            if e.errno == errno.ENOENT:
                try:
                    os.makedirs(item.dst)
                except OSError:
                    pass


def run(attempt, unit):
    out = Records(attempt)
    out.add('S', os.uname()[1], os.getpid())
    # At once: the run times the unit from it.
    out.flush()
    make_targets(unit)
    if one_thread():
        warm()
    planned = 0
    index = 0
    while index < len(unit.items):
        item = unit.items[index]
        joined = Joined.gather(unit.items, index)
        out.add('I', index)
        status = run_item(out, index, item, joined)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1:
            return 0  # the job's own failure, told in its records
        if status != 0:
            # A crash or a kill is no proof of anything: no done record. A
            # kill (the OOM killer's among them) is told as the shell tells
            # one, so that the command names the signal.
            return 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else 3
        for item in joined.items if joined is not None else [item]:
            planned += item.files
            index += 1
    out.add('D', planned)
    out.flush()
    return 0


def check():
    """What the command asks a machine before a run: can it import numpy
    and cv2, and find the module; which cv2 build it has (its identity:
    the build and the codec libraries it loads); its CPUs."""
    import imp
    from pallorix_command import cv2identity
    try:
        identity = cv2identity.identity()
    except cv2identity.Cv2DoesNotImport as e:
        sys.stdout.write('missing\t%s\t%s\n' % (e.module, records.escape(e.detail)))
        return 1
    try:
        imp.find_module('pallorix')
    except ImportError as e:
        sys.stdout.write('missing\tpallorix\t%s\n' % records.escape(str(e)))
        return 1
    sys.stdout.write('ok\t%s\t%s\t%d\n' % (os.uname()[1], identity, cpus.usable()))
    return 0


def main(argv):
    args = argv[1:]
    if args in (['--check'], ['--sent', '--check']):
        return check()
    plan_file = None
    if len(args) >= 3 and args[0] == '--plan':
        plan_file = args[1]
        args = args[2:]
    sent = args[:1] == ['--sent']
    if sent:
        args = args[1:]
    if len(args) != 1 or ':' not in args[0] or not args[0].partition(':')[0].isdigit():
        sys.stderr.write('usage: python -m pallorix_command.unit [--plan FILE [--sent]] '
                         'ATTEMPT:REF\n')
        return 2
    number, ref = args[0].split(':', 1)
    number = int(number)
    try:
        unit, token = load(ref, plan_file, sent)
    except ValueError as e:
        sys.stderr.write('pallorix unit: %s; not run\n' % e)
        return NOT_RUN_STATUS
    token = token or given_token(number, ref)
    if token is None:
        # Its records could not be told from another attempt's.
        sys.stderr.write('pallorix unit: attempt %d has no token from the command; not run\n'
                         % number)
        return NOT_RUN_STATUS
    return run(records.head(number, token), unit)


if __name__ == '__main__':
    status = main(sys.argv)
    sys.stdout.flush()
    sys.stderr.flush()
    # The records are written; tearing down numpy and cv2 would only hold
    # up parallel's notice of the end.
    os._exit(status)
