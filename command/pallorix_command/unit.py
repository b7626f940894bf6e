"""python -m pallorix_command.unit [--plan FILE] ATTEMPT:REF, one unit of
work, the command line GNU parallel starts; or --check, what the command
asks every machine before a run.

REF is OFFSET+LENGTH of the unit's record in the plan FILE, or =BASE64,
the unit itself, where the plan is on another machine.

Each item of the unit is one import of the module in a process of its own,
forked from this one, so the module runs once per process. With one BLAS
and one OpenCV thread numpy and cv2 are imported here first, before the
fork, which no thread pool then survives. The items run one after another;
the first that fails ends the unit. Everything the command needs to know
comes as records (records.py) on standard output, ending with `done` only
when every item ran to the end.
"""
import errno
import os
import sys
import traceback

from pallorix_command import plan, records

OUT = 1
FLUSH_BYTES = 3584  # under PIPE_BUF: a whole write is never cut by another unit's


class Records(object):
    """Buffered records, written in whole writes of less than PIPE_BUF."""

    def __init__(self, attempt):
        self.attempt = attempt
        self.held = []
        self.size = 0

    def add(self, kind, *fields):
        text = records.record(self.attempt, kind, *fields)
        if self.size + len(text) > FLUSH_BYTES:
            self.flush()
        self.held.append(text)
        self.size += len(text)

    def flush(self):
        data = ''.join(self.held)
        self.held, self.size = [], 0
        while data:
            try:
                data = data[os.write(OUT, data):]
            except OSError as e:
                if e.errno != errno.EINTR:
                    raise


class Progress(object):
    """sys.stdout for the job: every line it prints becomes a record. The
    print statement writes the text and then the newline apart, so a name
    that holds a newline stays one line."""

    softspace = 0

    def __init__(self, out):
        self.out = out
        self.parts = []
        self.lines = 0
        self.last = None

    def write(self, text):
        if isinstance(text, unicode):
            text = text.encode('ascii')  # as a file with no encoding of its own
        if text != '\n':
            self.parts.append(text)
            return
        line = ''.join(self.parts)
        self.parts = []
        self.lines += 1
        self.last = line
        self.out.add('P', line)

    def flush(self):
        pass


class Listing(object):
    """os.listdir for the job: the item's folder is opened, so that a folder
    that is gone or cannot be read fails as the single job's listing does,
    and for a shard it answers the plan's names without a full listing."""

    def __init__(self, folder, names):
        self.folder, self.names = folder, names
        self.failed = False
        self.real = os.listdir

    def __call__(self, path):
        if path != self.folder:
            return self.real(path)
        if self.names is None:
            try:
                return self.real(path)
            except OSError:
                self.failed = True
                raise
        try:
            os.close(os.open(path, os.O_RDONLY | os.O_DIRECTORY))
        except OSError as e:
            self.failed = True
            raise OSError(e.errno, e.strerror, path)
        return list(self.names)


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


def child(out, index, item):
    """Runs the item's job; returns the child's exit code."""
    progress = Progress(out)
    listing = Listing(item.src, None if item.whole else item.names)
    sys.argv = ['-c', item.src, item.dst]
    sys.stdout = progress
    os.listdir = listing
    try:
        __import__('pallorix')  # importing it is the job
    except BaseException:
        text = job_traceback()
        sys.stdout = sys.__stdout__
        for line in ''.join(text).splitlines():
            out.add('E', line)
        kind = 'listing' if listing.failed else 'job'
        out.add('X', index, kind, last_file(item, progress), text[-1].strip())
        out.flush()
        return 1
    sys.stdout = sys.__stdout__
    gone = item.files - progress.lines if not item.whole else 0
    out.add('C', index, progress.lines, max(0, gone))
    out.flush()
    return 0


def run_item(out, index, item):
    """Runs the item in a child; returns its wait status."""
    out.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = child(out, index, item)
        except BaseException:
            code = 3
        finally:
            os._exit(code)
    while True:
        try:
            return os.waitpid(pid, 0)[1]
        except OSError as e:
            if e.errno != errno.EINTR:
                raise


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


def load(ref, plan_file):
    if ref.startswith('='):
        import base64  # only units sent inline need it
        return plan.decoded(base64.b64decode(ref[1:]))
    offset, length = [int(n) for n in ref.split('+')]
    with open(plan_file, 'rb') as f:
        f.seek(offset)
        return plan.decoded(f.read(length))


def run(attempt, unit):
    out = Records(attempt)
    out.add('S', os.uname()[1], os.getpid())
    if one_thread():
        warm()
    planned = 0
    for index, item in enumerate(unit.items):
        out.add('I', index)
        status = run_item(out, index, item)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1:
            return 0  # the job's own failure, told in its records
        if status != 0:
            # A crash or a kill is no proof of anything: no done record.
            return 3
        planned += item.files
    out.add('D', planned)
    out.flush()
    return 0


def check():
    """What the command asks a machine before a run: can it import numpy
    and cv2, and find the module; which cv2 build it has; its CPUs."""
    import hashlib
    import imp
    import multiprocessing
    found = []
    for name in ('numpy', 'cv2'):
        try:
            module = __import__(name)
        except ImportError as e:
            sys.stdout.write('missing\t%s\t%s\n' % (name, records.escape(str(e))))
            return 1
        found.append(module)
    try:
        imp.find_module('pallorix')
    except ImportError as e:
        sys.stdout.write('missing\tpallorix\t%s\n' % records.escape(str(e)))
        return 1
    cv2 = found[1]
    build = hashlib.sha1(cv2.getBuildInformation()).hexdigest()[:12]
    sys.stdout.write('ok\t%s\t%s-%s\t%d\n' % (os.uname()[1], cv2.__version__, build,
                                              multiprocessing.cpu_count()))
    return 0


def main(argv):
    args = argv[1:]
    if args == ['--check']:
        return check()
    plan_file = None
    if len(args) == 3 and args[0] == '--plan':
        plan_file = args[1]
        args = args[2:]
    if len(args) != 1 or ':' not in args[0]:
        sys.stderr.write('usage: python -m pallorix_command.unit [--plan FILE] ATTEMPT:REF\n')
        return 2
    attempt, ref = args[0].split(':', 1)
    return run(int(attempt), load(ref, plan_file))


if __name__ == '__main__':
    status = main(sys.argv)
    sys.stdout.flush()
    sys.stderr.flush()
    # The records are written; tearing down numpy and cv2 would only hold
    # up parallel's notice of the end.
    os._exit(status)
