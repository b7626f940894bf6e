"""pallorix --slurm on a real one-node Slurm cluster (tests/slurm.py), held
against the single job as the other modes are; and the pure parts of the
engine (the sbatch options it takes, the cluster's limits, what ended a
task) in-process."""
import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

import images
from slurm import MAX_ARRAY_SIZE, SHORT, Cluster, wait_for
from test_command import (COMMAND, HOSTILE, NOT_AN_IMAGE, SMALL_UNITS, SUMMARY, clashing_folder,
                          command_env, fill, hostile_tree, planned_units,
                          progress_names, regular_files, single_job, single_jobs, state_folders,
                          succeeded,
                          terminal_output,
                          summary, three_levels, tree)
from pallorix_command import records, slurmtask
from pallorix_command.engines import slurm as engine


def start(tmpdir, cluster, args, extra=None, cwd=None, stderr=subprocess.PIPE):
    env = command_env(tmpdir, dict(cluster.env(), **(extra or {})))
    return subprocess.Popen([sys.executable, COMMAND, '--slurm'] + list(args),
                            cwd=cwd or str(tmpdir), env=env, stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=stderr)


def pallorix(tmpdir, cluster, args, extra=None, cwd=None):
    proc = start(tmpdir, cluster, args, extra, cwd)
    out, err = proc.communicate()
    return proc.returncode, out, err


# Units of a handful of pictures: more units than the cluster's MaxArraySize.
TINY_UNITS = {'PALLORIX_UNIT_SECONDS': '0.0002'}
# Every unit runner (not a node's check) marks its start and end in MARKS, and
# takes a while.
SLOW = """\
import atexit, os, time
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if 'pallorix_command.unit' in words and '--check' not in words:
    mark = os.path.join(%r, '%%d' %% os.getpid())
    with open(mark, 'w') as f:
        f.write('%%r\\n' %% time.time())
    time.sleep(%r)
    def end(pid=os.getpid()):
        if os.getpid() == pid:
            with open(mark, 'a') as f:
                f.write('%%r\\n' %% time.time())
    atexit.register(end)
    # The unit leaves through os._exit once its records are out.
    def leave(code, _exit=os._exit):
        end()
        _exit(code)
    os._exit = leave
"""


def slow_units(tmpdir, seconds, units=SMALL_UNITS):
    """The environment that slows every unit by `seconds`, and the folder
    of their marks."""
    hook = tmpdir.mkdir('hook')
    marks = str(tmpdir.mkdir('marks'))
    hook.join('sitecustomize.py').write(SLOW % (marks, seconds))
    env = dict(units, PYTHONPATH=str(hook) + os.pathsep + os.environ['PYTHONPATH'])
    return env, marks


def spans(marks):
    found = []
    for name in os.listdir(marks):
        with open(os.path.join(marks, name)) as f:
            times = [float(t) for t in f.read().split()]
        if len(times) == 2:
            found.append(times)
    return found


def most_at_once(spans):
    events = sorted([(a, 1) for a, _ in spans] + [(b, -1) for _, b in spans])
    most = now = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


def test_the_cluster_runs_an_array_to_the_end(slurm, tmpdir):
    out = str(tmpdir.mkdir('out'))
    proc = subprocess.Popen(['sbatch', '--parsable', '--array=0-14',
                             '--output=%s/%%a' % out, '--wrap', 'echo $SLURM_ARRAY_TASK_ID'],
                            env=slurm.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    job, err = proc.communicate()
    assert proc.returncode == 0 and job.strip().isdigit(), err
    assert wait_for(lambda: not slurm.queue(), 60), slurm.queue()

    def ended():
        return sorted(os.listdir(out)) == sorted(str(k) for k in range(15)) and all(
            open(os.path.join(out, str(k))).read() == '%d\n' % k for k in range(15))
    assert wait_for(ended, 10)


# ---- the same outputs as the single job ----

@pytest.mark.parametrize('shape', ['flat', 'tree'])
def test_outputs_are_the_single_jobs(slurm, tmpdir, shape):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    if shape == 'flat':
        clashing_folder(src)
        expected = single_job(src, ref)[1].splitlines()
        args = ['-j', '4', src, dst]
        units = TINY_UNITS
        # More units than the cluster allows tasks: each task takes several.
        assert len(planned_units(src, 4, env=units)) > MAX_ARRAY_SIZE
    else:
        three_levels(src)
        expected = single_jobs(src, ref)
        args = ['-r', src, dst]
        # The user's SBATCH_* settings of what runs lose to the command's own.
        units = dict(SMALL_UNITS, SBATCH_EXPORT='NONE', SBATCH_ARRAY_INX='0-1',
                     SBATCH_OUTPUT='/nowhere/%a', SBATCH_ERROR='/nowhere/%a',
                     SBATCH_OPEN_MODE='truncate', SBATCH_NO_REQUEUE='1', SBATCH_WAIT='1')
    rc, out, err = pallorix(tmpdir, slurm, args, units)
    succeeded(rc, err, len(expected))
    assert tree(dst) == tree(ref)
    assert sorted(progress_names(out)) == sorted(progress_names('\n'.join(expected)))
    # Nothing of the job is left but the record that it finished.
    assert state_folders(tmpdir) == []
    assert slurm.queue() == []


def test_hostile_names(slurm, tmpdir):
    src, dst = hostile_tree(tmpdir, 2)
    ref = str(tmpdir.join('ref'))
    expected = single_jobs(src, ref)
    cwd = str(tmpdir.mkdir('cwd'))
    # The state folder's own name reaches the task script and sbatch's
    # file name patterns.
    folder = str(tmpdir.join("state $(touch PWNED)\n'%a%%j"))
    rc, out, err = pallorix(tmpdir, slurm, ['-r', '-j', '2', '--state', folder, '--', src, dst],
                            SMALL_UNITS, cwd=cwd)
    succeeded(rc, err, len(HOSTILE) * 2)
    assert tree(dst) == tree(ref)
    assert sorted(out.splitlines()) == sorted(expected)
    assert os.listdir(cwd) == []
    for _, _, files in os.walk(str(tmpdir)):
        assert 'PWNED' not in files


# ---- faults ----

@pytest.mark.parametrize('options', [[], ['-k']])
def test_a_bad_file_is_named(slurm, tmpdir, options):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 80)
    bad = sorted(regular_files(src))[30]
    images.write(os.path.join(src, bad), NOT_AN_IMAGE)
    rc, out, err = pallorix(tmpdir, slurm, options + ['-j', '4', src, dst], SMALL_UNITS)
    assert rc == 1
    exception = "AttributeError: 'NoneType' object has no attribute 'shape'"
    assert 'pallorix: failed: %s: %s\n' % (os.path.join(src, bad), exception) in err
    converted, failed, not_started = summary(err)
    assert failed == 1 and converted == len(os.listdir(dst))
    assert converted + not_started == 79
    if options:
        # The rest of the bad file's own unit ran too, in a later array.
        assert (converted, not_started) == (79, 0)
        assert 'failed files:\n%s\n' % os.path.join(src, bad) in err
    assert slurm.queue() == []


def test_j_2_caps_the_running_tasks(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    env, marks = slow_units(tmpdir, 0.5, TINY_UNITS)
    units = len(planned_units(src, 2, env=TINY_UNITS))
    assert units >= 6
    rc, out, err = pallorix(tmpdir, slurm, ['-j', '2', src, dst], env)
    succeeded(rc, err, 20)
    assert len(spans(marks)) == units
    assert most_at_once(spans(marks)) == 2


# Every unit runner marks TASK-PID in MARKS with its start and end, and
# sleeps as long as its array task is given (or the default).
PACED = """\
import os, time
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if 'pallorix_command.unit' in words and '--check' not in words:
    task = os.environ.get('SLURM_ARRAY_TASK_ID', '-')
    mark = os.path.join(%r, '%%s-%%d' %% (task, os.getpid()))
    with open(mark, 'w') as f:
        f.write('%%r\\n' %% time.time())
    time.sleep(%r.get(task, %r))
    def leave(code, _exit=os._exit):
        with open(mark, 'a') as f:
            f.write('%%r\\n' %% time.time())
        _exit(code)
    os._exit = leave
"""


def paced_units(tmpdir, seconds, others, units=TINY_UNITS):
    """The environment that slows each task's units by seconds[TASK]
    (others: every other task's), and the folder of their marks."""
    hook = tmpdir.mkdir('paced')
    marks = str(tmpdir.mkdir('paced-marks'))
    hook.join('sitecustomize.py').write(PACED % (marks, dict(
        (str(k), v) for k, v in seconds.items()), others))
    return dict(units, PYTHONPATH=str(hook) + os.pathsep + os.environ['PYTHONPATH']), marks


def units_per_task(marks):
    found = {}
    for name in os.listdir(marks):
        task = int(name.split('-')[0])
        found[task] = found.get(task, 0) + 1
    return found


def test_j_n_makes_n_tasks_that_share_the_units(slurm, tmpdir):
    # Task 0 is slow: the two others take what it has not begun, rather
    # than each task running a third of the units.
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 40)
    assert single_job(src, ref)[0] == 0
    units = len(planned_units(src, 3, env=TINY_UNITS))
    assert units >= 9
    env, marks = paced_units(tmpdir, {0: 8.0}, 0.1)
    rc, out, err = pallorix(tmpdir, slurm, ['-j', '3', src, dst], env)
    succeeded(rc, err, 40)
    assert tree(dst) == tree(ref)
    ran = units_per_task(marks)
    assert sorted(ran) in ([0, 1, 2], [1, 2]) and sum(ran.values()) == units, ran
    assert ran.get(0, 0) <= 1, ran


@pytest.mark.parametrize('sbatch_args, at_once', [
    ('', 1),
    ('-c 3', 3),
    # The whole node: every CPU it has.
    ('--exclusive', None),
])
def test_a_task_runs_as_many_units_as_it_has_cpus(slurm, tmpdir, sbatch_args, at_once):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    # Units that run together must all have started before the first ends:
    # on a loaded machine, starting fifteen of them takes over a second.
    env, marks = slow_units(tmpdir, 1.0 if at_once == 1 else 3.0, TINY_UNITS)
    units = len(planned_units(src, 1, env=TINY_UNITS))
    assert units >= 6
    args = ['-j', '1'] + (['--sbatch-args', sbatch_args] if sbatch_args else [])
    rc, out, err = pallorix(tmpdir, slurm, args + [src, dst], env)
    succeeded(rc, err, 20)
    assert len(spans(marks)) == units
    assert most_at_once(spans(marks)) == min(units, at_once or slurm.cpus)


@pytest.mark.parametrize('signum, status', [(signal.SIGINT, 130), (signal.SIGHUP, 129)])
def test_a_signal_cancels_and_resume_converts_the_rest(slurm, tmpdir, signum, status):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    env, marks = slow_units(tmpdir, 1.0, TINY_UNITS)
    proc = start(tmpdir, slurm, ['-j', '2', src, dst], env)
    assert wait_for(lambda: len(spans(marks)) >= 2, 60)
    proc.send_signal(signum)
    out, err = proc.communicate()
    assert proc.returncode == status, err
    assert 'pallorix: interrupted; job ' in err and '--resume' in err
    # The summary last, as every spread run ends.
    converted, failed, not_started = summary(err)
    assert failed == 0 and not_started > 0 and err.splitlines()[-1] == [
        line for line in err.splitlines() if SUMMARY.match(line)][0]
    assert slurm.queue() == []
    first = set(progress_names(out))
    assert 0 < len(first) < 20

    rc, again, err = pallorix(tmpdir, slurm, ['--resume', '-j', '2', src, dst], TINY_UNITS)
    assert rc == 0, err
    assert first.isdisjoint(progress_names(again))
    assert first | set(progress_names(again)) == set(regular_files(src))
    assert len(os.listdir(dst)) == 20


def test_a_node_down_mid_run_reruns_the_work(slurm, tmpdir):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 60)
    assert single_job(src, ref)[0] == 0
    env, marks = slow_units(tmpdir, 8.0)
    errors = tmpdir.join('stderr')
    proc = start(tmpdir, slurm, ['-j', '3', src, dst], env, stderr=errors.open('w'))
    assert wait_for(lambda: os.listdir(marks), 60)
    # The follower asks squeue a second after a task's first records, and
    # learns there which node runs it.
    time.sleep(3)
    slurm.set_node('down')
    down = re.compile(r'pallorix: node %s is down \(pallorix test\), with tasks? [\d, ]+ of '
                      r'job \d+ on it; ' % slurm.node)
    # Down until the follower has looked (its looks back off while nothing
    # changes), as a node that goes down stays down a while.
    wait_for(lambda: down.search(errors.read()), 60)
    time.sleep(1)
    slurm.set_node('resume')
    proc.communicate()
    err = errors.read()
    # Said once, with Slurm's reason and what ran there.
    assert len(down.findall(err)) == 1, err
    # Slurm requeued the tasks that ran there: never a success with outputs
    # missing.
    assert len(os.listdir(marks)) > len(planned_units(src, 3, env=SMALL_UNITS))
    assert proc.returncode == 0, err
    assert tree(dst) == tree(ref)
    assert slurm.queue() == []


def test_a_task_past_its_time_limit_is_told_not_rerun(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    env, marks = slow_units(tmpdir, 600)
    # A minute is Slurm's shortest limit; it ends the task within 30 s after.
    rc, out, err = pallorix(tmpdir, slurm, ['--sbatch-args', '--time=1', src, dst], env)
    assert rc == 1
    assert re.search(r"pallorix: task 0 of job \d+ was killed at its time limit \(units of "
                     r"'%s'\); give the tasks more time with --sbatch-args '--time=\.\.\.'"
                     % re.escape(src), err), err
    assert 'again' not in err and len(os.listdir(marks)) == 1
    assert summary(err)[0] == 0 and '--resume runs only those' in err
    assert slurm.queue() == []


def test_a_state_folder_the_tasks_do_not_see_stops_the_run(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 40)
    folder = str(tmpdir.join('state'))
    elsewhere = str(tmpdir.mkdir('node-view'))
    rc, out, err = pallorix(tmpdir, slurm, ['-j', '2', '--state', folder, src, dst],
                            dict(SMALL_UNITS, PALLORIX_SLURM_SEEN_STATE=elsewhere))
    assert rc == 1
    assert 'do not see the state folder %s' % folder in err and '--state DIR on shared' in err
    assert os.listdir(dst) == [] and out == ''
    assert slurm.queue() == []


def test_detach_then_resume_and_one_run_per_target(slurm, tmpdir):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 16)
    assert single_job(src, ref)[0] == 0
    env, marks = slow_units(tmpdir, 0.7, TINY_UNITS)
    rc, out, err = pallorix(tmpdir, slurm, ['--detach', '-j', '2', src, dst], env)
    # The job id alone on stdout, as sbatch --parsable.
    assert rc == 0 and re.match(r'\d+\n$', out), (out, err)
    job = out.strip()
    assert re.match(r'pallorix: submitted job %s \(\d+ tasks\); follow it with: '
                    r'pallorix --slurm --resume -- \S+ \S+; cancel it with: scancel %s\n$'
                    % (job, job), err), err
    # A new run into the same target, of either kind, waits for that job.
    for args in (['--slurm', src, dst], ['-j', '2', src, dst]):
        proc = subprocess.Popen([sys.executable, COMMAND] + args, env=command_env(
            tmpdir, slurm.env()), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        second, err = proc.communicate()
        assert proc.returncode == 1
        assert 'job %s of an earlier run' % job in err and 'scancel %s' % job in err
    # Ctrl-C of a follower stops following, not the job it did not submit.
    proc = start(tmpdir, slurm, ['--resume', src, dst], env)
    assert wait_for(lambda: len(spans(marks)) >= 1, 60)
    proc.send_signal(signal.SIGINT)
    err = proc.communicate()[1]
    assert proc.returncode == 130
    assert 'stopped following job %s, which goes on' % job in err
    assert slurm.queue()
    rc, out, err = pallorix(tmpdir, slurm, ['--resume', src, dst], env)
    assert rc == 0, err
    assert 'following job %s' % job in err
    assert summary(err) == (16, 0, 0)
    assert tree(dst) == tree(ref)
    assert slurm.queue() == []


def test_a_detached_job_is_found_from_its_target(slurm, tmpdir):
    """A job left queued by --detach holds its target against a run of any
    engine, -r or --state; once it is gone, the run that finishes the job
    removes every engine's state."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 12)
    assert single_job(src, ref)[0] == 0
    rc, out, err = pallorix(tmpdir, slurm, ['--detach', '--sbatch-args', '--hold', src, dst],
                            SMALL_UNITS)
    assert rc == 0, err
    job = out.strip()
    folder = str(tmpdir.join('cache', 'pallorix'))
    cases = [
        ['-r', '-j', '2', src, dst],                                  # another state key
        ['-j', '2', '--state', str(tmpdir.join('other')), src, dst],  # another --state
        ['--slurm', '--state', str(tmpdir.join('other')), src, dst],
        ['--slurm', src, dst],                                        # the same state
        ['-j', '2', src, dst],
    ]
    for args in cases:
        proc = subprocess.Popen([sys.executable, COMMAND] + args, env=command_env(
            tmpdir, slurm.env(SMALL_UNITS)), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        second, err = proc.communicate()
        assert proc.returncode == 1, (args, err)
        assert 'job %s of an earlier run' % job in err and 'scancel %s' % job in err, (args, err)
        assert 'state in %s' % folder in err, err
        assert set(task.split('_')[0] for task, _ in slurm.queue()) == {job}, args
    assert os.listdir(dst) == []
    slurm.run(['scancel', job])
    assert wait_for(lambda: slurm.queue() == [], 30)
    proc = subprocess.Popen([sys.executable, COMMAND, '-j', '2', '--resume', src, dst],
                            env=command_env(tmpdir, slurm.env(SMALL_UNITS)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = proc.communicate()[1]
    assert proc.returncode == 0, err
    assert tree(dst) == tree(ref)
    # Nothing of the job is left but its mark of a finished job: no Slurm
    # state, no claim on the target.
    assert os.listdir(str(tmpdir.join('cache'))) in ([], ['pallorix']), \
        list(os.walk(str(tmpdir.join('cache'))))
    for key in os.listdir(folder):
        if key != 'locks':
            assert os.listdir(os.path.join(folder, key)) == ['finished'], key


def test_following_a_quiet_job_looks_less_and_less_often(slurm, tmpdir):
    """A task busy for 20 s on one unit: strace counts the follower's opens
    of its records and its squeue calls. A fixed rate (five looks and one
    squeue a second) would be a hundred opens and twenty calls."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 3)
    env, marks = slow_units(tmpdir, 20)
    log = str(tmpdir.join('strace'))
    command = ['strace', '-f', '-qq', '-e', 'trace=openat,open,execve', '-o', log,
               sys.executable, COMMAND, '--slurm', src, dst]
    proc = subprocess.Popen(command, cwd=str(tmpdir), env=command_env(tmpdir, slurm.env(env)),
                            stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    assert summary(err) == (3, 0, 0)
    spans_seen = spans(marks)
    assert len(spans_seen) == 1 and spans_seen[0][1] - spans_seen[0][0] >= 20
    with open(log) as f:
        calls = f.read().splitlines()
    me = calls[0].split()[0]  # the command's own process
    opens = [c for c in calls if c.split()[0] == me and 'records-' in c and 'open' in c]
    squeues = [c for c in calls if 'execve(' in c and '/squeue"' in c and c.endswith('= 0')]
    assert 3 <= len(opens) <= 25, '\n'.join(opens)
    assert 2 <= len(squeues) <= 12, '\n'.join(squeues)


# squeue as the user set it up, or one that misses the pending tasks: the
# follower asks scontrol before a task counts as ended.
SHOWS_ONLY_RUNNING = '#!/bin/sh\n/usr/bin/squeue "$@" | grep -v PENDING\n'


@pytest.mark.parametrize('how', ['SQUEUE_STATES', 'squeue'])
def test_pending_tasks_are_never_taken_for_ended(slurm, tmpdir, how):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    env, marks = slow_units(tmpdir, 0.5, TINY_UNITS)
    if how == 'squeue':
        bin = tmpdir.mkdir('bin')
        bin.join('squeue').write(SHOWS_ONLY_RUNNING)
        bin.join('squeue').chmod(0o755)
        env['PATH'] = str(bin) + os.pathsep + os.environ['PATH']
    else:
        env.update(SQUEUE_STATES='RUNNING', SQUEUE_FORMAT='%i', SCANCEL_STATE='RUNNING')
    units = len(planned_units(src, 2, env=TINY_UNITS))
    rc, out, err = pallorix(tmpdir, slurm, ['-j', '2', src, dst], env)
    succeeded(rc, err, 20)
    assert len(spans(marks)) == units
    assert slurm.queue() == []


def test_the_live_line_tells_why_tasks_wait(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    env, marks = slow_units(tmpdir, 0.5, TINY_UNITS)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 200, 0, 0))
    proc = subprocess.Popen([sys.executable, COMMAND, '--slurm', '--progress', '-j', '1',
                             '--sbatch-args', '--begin=now+4', src, dst],
                            env=command_env(tmpdir, slurm.env(env)), stdin=open(os.devnull),
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    shown = terminal_output(master)
    proc.communicate()
    os.close(master)
    assert proc.returncode == 0
    # Held for its begin time, which clears by itself.
    assert re.search(r'elapsed, [^\r]*; 1 pending \(BeginTime\)', shown), shown


def dependency_on_a_failing_job(slurm, tmpdir):
    job = slurm.run(['sbatch', '--parsable', '--output=/dev/null', '--wrap', 'sleep 1; false'])
    return ['--sbatch-args', '--dependency=afterok:%s' % job.strip()]


@pytest.mark.parametrize('args, reason', [
    (['--sbatch-args', '--hold'], 'JobHeldUser'),
    # Slurm 22.05 names it PartitionConfig at first.
    (['--sbatch-args', '-p %s --time=5' % SHORT], 'Partition(TimeLimit|Config)'),
    (dependency_on_a_failing_job, 'DependencyNeverSatisfied'),
], ids=['held', 'time', 'dependency'])
def test_a_reason_that_never_clears_ends_the_run(slurm, tmpdir, args, reason):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 8)
    if callable(args):
        args = args(slurm, tmpdir)
    rc, out, err = pallorix(tmpdir, slurm, args + [src, dst], SMALL_UNITS)
    assert rc == 1
    assert re.search(r'pallorix: job \d+ cannot start: Slurm holds its tasks pending for %s '
                     r'\(.*\), which does not clear by itself; cancelling it\n' % reason,
                     err), err
    assert summary(err) == (0, 0, 8) and out == ''
    assert slurm.queue() == []


def test_an_array_fits_max_job_count_exactly(tmpdir):
    """slurmctld takes MaxJobCount - 1 tasks on an empty controller."""
    cluster = Cluster(str(tmpdir.mkdir('cluster')), ['MaxJobCount=5'])
    try:
        cluster.start()
        src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
        fill(src, 20)
        assert len(planned_units(src, 1, env=TINY_UNITS)) > 4
        rc, out, err = pallorix(tmpdir, cluster, [src, dst], TINY_UNITS)
        succeeded(rc, err, 20)
    finally:
        cluster.stop()


def test_resume_keeps_the_sbatch_options_and_j(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 16)
    env, marks = slow_units(tmpdir, 0.7, TINY_UNITS)
    rc, out, err = pallorix(tmpdir, slurm, ['--detach', '-j', '2', '--sbatch-args',
                                            '-p %s --time=1' % SHORT, src, dst], env)
    assert rc == 0, err
    slurm.run(['scancel', out.strip()])
    assert wait_for(lambda: slurm.queue() == [], 30)
    proc = start(tmpdir, slurm, ['--resume', src, dst], env)
    partitions = wait_for(lambda: slurm.run(['squeue', '--noheader', '--format=%P']).split(),
                          60)
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    assert set(partitions) == set([SHORT])
    assert most_at_once(spans(marks)) == 2
    assert len(os.listdir(dst)) == 16


MESSAGES = [
    (['--sbatch-args', '--partition=nosuch'], 1, 'sbatch refused the array'),
    # SBATCH_* settings that do not decide what runs reach sbatch.
    (['SBATCH_PARTITION=nosuch'], 1, 'invalid partition specified: nosuch'),
    (['--sbatch-args', '--array=0-3'], 2, "--array is pallorix's own"),
    (['--sbatch-args', '-o out.txt'], 2, "-o (--output) is pallorix's own"),
    (['--sbatch-args', '--exp=NONE'], 2, "--exp (--export, --export-file) is pallorix's own"),
    (['--sbatch-args', '-p debug job.sh'], 2, "'job.sh' is no option"),
    (['--hosts', 'hosts'], 2, '--hosts does not go with --slurm'),
    (['-j', '50%'], 2, 'give -j N'),
    (['--stall-timeout', '5'], 2, "the tasks' time limit bounds them"),
]


@pytest.mark.parametrize('args, status, text', MESSAGES, ids=lambda v: str(v))
def test_what_the_user_reads(slurm, tmpdir, args, status, text):
    fill(str(tmpdir.join('src')), 4)
    env = dict(a.split('=', 1) for a in args if a.startswith('SBATCH_'))
    args = [a for a in args if not a.startswith('SBATCH_')]
    rc, out, err = pallorix(tmpdir, slurm, args + ['src', 'dst'], env)
    assert rc == status and text in err, err
    assert slurm.queue() == []


# Words that sbatch takes for options: the job is still pallorix's task script.
TAKEN = "--comment --array=0-1 --propagate=NONE -koff --nice=5 -HJ-x --prop"


def test_resume_refuses_kept_sbatch_args_that_name_a_script(slurm, tmpdir):
    # As an older pallorix kept them: --resume neither passes them on nor
    # drops them silently.
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 4)
    rc, out, err = pallorix(tmpdir, slurm, ['--detach', '--sbatch-args', '--hold', src, dst])
    assert rc == 0, err
    slurm.run(['scancel', out.strip()])
    assert wait_for(lambda: slurm.queue() == [], 30)
    options, = [os.path.join(f, 'slurm', 'options') for f in state_folders(tmpdir)]
    with open(options, 'w') as f:
        f.write(repr({'sbatch_args': '--propagate /x/evil.sh', 'jobs': None}) + '\n')
    rc, out, err = pallorix(tmpdir, slurm, ['--resume', src, dst])
    assert rc == 1 and "'/x/evil.sh' is no option" in err and 'give --sbatch-args anew' in err, err
    assert slurm.queue() == []


def test_sbatch_args_keep_the_task_script(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 4)
    rc, out, err = pallorix(tmpdir, slurm, ['--detach', '--sbatch-args', TAKEN, src, dst])
    assert rc == 0, err
    shown = slurm.run(['scontrol', 'show', 'job', out.strip()])
    commands = re.findall(r'^\s*Command=(.*)$', shown, re.M)
    assert commands and all(re.match(r'/\S+/slurm/1/task\.sh$', c) for c in commands), shown
    assert re.search(r'^\s*Comment=--array=0-1 *$', shown, re.M) and 'JobName=-x' in shown, shown


# Words that would make a script of the user's the job, and pallorix's own
# options its arguments.
@pytest.mark.parametrize('words, named', [
    ('-- EVIL', "'--' ends sbatch's options"),
    ('--propagate EVIL', "'EVIL' is no option"),
    ('-p %s -k EVIL' % SHORT, "'EVIL' is no option"),
    ('--time=5 --comment', '--comment needs its value'),
])
def test_sbatch_args_cannot_name_a_script(slurm, tmpdir, words, named):
    fill(str(tmpdir.join('src')), 4)
    evil = tmpdir.join('evil.sh')
    evil.write('#!/bin/sh\ntouch %s\n' % tmpdir.join('ran'))
    evil.chmod(0o755)
    words, named = words.replace('EVIL', str(evil)), named.replace('EVIL', str(evil))
    rc, out, err = pallorix(tmpdir, slurm, ['--detach', '--sbatch-args', words, 'src', 'dst'])
    assert rc == 2 and named in err and out == '', err
    assert slurm.queue() == [] and not tmpdir.join('ran').exists()


def test_dry_run_shows_the_array_and_its_sbatch_line(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    units = len(planned_units(src, 1, env=TINY_UNITS))
    assert units > 3
    rc, out, err = pallorix(tmpdir, slurm, ['--dry-run', '-j', '3', '--sbatch-args',
                                            '-p %s --time=1' % SHORT, src, dst], TINY_UNITS)
    assert (rc, err) == (0, '')
    assert len(re.findall(r'^unit \d+: ', out, re.M)) == units
    # -j 3: three tasks that share the units.
    assert re.search(r'in %d units; on Slurm as one job array of 3 tasks \(MaxArraySize=%d[^)]*\); '
                     % (units, MAX_ARRAY_SIZE), out.replace('\n', '; ')), out
    line = re.search(r'^sbatch line: (sbatch --parsable .*)$', out, re.M).group(1)
    assert ' -p %s --time=1 ' % SHORT in line and ' --array=0-2 ' in line
    assert line.endswith('/slurm/1/task.sh')
    assert not os.path.exists(dst) and slurm.queue() == []
    assert not os.path.exists(str(tmpdir.join('cache', 'pallorix'))) or all(
        not os.path.exists(os.path.join(str(tmpdir.join('cache', 'pallorix')), d, 'slurm'))
        for d in os.listdir(str(tmpdir.join('cache', 'pallorix'))))


def test_help_says_what_detach_means(tmpdir):
    proc = subprocess.Popen([sys.executable, COMMAND, '--help'], stdout=subprocess.PIPE)
    text = ' '.join(proc.communicate()[0].split())
    for words in ('--slurm', '--sbatch-args ARGS', '--detach', 'With --detach, 0 means submitted',
                  'state folder too must be on storage that they share'):
        assert words in text


# A unit runner (not a node's check) that dies at its start, the first time only.
CRASH_ONCE = """\
import os, signal
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if 'pallorix_command.unit' in words and '--check' not in words:
    try:
        os.mkdir(os.path.join(%r, 'crashed'))
    except OSError:
        pass
    else:
        os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_unit_that_crashed_is_submitted_again(slurm, tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 20)
    hook = tmpdir.mkdir('hook')
    hook.join('sitecustomize.py').write(CRASH_ONCE % str(tmpdir))
    env = dict(SMALL_UNITS, PYTHONPATH=str(hook) + os.pathsep + os.environ['PYTHONPATH'])
    rc, out, err = pallorix(tmpdir, slurm, [src, dst], env)
    assert rc == 0, err
    assert tmpdir.join('crashed').isdir()
    assert re.search(r'pallorix: task 0 of job \d+ ended without proof for 1 units .*; '
                     r'submitting them again\n', err), err
    assert summary(err) == (20, 0, 0) and len(os.listdir(dst)) == 20


def test_without_slurm_commands(tmpdir):
    fill(str(tmpdir.join('src')), 4)
    bare = str(tmpdir.mkdir('bare'))
    proc = subprocess.Popen([sys.executable, COMMAND, '--slurm', 'src', 'dst'],
                            cwd=str(tmpdir), env=command_env(tmpdir, {'PATH': bare}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 1
    assert 'sbatch, squeue, scancel, scontrol are not on PATH' in err and 'slurm-client' in err
    assert not tmpdir.join('dst').exists()


# ---- the pure parts ----

def test_tasks_that_race_claim_each_unit_once(tmpdir):
    folder, won = str(tmpdir.mkdir('claims')), str(tmpdir.mkdir('won'))
    numbers = range(300)
    children = []
    for index in range(6):
        pid = os.fork()
        if pid == 0:
            try:
                mine = [n for n in numbers if slurmtask.claim(folder, n, index)]
                with open(os.path.join(won, str(index)), 'w') as f:
                    f.write(' '.join(map(str, mine)))
            finally:
                os._exit(0)
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)
    owners = {}
    for index in range(6):
        with open(os.path.join(won, str(index))) as f:
            for n in f.read().split():
                assert int(n) not in owners
                owners[int(n)] = index
    assert sorted(owners) == numbers and slurmtask.claims(folder) == owners
    assert sorted(os.listdir(folder), key=int) == [str(n) for n in numbers]
    # A task requeued takes again what it had taken, and nothing of another's.
    for index in (0, 5):
        assert [n for n in numbers if slurmtask.claim(folder, n, index)] == sorted(
            n for n, k in owners.items() if k == index)


@pytest.mark.parametrize('own, queue, tried', [
    ([2, 3], range(6), [2, 3, 4, 5, 0, 1]),
    ([5], range(6), [5, 0, 1, 2, 3, 4]),
    ([0, 1], range(2), [0, 1]),
    # A share of an earlier version's submission, without a queue.
    ([3, 4], [], [3, 4]),
])
def test_a_task_tries_its_share_then_the_others(own, queue, tried):
    unit = lambda n: (n, 'ref%d' % n)
    assert slurmtask.order(map(unit, own), map(unit, queue)) == map(unit, tried)


@pytest.mark.parametrize('env, slots', [
    ({}, 1),
    ({'SLURM_CPUS_PER_TASK': '3'}, 3),
    ({'SLURM_CPUS_ON_NODE': '4', 'SLURM_CPUS_PER_TASK': '1'}, 4),
    ({'SLURM_CPUS_ON_NODE': '0'}, 1),
    ({'SLURM_CPUS_ON_NODE': 'x', 'SLURM_CPUS_PER_TASK': '2'}, 2),
])
def test_a_task_runs_as_many_units_as_slurm_gave_it_cpus(env, slots):
    assert slurmtask.cpus_given(env) == slots

def test_cluster_limits_from_scontrol():
    text = ('MaxArraySize            = 40\nMaxJobCount             = 12\n'
            'SchedulerParameters     = bf_interval=1,max_array_tasks=8\n')
    limits = engine.parse_config(text)
    assert (limits.max_array_size, limits.max_array_tasks, limits.max_job_count,
            limits.tasks) == (40, 8, 12, 8)
    assert engine.parse_config('MaxJobCount = 10000\n').tasks == 1001


TIME_LINE = ('slurmstepd-n1: error: *** JOB 59 ON n1 CANCELLED AT 2026-12-24T09:10:30 '
             'DUE TO TIME LIMIT ***\n')
NODE_LINE = ('slurmstepd-n1: error: *** JOB 10 ON n1 CANCELLED AT 2026-12-24T09:16:27 '
             'DUE TO NODE FAILURE, SEE SLURMCTLD LOG FOR DETAILS ***\n')
CANCEL_LINE = 'slurmstepd-n1: error: *** JOB 79 ON n1 CANCELLED AT 2026-12-26T16:36:50 ***\n'
REQUEUE_LINE = ('slurmstepd-n1: error: *** JOB 79 ON n1 CANCELLED AT 2026-12-26T16:36:50 '
                'DUE TO JOB REQUEUE ***\n')


@pytest.mark.parametrize('end, state, output, kind', [
    ('end 0 1 2 0\n', None, '', 'ended'),
    ('end 1 1 2 0\n', None, 'Traceback ...\n', 'ended'),
    (None, 'TIMEOUT', '', 'timeout'),
    (None, None, TIME_LINE, 'timeout'),
    ('end 0 1 2 0\n', None, TIME_LINE, 'timeout'),
    (None, 'NODE_FAIL', '', 'lost'),
    (None, None, NODE_LINE, 'lost'),
    (None, 'PREEMPTED', '', 'lost'),
    (None, None, '', 'lost'),
    (None, 'COMPLETED', '', 'lost'),
    (None, 'CANCELLED', '', 'cancelled'),
    # scancel'ed, and forgotten by Slurm before it was asked.
    (None, None, CANCEL_LINE, 'cancelled'),
    (None, 'UNKNOWN', CANCEL_LINE, 'cancelled'),
    (None, None, REQUEUE_LINE, 'lost'),
    # A node that cannot run the task's program, or fails its check.
    (None, 'FAILED', '/usr/bin/python2.7: No module named pallorix_command\n', 'node'),
    (None, 'FAILED', 'pallorix task: node n1 cannot find the pallorix module (...)\n', 'node'),
    (None, 'FAILED', 'Traceback ...\nMemoryError\n', 'nostart'),
    (None, 'FAILED', 'pallorix task: the state folder /s has no token: ...\n', 'probe'),
    # No output file at all: the node could not make it in the state folder.
    (None, 'FAILED', None, 'probe'),
    (None, 'CANCELLED', None, 'cancelled'),
    ('end 0 1 2 0\n', None, None, 'ended'),
])
def test_what_ended_a_task(end, state, output, kind):
    assert engine.task_end(end, state, output) == kind


# Every file a unit's job reads is noted in READS, one name a line, and
# takes a while; with CRASH set, the job at its seventh file kills its unit
# runner and itself, the first time only.
COUNTED = """\
import os, signal, time
with open('/proc/self/cmdline') as f:
    words = f.read().split('\\0')
if 'pallorix_command.unit' in words and '--check' not in words:
    import numpy
    real = numpy.fromfile
    def fromfile(path, *args, **kwargs):
        name = os.path.basename(path)
        fd = os.open(%(reads)r, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        os.write(fd, name + '\\n')
        os.close(fd)
        if %(crash)r:
            with open(%(reads)r) as f:
                seen = len(f.read().split())
            if seen == 7:
                try:
                    os.mkdir(%(reads)r + '.crashed')
                except OSError:
                    pass
                else:
                    os.kill(os.getppid(), signal.SIGKILL)
                    os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(%(seconds)r)
        return real(path, *args, **kwargs)
    numpy.fromfile = fromfile
"""


def counted_units(tmpdir, seconds, crash=False):
    """The environment whose units note every file they read, and that
    file: {name: reads} as read_counts tells."""
    hook = tmpdir.mkdir('hook')
    reads = str(tmpdir.join('reads'))
    hook.join('sitecustomize.py').write(COUNTED % dict(reads=reads, seconds=seconds, crash=crash))
    env = {'PYTHONPATH': str(hook) + os.pathsep + os.environ['PYTHONPATH']}
    return env, reads


def read_counts(path):
    counts = {}
    if os.path.exists(path):
        with open(path) as f:
            for name in f.read().split():
                counts[name] = counts.get(name, 0) + 1
    return counts


@pytest.mark.parametrize('how, args', [
    # A task cancelled mid-unit stops the run; --resume runs the rest.
    ('scancel', []),
    # The command killed, then its task: --resume reads what the task wrote.
    ('kill -9', []),
    # The same with the folder in two shards, one task each.
    ('kill -9', ['-j', '2']),
    # A unit runner killed mid-unit: the run submits the rest itself.
    ('crash', []),
])
def test_a_unit_killed_mid_way_keeps_the_files_it_converted(slurm, tmpdir, how, args):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 20)
    assert single_job(src, ref)[0] == 0
    env, reads = counted_units(tmpdir, 0.6, crash=how == 'crash')
    # Units as large as the folder lets them be (shards under -j 2).
    env['PALLORIX_UNIT_SECONDS'] = '1000'
    proc = start(tmpdir, slurm, args + [src, dst], env)
    if how != 'crash':
        assert wait_for(lambda: len(read_counts(reads)) >= 8, 90), proc.poll()
        if how == 'kill -9':
            proc.kill()
            proc.communicate()
        tasks = [job for job, _ in slurm.queue()]
        assert tasks
        slurm.run(['scancel', sorted(tasks)[0]])
        if how == 'kill -9':
            # Its other task (-j 2) runs on to its end, unfollowed.
            assert wait_for(lambda: slurm.queue() == [], 90)
        if how == 'scancel':
            out, err = proc.communicate()
            assert proc.returncode == 1 and 'was cancelled (scancel)' in err, err
        before = read_counts(reads)
        rc, out, err = pallorix(tmpdir, slurm, ['--resume', src, dst], env)
    else:
        out, err = proc.communicate()
        rc = proc.returncode
        before = {}
        assert 'ended without proof' in err
    assert rc == 0, err
    assert tree(dst) == tree(ref)
    counts = read_counts(reads)
    assert sorted(counts) == sorted(regular_files(src))
    # Only the file it was at, and one whose line the killed unit had not
    # told yet, are converted twice; every other one once.
    twice = [name for name, n in counts.items() if n > 1]
    assert len(twice) <= 2 and max(counts.values()) <= 2, counts
    if before:
        assert len(before) >= 8
    assert slurm.queue() == []


class Killed(object):
    """What a unit's records told before it was killed."""

    def __init__(self, item, converted, item_base=0, told=None, ended=(), gone=0):
        self.item, self.converted, self.item_base = item, converted, item_base
        self.last_told, self.ended_items, self.gone = told, set(ended), gone


@pytest.mark.parametrize('items, killed, kept', [
    # At c of a shard: a and b are settled, c (maybe cut short) runs again.
    ([('1/2', 'abcde')], Killed(0, 3, told=(0, 'c')), (2, 0, (0, 'b'), [('abcde', 'cde')])),
    # b was gone when the unit came to it.
    ([('1/2', 'abcd')], Killed(0, 2, told=(0, 'c')), (1, 1, (0, 'b'), [('abcd', 'cd')])),
    # The first item ended, the second had told nothing yet: it runs as
    # planned (None).
    ([('1/2', 'ab'), ('', 'xyz')], Killed(1, 2, item_base=2, told=(0, 'b'), ended=[0]),
     (2, 0, (0, 'b'), [('xyz', None)])),
    # At the second item's first file: the first item is settled.
    ([('1/2', 'ab'), ('2/2', 'cd')], Killed(1, 3, item_base=2, told=(1, 'c'), ended=[0]),
     (2, 0, (0, 'b'), [('cd', 'cd')])),
    # Lines of the second item that name no file: it runs as planned.
    ([('1/2', 'ab'), ('2/2', 'cd')], Killed(1, 4, item_base=2, told=(0, 'b'), ended=[0]),
     (2, 0, (0, 'b'), [('cd', None)])),
    # In a whole folder, the names in its listing's order (x, y, z): after
    # the first two, at the third.
    ([('', 'xyz')], Killed(0, 3, told=(0, 'z')), (2, 0, (0, 'y'), [('xyz', 'z')])),
    # Nothing sure: at its first file, or only its proof missing.
    ([('1/2', 'abc')], Killed(0, 1, told=(0, 'a')), None),
    ([('1/2', 'abc')], Killed(0, 3, told=(0, 'c'), ended=[0]), None),
    ([('1/2', 'abc')], Killed(None, 0), None),
])
def test_what_a_killed_unit_keeps(tmpdir, items, killed, kept):
    from pallorix_command import pieces, plan, state
    from pallorix_command.ledger import UnitState
    job = state.State(str(tmpdir.mkdir('state')))
    job.start(state.describe_job('/src', '/dst', False, 1, False, 3.0))
    folders, names_of, units = {}, {}, []
    for part, names in items:
        src = str(tmpdir.join('src', names))
        os.makedirs(src)
        for name in names:
            open(os.path.join(src, name + '.png'), 'w').close()
        item = plan.Item(src, str(tmpdir.join('dst', names)), part, [n + '.png' for n in names])
        # A whole folder's letters stand for its names in listing order.
        order = pieces.listed(item) if item.whole else item.names
        folders[names] = src
        names_of.update(zip(names, order))
        units.append(item)
    ref = job.add_unit(plan.encoded(plan.Unit(1, units)))
    if killed.last_told is not None:
        killed.last_told = (killed.last_told[0], names_of[killed.last_told[1]])
    found = pieces.progress(job, UnitState(1, ref, units), killed)
    if kept is None:
        assert found is None and job.pieces() == {}
        return
    converted, gone, cut, rest = kept
    (rest_ref, _, _, _), told_converted, told_gone = found
    assert (told_converted, told_gone) == (converted, gone)
    rest_items = [(it.src, it.names) for it in job.stored_unit(rest_ref).items]
    planned = dict((it.src, it.names) for it in units)
    assert rest_items == [(folders[folder], [names_of[n] for n in names] if names else
                           planned[folders[folder]]) for folder, names in rest]
    # What a --resume reads back: the unit's part line, and the same rest.
    job.close()
    stored = state.State(job.folder).pieces()[1]
    assert stored[:2] == (converted, gone) and stored[3] == (cut[0], names_of[cut[1]])
    assert stored[4] == []
    assert [(it.src, it.names) for it in pieces.remainder(job.stored_unit(ref), stored)[0]] \
        == rest_items


# The records of one run of a unit, as a script: ('I', k), ('L', names),
# ('C', k, files, gone), ('A', k, name).
def run_records(head, script):
    lines = [records.record(head, 'S', 'node1', 7)]
    for step in script:
        if step[0] == 'L':
            lines.append(records.lines_record(head, [records.escape('%d/9 %s' % (k, n))
                                                     for k, n in enumerate(step[1], 1)]))
        else:
            lines.append(records.record(head, *step))
    return lines


def named(script, names_of):
    """A script's progress lines of letters as the names of its files."""
    return [(s[0], [names_of[n] for n in s[1]]) if s[0] == 'L' else s for s in script]


def shard(folder, names, part='1/2'):
    return (folder, part, names)


@pytest.mark.parametrize('items, runs, rest', [
    # Killed at c: a and b are sure, c may be cut short.
    ([shard('s', 'abcde')], [[('I', 0), ('L', 'abc')]], [('s', 'cde')]),
    # Run again twice: the second run, of the rest, was killed at d.
    ([shard('s', 'abcde')], [[('I', 0), ('L', 'abc')], [('I', 0), ('L', 'cd')]],
     [('s', 'de')]),
    # The first item ended; at the second one's first file.
    ([shard('s', 'ab'), shard('t', 'cd', '2/2')],
     [[('I', 0), ('L', 'ab'), ('C', 0, 2, 0), ('I', 1), ('L', 'c')]], [('t', 'cd')]),
    # A whole folder, in its listing's order.
    ([shard('w', 'xyz', '')], [[('I', 0), ('L', 'xyz')]], [('w', 'z')]),
    # Nothing sure: it runs as it is.
    ([shard('s', 'abc')], [[('I', 0), ('L', 'a')]], None),
    ([shard('s', 'abc')], [[]], None),
    # Failed files run again under -k: nothing of them is kept.
    ([shard('s', 'abc', '1/2 retry')], [[('I', 0), ('L', 'ab')]], None),
    # A record its unit cannot have: its run proves nothing.
    ([shard('s', 'abc')], [[('I', 0), ('L', 'ab'), ('A', 4, 'b.png')]], None),
])
def test_a_task_run_again_runs_the_rest_the_follower_holds(tmpdir, items, runs, rest):
    """A task that Slurm runs again reckons the rest of a unit it had begun
    from its own records, as the follower reckons it from the same records
    (pieces.progress): the rest's records then fit the unit the follower
    holds. Records of another token do not count."""
    import collections
    from pallorix_command import ledger, pieces, plan, state
    job = state.State(str(tmpdir.mkdir('state')))
    job.start(state.describe_job('/src', '/dst', False, 1, False, 3.0))
    made, names_of = [], {}
    for folder, part, names in items:
        src = str(tmpdir.join('src', folder))
        if not os.path.isdir(src):
            os.makedirs(src)
        for name in names:
            open(os.path.join(src, name + '.png'), 'w').close()
        made.append(plan.Item(src, str(tmpdir.join('dst', folder)), part,
                              [n + '.png' for n in names]))
        # A whole folder's letters stand for its names in listing order.
        names_of.update(zip(names, pieces.listed(made[-1]) if made[-1].whole else
                            made[-1].names))
    ref = job.add_unit(plan.encoded(plan.Unit(4, made)))
    job.end_plan(1)
    token, other = '0123456789abcdef', 'fedcba9876543210'
    folder = tmpdir.join('state', 'slurm', '1').ensure(dir=True)
    p = slurmtask.paths(job.folder, '1', 0)
    lines = run_records(records.head(4, other), [('I', 0), ('L', 'abcde')])
    for script in runs:
        lines += run_records(records.head(4, token), named(script, names_of))
    # A unit that failed at a file is the follower's to settle, as when the
    # task ran once.
    lines += run_records(records.head(5, token), [('I', 0), ('X', 0, 'job', 'a.png', 'E')])
    # A run killed in mid-record: its cut line is none.
    folder.join('records-0').write(''.join(lines) + '@4.%s\tL\t1\t9/9 x' % token)
    found, failed = slurmtask.begun(slurmtask.read_records(p['records'], 0, token))
    assert failed == {5} and len(found[4]) == len(runs)
    path, task_ref = slurmtask.rest_ref(p, 4, ref, found[4])
    task_items = [(it.src, it.names) for it in plan.stored(path, task_ref).items]
    # The follower: each run an attempt of the unit it holds, read by the
    # ledger; a run ended without proof keeps what it surely converted.
    Options = collections.namedtuple('Options', 'recursive keep_going')
    the_ledger = ledger.Ledger(Options(False, False), job, iter([]))
    unit = ledger.UnitState(4, ref, made)
    if pieces.retried(made):
        unit = pieces.attach(unit, None, [(0, pieces.RETRY)])
    for script in runs:
        attempt = ledger.Attempt(unit)
        for line in run_records(records.head(4, token), named(script, names_of)):
            _, _, kind, fields = records.whole_record(line)
            the_ledger.on_record(attempt, kind, fields, line)
        kept = None if attempt.broken or not attempt.converted else \
            pieces.progress(job, unit, attempt)
        if kept is not None:
            (piece_ref, piece_items, settled, origins), _, _ = kept
            unit = pieces.attach(ledger.UnitState(4, piece_ref, piece_items), settled, origins)
    held = [(it.src, it.names) for it in job.stored_unit(unit.ref).items]
    assert task_items == held
    if rest is None:
        assert (path, task_ref) == (p['plan'], ref)
    else:
        assert held == [(str(tmpdir.join('src', f)), [names_of[n] for n in names])
                        for f, names in rest]
