"""What the audit before success costs the command, alone: a stored plan
of N names in one folder (units of 7000, as -j 15 cuts 100,000 small
pictures), every output there, audited as the end of a run audits it, and
held as --resume holds its finished units.

    bench_audit.py [--names N ...] [--rounds R]

Prints, for each N, the best of R rounds of the audit and of the resume
check (seconds, and microseconds a name), and how much the audit grew
the process's peak memory (its first round, in a process of its own).
Figures only. The outputs are empty files: the audit lists them and the
resume check stats them, neither reads them.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'command'))

from pallorix_command import audit, plan, state  # noqa: E402

UNIT_NAMES = 7000


def make(top, count):
    src, dst = os.path.join(top, 'src'), os.path.join(top, 'dst')
    os.makedirs(src)
    os.makedirs(dst)
    names = ['p%07d.png' % k for k in range(count)]
    for name in names:
        open(os.path.join(dst, name[:-4] + '.jpg'), 'w').close()
    job = state.State(os.path.join(top, 'state'))
    job.start('bench\n')
    parts = -(-count // UNIT_NAMES)
    for number, at in enumerate(range(0, count, UNIT_NAMES), 1):
        run = names[at:at + UNIT_NAMES]
        item = plan.Item(src, dst, '%d/%d' % (number, parts), run)
        job.add_unit(plan.encoded(plan.Unit(number, [item])))
        job.add_done(number, len(run), 0, 0)
    job.end_plan(parts)
    job.close()
    return job


def peak(top):
    """The growth of the peak memory of a process that audits, in MiB."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    found = audit.audit(state.State(os.path.join(top, 'state')))
    assert not found.failed
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0


def measure(top, count, rounds):
    job = make(top, count)
    audits, checks = [], []
    for _ in range(rounds):
        started = time.time()
        assert not audit.audit(job).failed
        audits.append(time.time() - started)
        started = time.time()
        proven = job.proven()
        for offset, length in job.stored_units()[0]:
            unit = plan.decoded(job.read_unit(offset, length))
            assert audit.holds(unit, proven[unit.number])
        checks.append(time.time() - started)
    grown = float(subprocess.check_output(
        [sys.executable, os.path.abspath(__file__), '--peak', top]))
    return min(audits), min(checks), grown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--names', type=int, nargs='+', default=[10000, 100000, 300000])
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--peak', help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        sys.stdout.write('%.1f\n' % peak(args.peak))
        return 0
    print('| names in one folder | audit | a name | resume check | a name | audit peak |')
    print('|---|---|---|---|---|---|')
    for count in args.names:
        top = tempfile.mkdtemp(prefix='bench-audit-')
        try:
            audited, checked, grown = measure(top, count, args.rounds)
        finally:
            shutil.rmtree(top)
        print('| %d | %.3f s | %.2f us | %.3f s | %.2f us | +%.1f MiB |'
              % (count, audited, audited / count * 1e6, checked, checked / count * 1e6, grown))
    return 0


if __name__ == '__main__':
    sys.exit(main())
