"""python -m pallorix_command.slurmtask STATE SUBMISSION: one task of the
Slurm job array of `pallorix --slurm`, the program its task script runs.

First the probe: the token that the submitting command wrote into the state
folder must be there, equal to the one it passed in this task's environment;
else the folder this node sees is not the submitter's (no shared storage),
and the task says so on its output and ends with PROBE_STATUS, converting
nothing. Then the node's check (the module and its libraries found, as
--hosts asks every machine): a node that fails it says why and ends with
NODE_STATUS. Then each of the task's units (its file in the submission's
folder) that has no proof yet runs in the unit runner of the other modes,
its records appended to this task's records file, where the command reads
them; they carry the task's token (its file beside the units, written by
the command at submission), and only those count. A task that Slurm
runs again (its node failed: --requeue) reads its own earlier records: a
unit they prove is not run again, nor one that failed, and one it had
begun runs only the rest after the files they surely name (pieces.sure,
as the follower reckons it). A picture fault ends
the task and, without --keep-going, the run:
the halt file tells the other tasks to start no more units. The task
records its own end (status, start, end, restart count), for a command
that follows the job after Slurm has forgotten it.
"""
import errno
import os
import subprocess
import sys
import time
import zlib

from pallorix_command import display, pieces, plan, records
from pallorix_command.state import parse_done, write_file

PROBE_STATUS = 97
PROBE_MARK = 'pallorix task: the state folder'
# The node cannot run units: the command leaves it out, as --hosts does a
# machine that fails its check.
NODE_STATUS = 98
NODE_MARK = 'pallorix task: node'
TOKEN_ENV = 'PALLORIX_SLURM_TOKEN'
# Where a task looks for the state folder instead of its own path: for
# tests, to stand for a node that mounts another folder at that path.
SEEN_ENV = 'PALLORIX_SLURM_SEEN_STATE'
# A unit that crashed or was killed left no proof: the command runs it again.
NO_PROOF_STATUS = 3


def paths(state, submission, index):
    folder = os.path.join(state, 'slurm', submission)
    return {'units': os.path.join(folder, 'units-%d' % index),
            'queue': os.path.join(folder, 'units'),
            'claims': os.path.join(folder, 'claims'),
            'records': os.path.join(folder, 'records-%d' % index),
            # The rest of unit N that a task run again runs: rest-K.N
            'rest': os.path.join(folder, 'rest-%d' % index),
            'token': os.path.join(folder, 'token-%d' % index),
            'end': os.path.join(folder, 'end-%d' % index),
            'halt': os.path.join(folder, 'halt'),
            'keep_going': os.path.join(folder, 'keep-going'),
            'probe': os.path.join(state, 'slurm', 'probe'),
            'plan': os.path.join(state, 'plan'),
            'done': os.path.join(state, 'done')}


def read_units(path):
    """[(unit number, plan reference)] of a task's units file."""
    found = []
    with open(path) as f:
        for line in f:
            number, ref = line.split()
            found.append((int(number), ref))
    return found


def read_token(path):
    """The task's token, or None."""
    try:
        with open(path) as f:
            token = f.read().strip()
    except IOError:
        return None
    return token if records.is_token(token) else None


def read_records(path, offset=0, token=None):
    """(unit, kind, fields) of the whole records of a records file from
    offset on that carry the task's token."""
    try:
        with open(path, 'rb') as f:
            f.seek(offset)
            data = f.read()
    except IOError:
        return []
    found = []
    for line in data.splitlines(True):
        parsed = records.whole_record(line)
        if parsed is not None and token is not None and parsed[1] == token:
            found.append((parsed[0], parsed[2], parsed[3]))
    return found


def proven(done_path, own):
    """The units with proof: in the state's done file (what the command
    kept), or a done record among `own`, this task's records of its token
    (read_records: a run of this task before a requeue, whose proofs no
    command may have kept)."""
    found = set()
    try:
        with open(done_path) as f:
            for line in f:
                entry = parse_done(line)
                if entry and entry[1] is None:
                    found.discard(entry[0])  # taken back: its outputs changed
                elif entry:
                    found.add(entry[0])
    except IOError:
        pass
    found.update(number for number, kind, _ in own if kind == 'D')
    return found


def begun(found):
    """Of a task's own records: ({unit: the records [(kind, fields)] of
    each run of it} of the units it began, in runs of a task that Slurm
    runs again; the units that failed)."""
    runs, failed = {}, set()
    for number, kind, fields in found:
        if kind == 'S':
            runs.setdefault(number, []).append([])
        elif kind == 'X':
            failed.add(number)
        elif number in runs:
            runs[number][-1].append((kind, fields))
    return runs, failed


def rest_ref(p, number, ref, runs):
    """The unit runner's plan file and reference for a unit that earlier
    runs of this task had begun: its rest after the files they surely
    converted, in a file of its own, or the unit as planned; None where
    that file cannot be written."""
    try:
        unit = plan.stored(p['plan'], ref)
    except (IOError, ValueError, zlib.error):
        return p['plan'], ref  # the unit runner meets it, and says so
    items = pieces.again(unit.items, runs)
    if items is unit.items:
        return p['plan'], ref
    data = plan.encoded(plan.Unit(number, items))
    path = '%s.%d' % (p['rest'], number)
    try:
        write_file(path, data)
    except (IOError, OSError):
        return None
    return path, '0+%d' % len(data)


def end_line(status, started, ended, restarts):
    return 'end %d %.3f %.3f %s\n' % (status, started, ended, restarts)


def write_end(path, text):
    with open(path + '.new', 'w') as f:
        f.write(text)
    os.rename(path + '.new', path)


def probe(p):
    token = os.environ.get(TOKEN_ENV, '')
    try:
        with open(p['probe']) as f:
            found = f.read().strip()
    except IOError:
        found = None
    if token and found == token:
        return None
    return 'has no token' if found is None else 'holds another token'


def node_problem():
    """What keeps this node from running units (the unit runner's check,
    as --hosts asks every machine), or None."""
    from pallorix_command import machines
    proc = subprocess.Popen([sys.executable, '-m', 'pallorix_command.unit', '--check'],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    answer = machines.parse_check(out)
    if answer is None:
        lines = [line for line in err.splitlines() if line.strip()]
        return 'run the unit runner (status %d%s)' % (
            proc.returncode, ': ' + lines[-1] if lines else '')
    if answer[0] == 'missing':
        return machines.missing_text(answer[1], answer[2])
    return None


def claim(folder, number, index):
    """True when the unit is this task's to run: it took it just now, or
    it had taken it before Slurm requeued it."""
    path = os.path.join(folder, str(number))
    # The claim is whole when it appears: written aside, then linked,
    # which fails where the name exists, also over NFS.
    aside = os.path.join(folder, '.%d.%d.%d' % (number, index, os.getpid()))
    with open(aside, 'w') as f:
        f.write('%d\n' % index)
    try:
        os.link(aside, path)
        return True
    except OSError as e:
        if e.errno != errno.EEXIST:
            raise
        # A link whose answer was lost and sent again over NFS fails as
        # EEXIST though it was made: the claim holds this task's index.
        return claim_owner(path) == index
    finally:
        os.unlink(aside)


def claim_owner(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (IOError, ValueError, IndexError):
        return None


def claims(folder):
    """{unit number: the task that took it} of a submission's claims."""
    found = {}
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        if name.isdigit():
            owner = claim_owner(os.path.join(folder, name))
            if owner is not None:
                found[int(name)] = owner
    return found


def order(own, queue):
    """The units in the order a task tries them: its own share, then the
    queue from after that share on, round to its start, so that tasks
    that are done with theirs spread over the others' shares."""
    mine = set(number for number, _ in own)
    if own and own[-1] in queue:
        at = queue.index(own[-1]) + 1
        queue = queue[at:] + queue[:at]
    return list(own) + [u for u in queue if u[0] not in mine]


def cpus_given(env):
    """How many units run at once: the CPUs Slurm gave the task."""
    for name in ('SLURM_CPUS_ON_NODE', 'SLURM_CPUS_PER_TASK'):
        try:
            count = int(env.get(name, '').split('(')[0])
        except ValueError:
            continue
        if count > 0:
            return count
    return 1


def exit_status(status):
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)


def run_units(p, units, index, slots=1):
    """Runs the units without proof that this task can claim, `slots` at
    once; returns the task's status."""
    token = read_token(p['token'])
    own = read_records(p['records'], 0, token)
    done = proven(p['done'], own)
    runs, failed = begun(own)
    # A unit that failed is the follower's to settle, as when it ran once.
    done |= failed
    keep_going = os.path.exists(p['keep_going'])
    # A unit without the token does not run: it proves nothing.
    env = dict(os.environ)
    env.pop(records.TOKEN_ENV, None)
    if token is not None:
        env[records.TOKEN_ENV] = token
    if not os.path.isdir(p['claims']):
        try:
            os.mkdir(p['claims'], 0o700)
        except OSError as e:
            if e.errno != errno.EEXIST:
                raise
    status = 0
    todo = iter(units)
    # pid -> (unit number, the records' size at its start, its Popen, kept
    # so that subprocess never reaps it behind os.wait's back)
    running = {}
    halted = False
    while True:
        while not halted and len(running) < slots:
            if os.path.exists(p['halt']):
                halted = True
                break
            unit = next(todo, None)
            if unit is None:
                break
            number, ref = unit
            if number in done or not claim(p['claims'], number, index):
                continue
            plan_path = p['plan']
            if number in runs:
                found = rest_ref(p, number, ref, runs[number])
                if found is None:
                    # Not run: the follower keeps what its earlier run did,
                    # and the rest runs in the next submission.
                    status = NO_PROOF_STATUS
                    continue
                plan_path, ref = found
            fd = os.open(p['records'], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                before = os.fstat(fd).st_size
                proc = subprocess.Popen([sys.executable, '-m', 'pallorix_command.unit',
                                         '--plan', plan_path, '%d:%s' % (number, ref)],
                                        stdout=fd, env=env)
            finally:
                os.close(fd)
            running[proc.pid] = (number, before, proc)
        if not running:
            break
        pid, code = os.wait()
        if pid not in running:
            continue
        number, before, proc = running.pop(pid)
        proc.returncode = exit_status(code)
        kinds = set(kind for n, kind, _ in read_records(p['records'], before, token)
                    if n == number)
        if 'X' in kinds:
            status = 1
            if not keep_going:
                write_end(p['halt'], 'unit %d\n' % number)
                halted = True
        elif 'D' not in kinds or proc.returncode != 0:
            status = NO_PROOF_STATUS
    return status


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: python -m pallorix_command.slurmtask STATE SUBMISSION\n')
        return 2
    state = os.environ.get(SEEN_ENV) or argv[1]
    index = int(os.environ['SLURM_ARRAY_TASK_ID'])
    p = paths(state, argv[2], index)
    started = time.time()
    why = probe(p)
    if why:
        sys.stdout.write('%s %s %s: it is not the folder of the submitting machine\n'
                         % (PROBE_MARK, display.escaped_path(state), why))
        return PROBE_STATUS
    problem = node_problem()
    if problem:
        sys.stdout.write('%s %s cannot %s\n' % (NODE_MARK, os.environ.get(
            'SLURMD_NODENAME', os.uname()[1]), problem))
        return NODE_STATUS
    try:
        queue = read_units(p['queue'])
    except IOError:
        queue = []  # a submission of a command that gave each task its own
    status = run_units(p, order(read_units(p['units']), queue), index, cpus_given(os.environ))
    write_end(p['end'], end_line(status, started, time.time(),
                                 os.environ.get('SLURM_RESTART_COUNT', '0')))
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv))
