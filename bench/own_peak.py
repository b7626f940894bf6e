"""own_peak.py REPORT SCRIPT [ARGS...]: runs the Python script SCRIPT as the
main program of this very process, then writes this process's own peak
resident set in KiB (VmHWM) to REPORT and exits with the script's status.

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


def peak_kib():
    try:
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except IOError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    report, script = sys.argv[1], sys.argv[2]
    sys.argv = sys.argv[2:]
    # As when the script is run directly: its own folder first on the path.
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    status = 0
    try:
        runpy.run_path(script, run_name='__main__')
    except SystemExit as e:
        status = e.code
    with open(report, 'w') as f:
        f.write('%d\n' % peak_kib())
    sys.exit(status)


if __name__ == '__main__':
    main()
