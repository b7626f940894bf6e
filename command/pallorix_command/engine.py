"""Runs a plan's units through GNU parallel: the job's state folder (the
plan and parallel's job log), the parallel command line, the relay of its
output, the progress display and the account of failed units."""
import errno
import hashlib
import os
import pipes
import select
import signal
import subprocess
import sys
import time

from pallorix_command import plan

UNIT_COMMAND = '-m pallorix_command.unit'
INSTALL = 'apt-get update && apt-get install -y parallel'


class Interrupted(Exception):
    """Ctrl-C or SIGTERM reached the command."""

    def __init__(self, signum):
        Exception.__init__(self, signum)
        self.signum = signum


def on_terminate(signum, frame):
    raise Interrupted(signum)


# ---- the state folder: the plan beside GNU parallel's job log ----

def default_state(source, target, recursive):
    """A folder per job under the user's cache, outside both directories: a
    job log among the outputs would stop a later job that takes TARGET_DIR
    as its source (it is no image)."""
    cache = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(cache, 'pallorix', state_key(source, target, recursive))


def state_key(source, target, recursive):
    return hashlib.sha1('\0'.join([source, target, 'r' if recursive else 'j'])).hexdigest()[:16]


def describe_job(source, target, recursive):
    return 'source %r\ntarget %r\nrecursive %s\n' % (source, target, recursive)


class State(object):
    def __init__(self, folder):
        self.folder = folder
        self.units = os.path.join(folder, 'units')
        self.joblog = os.path.join(folder, 'joblog')
        self.about = os.path.join(folder, 'job')

    def read_about(self):
        try:
            with open(self.about) as f:
                return f.read()
        except IOError:
            return None

    def resumable(self):
        return os.path.isfile(self.units) and os.path.isfile(self.joblog)

    def load(self):
        with open(self.units) as f:
            return [plan.decode(line.strip()) for line in f]

    def start(self, units, about):
        """A fresh run: the new plan, no job log."""
        if not os.path.isdir(self.folder):
            os.makedirs(self.folder)
        for path in (self.joblog, self.about):
            if os.path.exists(path):
                os.remove(path)
        write_file(self.units, ''.join(plan.encode(unit) + '\n' for unit in units))
        write_file(self.about, about)


def write_file(path, text):
    scratch = path + '.new'
    with open(scratch, 'w') as f:
        f.write(text)
    os.rename(scratch, path)


def joblog_entry(line):
    """(unit number, exit value, signal) of a job log line; None for the
    heading and anything else that is not one unit's record."""
    fields = line.split('\t', 8)
    if len(fields) == 9 and fields[0].isdigit():
        return int(fields[0]), int(fields[6]), int(fields[7])
    return None


def read_joblog(path):
    """{unit number: (exit value, signal)}, the last run of each unit."""
    outcome = {}
    try:
        with open(path) as f:
            for line in f:
                entry = joblog_entry(line)
                if entry:
                    outcome[entry[0]] = entry[1:]
    except IOError:
        pass
    return outcome


# ---- GNU parallel ----

def find_parallel():
    for folder in os.environ.get('PATH', os.defpath).split(os.pathsep):
        path = os.path.join(folder or '.', 'parallel')
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def parallel_command(state, jobs, hosts, ssh, keep_going, resume):
    command = ['parallel', '--will-cite', '--group', '--joblog', state.joblog,
               '--arg-file', state.units, '--jobs', jobs]
    if resume:
        command.append('--resume-failed')
    if not keep_going:
        command += ['--halt', 'soon,fail=1']
    if hosts is not None:
        # A remote shell starts with an environment of its own.
        command += ['--sshloginfile', hosts, '--env', 'PYTHONPATH']
    if ssh is not None:
        command += ['--ssh', ssh]
    command.append(pipes.quote(sys.executable) + ' ' + UNIT_COMMAND)
    return command


def unit_environment():
    """Our environment, with this package importable by the units (it is
    appended: what PYTHONPATH already finds keeps its precedence)."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p]
    if here not in paths:
        env['PYTHONPATH'] = os.pathsep.join(paths + [here])
    return env


def restore_signals():
    # The interpreter ignores SIGPIPE; parallel and its jobs expect the default.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


class StderrFilter(object):
    """Passes parallel's stderr through, except its own note on a failed job,
    which repeats the job's command line (a unit in base64), and its note on
    halting, which the command says in its own words."""

    FAILED = 'parallel: This job failed:\n'
    HALTING = 'parallel: Starting no more jobs. Waiting for '

    def __init__(self):
        self.held = ''
        self.after_failed = False

    def feed(self, data, final=False):
        self.held += data
        lines = self.held.split('\n')
        self.held = lines.pop()
        if final and self.held:
            lines.append(self.held)
            self.held = ''
        out = []
        for line in lines:
            text = line + '\n'
            if self.after_failed:
                self.after_failed = False
                if UNIT_COMMAND in line:
                    continue
                out.append(self.FAILED)
            if text == self.FAILED:
                self.after_failed = True
                continue
            if text.startswith(self.HALTING):
                running = text[len(self.HALTING):].split(' ', 1)[0]
                out.append('pallorix: a unit failed: starting no more units, '
                           'waiting for %s running to finish\n' % running)
                continue
            out.append(text)
        if final and self.after_failed:
            out.append(self.FAILED)
            self.after_failed = False
        return ''.join(out)


def write_all(fd, data):
    while data:
        try:
            written = os.write(fd, data)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            raise
        data = data[written:]


class Display(object):
    """One live line on the terminal: units and files done, time left. Built
    on the job log, which parallel writes as each unit ends; it is read on
    from where the last look stopped, as it grows with every unit."""

    def __init__(self, joblog, units, done_before):
        self.joblog = joblog
        self.files = [sum(item.files for item in unit) for unit in units]
        self.done = set(done_before)
        self.files_before = sum(self.files[k - 1] for k in self.done)
        self.start = time.time()
        self.offset = 0
        self.shown = False

    def poll(self):
        try:
            with open(self.joblog) as f:
                f.seek(self.offset)
                text = f.read()
        except IOError:
            return
        complete = text[:text.rfind('\n') + 1]
        self.offset += len(complete)
        for line in complete.splitlines():
            entry = joblog_entry(line)
            if entry and entry[1:] == (0, 0):
                self.done.add(entry[0])

    def line(self):
        files_done = sum(self.files[k - 1] for k in self.done)
        total = sum(self.files)
        now = files_done - self.files_before
        elapsed = time.time() - self.start
        if now > 0 and files_done < total:
            left = elapsed * (total - files_done) / now
            left_text = '%d:%02d left' % (left // 60, left % 60)
        elif files_done >= total:
            left_text = 'done in %.1f s' % elapsed
        else:
            left_text = 'time left not known yet'
        return 'pallorix: %d/%d units, %d/%d files, %s' % (
            len(self.done), len(self.files), files_done, total, left_text)

    def show(self):
        self.poll()
        write_all(2, '\r\x1b[K' + self.line())
        self.shown = True

    def clear(self):
        if self.shown:
            write_all(2, '\r\x1b[K')
            self.shown = False

    def finish(self):
        self.poll()
        write_all(2, '\r\x1b[K' + self.line() + '\n')
        self.shown = False


def relay(child, display):
    """Copies the child's piped output to ours until it closes, redrawing the
    display around it."""
    streams = {}
    if child.stdout is not None:
        streams[child.stdout.fileno()] = (1, None)
    streams[child.stderr.fileno()] = (2, StderrFilter())
    if display:
        display.show()
    while streams:
        ready = select.select(list(streams), [], [], 0.25 if display else None)[0]
        for fd in ready:
            target, flt = streams[fd]
            data = os.read(fd, 65536)
            if not data:
                del streams[fd]
                data = flt.feed('', final=True) if flt else ''
            elif flt:
                data = flt.feed(data)
            if data:
                if display:
                    display.clear()
                write_all(target, data)
        if display:
            display.show()


def stop(child):
    """Ends parallel after Ctrl-C: it stops its units (their own process
    groups) and exits; after a grace period it is killed."""
    if child.poll() is None:
        try:
            child.send_signal(signal.SIGTERM)
        except OSError:
            pass
    deadline = time.time() + 10
    while child.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if child.poll() is None:
        child.kill()
        child.wait()


def make_targets(units):
    """Makes the target folders before any unit starts. The job makes its
    target when it does not exist, a test and a step apart: units of one
    target (its shards, or a folder and one below it) starting together
    would race there, and the loser fail. What cannot be made is left for
    the job to meet as the single job would."""
    for unit in units:
        for item in unit:
            if not os.path.exists(item.dst):
                try:
                    os.makedirs(item.dst)
                except OSError:
                    pass


def run(units, state, jobs, hosts, ssh, keep_going, resume):
    """Runs the units; returns the command's exit status."""
    make_targets(units)
    display = None
    if os.isatty(2):
        # Units that an earlier run finished count as done from the start.
        done_before = [seq for seq, outcome in read_joblog(state.joblog).items()
                       if outcome == (0, 0)] if resume else []
        display = Display(state.joblog, units, done_before)
    pipe_stdout = display is not None and os.isatty(1)
    command = parallel_command(state, jobs, hosts, ssh, keep_going, resume)
    previous = signal.signal(signal.SIGTERM, on_terminate)
    child = None
    try:
        with open(os.devnull) as nothing:
            child = subprocess.Popen(command, stdin=nothing,
                                     stdout=subprocess.PIPE if pipe_stdout else None,
                                     stderr=subprocess.PIPE, env=unit_environment(),
                                     preexec_fn=restore_signals, close_fds=True)
        relay(child, display)
        status = child.wait()
    except (KeyboardInterrupt, Interrupted) as e:
        signum = e.signum if isinstance(e, Interrupted) else signal.SIGINT
        if child is not None:
            stop(child)
        if display:
            display.clear()
        sys.stderr.write('pallorix: interrupted; the same command with --resume runs the '
                         'units that did not finish\n')
        return 128 + signum
    finally:
        signal.signal(signal.SIGTERM, previous)
    if display:
        display.finish()
    return account(units, state, status)


def account(units, state, status):
    """The exit status, and on failure the failed and unstarted units."""
    outcome = read_joblog(state.joblog)
    failed = [seq for seq in sorted(outcome) if outcome[seq] != (0, 0)]
    missing = [seq for seq in range(1, len(units) + 1) if seq not in outcome]
    if not failed and not missing:
        if status == 0:
            return 0
        sys.stderr.write('pallorix: GNU parallel ended with status %d\n' % status)
        return 1
    out = []
    if failed:
        out.append('pallorix: %d of %d units failed:' % (len(failed), len(units)))
        for seq in failed:
            exitval, sig = outcome[seq]
            why = 'signal %d' % sig if sig else 'status %d' % exitval
            out.append('  unit %d (%s): %s' % (seq, why, folders_of(units[seq - 1])))
    if missing:
        out.append('pallorix: %d of %d units not started' % (len(missing), len(units)))
    out.append('pallorix: the same command with --resume runs only the units that did not '
               'finish (state in %s)' % state.folder)
    sys.stderr.write('\n'.join(out) + '\n')
    return 1


def folders_of(unit):
    return ', '.join(item.describe() for item in unit)
