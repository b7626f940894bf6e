"""python -m pallorix_command.unit UNIT: runs one unit of work, the command
line GNU parallel starts.

Each item of the unit is one import of the module in a process of its own,
forked from this one before numpy or cv2 is loaded, so every folder meets
a fresh interpreter as the single job does. The items run one after
another; the first that fails ends the unit.
"""
import os
import sys
import traceback

from pallorix_command import plan


def restrict_listing(folder, names):
    """Makes os.listdir(folder) answer the shard's names, in their listing
    order; every other folder is listed as usual."""
    real = os.listdir

    def listdir(path):
        if path == folder:
            return list(names)
        return real(path)

    os.listdir = listdir


def convert(item):
    sys.argv = ['-c', item.src, item.dst]
    if item.names is not None:
        restrict_listing(item.src, item.names)
    import pallorix  # noqa: F401 (importing it is the job)


def show_failure():
    """The traceback as the single job shows it: from the import on, without
    this runner's own frames."""
    kind, value, tb = sys.exc_info()
    while tb is not None and tb.tb_frame.f_globals.get('__name__') == __name__:
        tb = tb.tb_next
    traceback.print_exception(kind, value, tb)


def run(item):
    """Runs the item's job in a child; returns its wait status."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            convert(item)
            code = 0
        except BaseException:
            show_failure()
        try:
            sys.stdout.flush()
        except (IOError, OSError):
            code = 1
        finally:
            os._exit(code)
    while True:
        try:
            return os.waitpid(pid, 0)[1]
        except OSError as e:
            if e.errno != 4:  # EINTR
                raise


def explain(status):
    if os.WIFSIGNALED(status):
        return 'killed by signal %d' % os.WTERMSIG(status)
    return 'status %d' % os.WEXITSTATUS(status)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write('usage: python -m pallorix_command.unit UNIT\n')
        return 2
    items = plan.decode(argv[1])
    for index, item in enumerate(items):
        status = run(item)
        if status != 0:
            message = 'pallorix: the job failed in folder %s (%s)' % (item.describe(), explain(status))
            left = len(items) - index - 1
            if left:
                message += '; %d later folder%s of this unit not started' % (left, 's' * (left > 1))
            sys.stderr.write(message + '\n')
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
