"""own_peak.py REPORT [--watch DIR] SCRIPT [ARGS...]: runs the Python script
SCRIPT as the main program of this very process, then writes this process's
own peak resident set in KiB (VmHWM) to REPORT and exits with the script's
status. With --watch, a second line gives the largest size in bytes that
the files under DIR reached while the script ran (looked at every 20 ms):
the command's state, which it removes after a full success.

The peak of the process alone: what it starts (GNU parallel, the units)
is not counted, as RUSAGE_CHILDREN or a parent's wait4 would count it.
Nor is the parent's: ru_maxrss of RUSAGE_SELF keeps the peak from before
the exec, which is that of the copy made by the fork, so a large parent
shows through; VmHWM belongs to the memory that this program started with.
A script that leaves through os._exit or an exec writes no report.
"""
import os
import resource
import runpy
import sys
import threading
import time


def peak_kib():
    try:
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except IOError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def folder_size(top):
    total = 0
    for folder, _, names in os.walk(top):
        for name in names:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except OSError:
                pass
    return total


class Watch(threading.Thread):
    def __init__(self, top):
        threading.Thread.__init__(self)
        self.daemon = True
        self.top, self.largest, self.ended = top, 0, threading.Event()

    def run(self):
        while not self.ended.is_set():
            self.largest = max(self.largest, folder_size(self.top))
            time.sleep(0.02)

    def stop(self):
        self.ended.set()
        self.join()
        self.largest = max(self.largest, folder_size(self.top))
        return self.largest


def main():
    report, args = sys.argv[1], sys.argv[2:]
    watch = None
    if args[:1] == ['--watch']:
        watch, args = Watch(args[1]), args[2:]
        watch.start()
    script = args[0]
    sys.argv = args
    # As when the script is run directly: its own folder first on the path.
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    status = 0
    try:
        runpy.run_path(script, run_name='__main__')
    except SystemExit as e:
        status = e.code
    peak = peak_kib()
    with open(report, 'w') as f:
        f.write('%d\n' % peak)
        if watch is not None:
            f.write('%d\n' % watch.stop())
    sys.exit(status)


if __name__ == '__main__':
    main()
