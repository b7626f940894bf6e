"""python -m pallorix_command.sshwrap ARGS...: the ssh that GNU parallel
runs for --hosts. It is $PALLORIX_SSH (the user's ssh command, else ssh)
with one difference: it dies with parallel. A parallel killed by SIGKILL
leaves its ssh children running, and a remote unit goes on as long as its
connection stays open; parallel's remote side ends the unit once the
connection is gone."""
import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1


def main(argv):
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() == 1:
        return 255  # parallel is gone already
    real = os.environ.get('PALLORIX_SSH') or 'ssh'
    # The command is the user's own, words and all, as parallel's --ssh.
    os.execv('/bin/sh', ['/bin/sh', '-c', 'exec %s "$@"' % real, 'ssh'] + argv[1:])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
