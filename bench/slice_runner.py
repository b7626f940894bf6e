"""slice_runner.py SOURCE_DIR TARGET_DIR SLICE_FILE: one import of the module
that converts only the names of SLICE_FILE (NUL-terminated, in listing
order): os.listdir(SOURCE_DIR) answers them, every other folder is listed
as usual. The floor that bench_command.py holds the command against: one
such runner per slice of a folder, started by xargs -P.
"""
import os
import sys


def main(argv):
    src, dst, slice_file = argv[1:4]
    with open(slice_file, 'rb') as f:
        names = f.read().split('\0')[:-1]
    real = os.listdir

    def listdir(path):
        return list(names) if path == src else real(path)

    os.listdir = listdir
    sys.argv = ['-c', src, dst]
    __import__('pallorix')  # importing it is the job


if __name__ == '__main__':
    main(sys.argv)
