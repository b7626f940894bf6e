"""--hosts over a real OpenSSH server on this machine (tests/sshd.py), two
machines hostA and hostB, and machine faults injected for one of them by
tests/fixtures/fault_ssh: a run ends with every output byte-identical to
the single job's, or fails naming the machines."""
import binascii
import os
import random
import re
import signal
import threading
import time

import pytest

import images
from test_command import (braced_run, fill, pallorix, picture, regular_files, single_job,
                          succeeded, summary, tree)
from test_sshd import HIDES
from test_faults import HOOK, Started, held, hooked, release, wait_for

# Units of little work, so that each machine gets several.
SMALL_UNITS = {'PALLORIX_UNIT_SECONDS': '0.0005'}


def hosts_file(tmpdir, sshd, jobs=2):
    path = tmpdir.join('hosts')
    path.write('# the test machines\n' + ''.join(line + '\n' for line in sshd.sshlogins(jobs)))
    return str(path)


def job(tmpdir, count=120):
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, count)
    assert single_job(src, ref)[0] == 0
    return src, dst, ref


def test_two_machines_over_ssh(tmpdir, sshd):
    src, dst, ref = job(tmpdir)
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, sshd), '--ssh', sshd.ssh,
                                     src, dst], env=SMALL_UNITS)
    succeeded(rc, err, 120)
    assert tree(dst) == tree(ref)
    assert sorted(l.split(' ', 1)[1] for l in out.splitlines()) == sorted(regular_files(src))
    assert sshd.remote_processes() == []


# hostB meets the fault on every connection after its first `after` (the
# start-up check is one): it dies, runs nothing, hangs, drops the
# connection mid-unit, or cannot read the source there.
@pytest.mark.parametrize('mode, after, why, out', [
    ('fail', 2, 'could not be reached, or dropped the connection', True),
    ('nothing', 2, 'ended without proof that the unit ran', True),
    ('hang', 2, 'showed no progress for 3 s', True),
    ('drop', 1, 'could not be reached, or dropped the connection', False),
    pytest.param('nolist', 1, "cannot read the folder '{src}' there", True,
                 marks=pytest.mark.needs_root(HIDES)),
])
def test_a_machine_fault_runs_the_unit_on_the_other(tmpdir, faults, mode, after, why, out):
    src, dst, ref = job(tmpdir)
    env = dict(SMALL_UNITS, **faults.env('hostB', mode, after=after, hide=src, drop_after=0.05))
    rc, out_text, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, faults.server),
                                          '--ssh', faults.ssh, '--stall-timeout', '3',
                                          src, dst], env=env)
    assert rc == 0, err
    assert tree(dst) == tree(ref)
    assert summary(err) == (120, 0, 0)
    assert re.search(r'^pallorix: machine hostB %s \(unit of .*\); running it again$'
                     % re.escape(why.format(src=src)), err, re.M), err
    if out:
        # It fails every unit: out of the run after two in a row.
        assert re.search(r'^pallorix: taking machine hostB out of the run: it ', err, re.M)
    assert (mode, 'hostB') in [(what, host) for host, what in faults.calls()]


def test_machines_gone_for_two_seconds_come_back(tmpdir, sshd):
    """Every connection refused for 2 s takes both machines out; they are
    asked again, come back, and the run ends with every file converted."""
    src, dst, ref = job(tmpdir, 60)
    cut = tmpdir.join('cut')
    ssh = tmpdir.join('cut-ssh')
    ssh.write('#!/bin/sh\n[ -e %s ] && exit 255\nexec %s "$@"\n' % (cut, sshd.ssh))
    ssh.chmod(0o755)
    folder, env = hooked(tmpdir, 'slow', {'PALLORIX_ENV': 'UNIT_HOOK,UNIT_HOOK_MODE'})
    env['PYTHONPATH'] = HOOK + os.pathsep + os.environ['PYTHONPATH']
    env.update(SMALL_UNITS)
    run = Started(tmpdir, ['--hosts', hosts_file(tmpdir, sshd, 1), '--ssh', str(ssh),
                           src, dst], env)
    wait_for(lambda: os.path.isdir(dst) and len(os.listdir(dst)) >= 10)
    cut.write('')
    time.sleep(2)
    cut.remove()
    rc, out, err = run.wait()
    assert rc == 0, err
    assert re.search(r'^pallorix: taking machine host[AB] out of the run: it could not be '
                     r'reached, or dropped the connection twice in a row', err, re.M), err
    assert re.search(r'^pallorix: machine host[AB] answers again; back in the run$', err, re.M)
    assert summary(err) == (60, 0, 0)
    assert tree(dst) == tree(ref)
    assert 'no job slots' not in err


@pytest.mark.parametrize('where', ['state', 'interpreter', 'checkout'])
def test_paths_that_hold_parallels_syntax_reach_machines_as_paths(tmpdir, sshd, where):
    rc, err, src, dst, mark = braced_run(tmpdir, where, ['--hosts', hosts_file(tmpdir, sshd),
                                                         '--ssh', sshd.ssh])
    assert rc == 0, err
    assert not os.path.exists(mark)
    ref = str(tmpdir.join('ref'))
    assert single_job(src, ref)[0] == 0
    assert tree(dst) == tree(ref)


def test_the_bound_of_a_pictures_size_reaches_every_machine(tmpdir, sshd):
    """OPENCV_IO_MAX_IMAGE_PIXELS, without PALLORIX_ENV: a login over ssh
    starts with an environment of its own."""
    src, dst, ref = job(tmpdir, 40)
    images.write(os.path.join(src, 'large.png'), picture(7, size=20))
    bound = {'OPENCV_IO_MAX_IMAGE_PIXELS': '100'}
    rc, out, err = pallorix(tmpdir, ['-k', '--hosts', hosts_file(tmpdir, sshd), '--ssh',
                                     sshd.ssh, src, dst],
                            env=dict(bound, PALLORIX_UNIT_SECONDS='0.000001'))  # a file a unit
    assert rc == 1, err
    assert re.findall(r'^pallorix: failed: (.*?): error: .*pixels <= CV_IO_MAX_IMAGE_PIXELS',
                      err, re.M) == [os.path.join(src, 'large.png')], err
    assert tree(dst) == tree(ref)
    assert summary(err) == (40, 1, 0)


# hostB's ssh, as a machine that lies or babbles: its output goes through
# FILTER. hostA's is the real one.
HOSTILE_SSH = """#!/bin/sh
for word in "$@"; do
    [ "$word" = hostB ] && { %s "$@" | %s; exit $?; }
done
exec %s "$@"
"""


@pytest.mark.parametrize('filter_, why', [
    # A fault of an item that its unit does not have, after its start.
    ("awk -F'\\t' '{print} $2==\"S\" {print $1 \"\\tX\\t99\\tjob\\tf.png\\tE\"; fflush()}'",
     'told a fault of item 99 of a unit of 1'),
    # Its end told twice.
    ("awk -F'\\t' '{print} $2==\"D\" {print; fflush()}'", 'told its end twice'),
    # The file it is at, in an item that its unit does not have.
    ("awk -F'\\t' '{print} $2==\"S\" {print $1 \"\\tA\\t99\\tf.png\"; fflush()}'",
     'told a file of item 99 of a unit of 1'),
])
def test_a_machine_that_tells_what_its_unit_cannot_is_a_machine_fault(tmpdir, sshd, filter_,
                                                                        why):
    src, dst, ref = job(tmpdir)
    ssh = tmpdir.join('hostile-ssh')
    ssh.write(HOSTILE_SSH % (sshd.ssh, filter_, sshd.ssh))
    ssh.chmod(0o755)
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, sshd), '--ssh', str(ssh),
                                     src, dst], env=SMALL_UNITS)
    assert rc == 0, err
    assert 'Traceback' not in err
    assert re.search(r'^pallorix: machine hostB %s \(unit of .*\); running it again$'
                     % re.escape(why), err, re.M), err
    assert re.search(r'^pallorix: taking machine hostB out of the run', err, re.M)
    assert summary(err) == (120, 0, 0)
    assert tree(dst) == tree(ref)


# hostB's ssh: its first unit runs and its output is kept; each later unit
# of hostB runs nothing, and that output comes back as its own, under the
# attempt's number (PARALLEL_SEQ, which sshwrap.py has from parallel) with
# the token that REPLAYED makes of the kept one. The check before the run
# and the checks that ask it again (no feed file) are left alone.
REPLAYING_SSH = """#!/bin/sh
for word in "$@"; do
    if [ "$word" = hostB ] && [ -n "$PALLORIX_FEED" ]; then
        if [ -e %(kept)s.whole ]; then
            sed -E "s/^@[0-9]+%(replayed)s/" %(kept)s
            exit 0
        fi
        %(ssh)s "$@" | tee %(kept)s
        touch %(kept)s.whole
        exit 0
    fi
done
exec %(ssh)s "$@"
"""


@pytest.mark.parametrize('replayed', [
    '/@$PARALLEL_SEQ',                                   # with the kept attempt's token
    '(\\.[0-9a-f]+)?/@$PARALLEL_SEQ.0123456789abcdef',   # with a made-up one
    '(\\.[0-9a-f]+)?/@$PARALLEL_SEQ',                    # with none
], ids=['another attempt\'s token', 'a made-up token', 'no token'])
def test_an_attempt_cannot_prove_with_another_attempts_records(tmpdir, sshd, replayed):
    src, dst, ref = job(tmpdir, 40)
    ssh = tmpdir.join('replaying-ssh')
    kept = tmpdir.join('kept')
    ssh.write(REPLAYING_SSH % {'kept': kept, 'ssh': sshd.ssh, 'replayed': replayed})
    ssh.chmod(0o755)
    # About ten units: hostB has some to replay.
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, sshd, 1), '--ssh', str(ssh),
                                     src, dst], env={'PALLORIX_UNIT_SECONDS': '0.001'})
    assert os.path.exists(str(kept) + '.whole')
    assert rc == 0, err
    assert summary(err) == (40, 0, 0)
    assert tree(dst) == tree(ref)
    assert sorted(l.split(' ', 1)[1] for l in out.splitlines()) == sorted(regular_files(src))
    # The replay is named, and its machine is at fault: hostB proved none
    # of the units it replayed, which ran again.
    assert re.search(r"^pallorix: unexpected output of a unit \(a record without its attempt's "
                     r"token, not counted\): @\d+[.\\]", err, re.M), err
    assert re.search(r'^pallorix: machine hostB ended without proof that the unit ran '
                     r'\(unit of .*\); running it again$', err, re.M), err


class CommandLines(object):
    """Every process's arguments (/proc/*/cmdline), read over and over in
    a thread of ours while a run goes on: those that hold any of `words`,
    and how many ssh connections of GNU parallel's it saw."""

    def __init__(self, words):
        self.words = words
        self.found = set()
        self.connections = set()
        self.stopping = False
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        while not self.stopping:
            for entry in os.listdir('/proc'):
                try:
                    with open('/proc/%s/cmdline' % entry) as f:
                        argv = f.read()
                except (IOError, OSError):
                    continue
                if 'GNU_Parallel_worker' in argv:
                    self.connections.add(entry)
                for word in self.words:
                    if word in argv:
                        self.found.add(argv.replace('\0', ' ')[:300])
            time.sleep(0.005)

    def stop(self):
        self.stopping = True
        self.thread.join()


def test_the_units_variables_and_names_are_in_no_command_line(tmpdir, sshd):
    """SECRET=... PALLORIX_ENV=SECRET: the value reaches the remote units,
    in the connection's data, never in a process's arguments (parallel
    wrote --env values hex-encoded into ssh's); nor do the units' names.
    The PYTHONPATH that loads the hook and a GLIBC_TUNABLES of the user's
    go the same way, and are there when the remote units start."""
    src, dst, ref = [str(tmpdir.join(n)) for n in ('src', 'dst', 'ref')]
    fill(src, 40, prefix='private-name-')
    assert single_job(src, ref)[0] == 0
    secret = 'secret-%s' % binascii.hexlify(os.urandom(8))
    tunables = 'glibc.malloc.trim_threshold=%d' % random.randint(1 << 26, 1 << 27)
    folder, env = hooked(tmpdir, 'env', dict(
        SMALL_UNITS, SECRET=secret, GLIBC_TUNABLES=tunables, UNIT_HOOK_SEE='SECRET,GLIBC_TUNABLES',
        PALLORIX_ENV='SECRET,UNIT_HOOK,UNIT_HOOK_MODE,UNIT_HOOK_SEE'))
    lines = CommandLines([secret, binascii.hexlify(secret), binascii.hexlify(secret).upper(),
                          'private-name-0'])
    try:
        rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, sshd), '--ssh', sshd.ssh,
                                         src, dst], env=env)
    finally:
        lines.stop()
    succeeded(rc, err, 40)
    assert tree(dst) == tree(ref)
    assert lines.found == set()
    assert len(lines.connections) >= 4  # the watch saw the connections while they were there
    seen = [open(os.path.join(folder, name)).read() for name in os.listdir(folder)
            if name.startswith('seen-')]
    assert len(seen) >= 2
    assert set(seen) == {'SECRET=%s\nGLIBC_TUNABLES=%s\n' % (secret, tunables)}


def test_a_machine_that_writes_a_line_without_end_costs_its_length(tmpdir, sshd):
    """50 MB without a line break, then the unit: read once, dropped, and
    the run goes on (the command once rebuilt its buffer at every read)."""
    src, dst, ref = job(tmpdir, 40)
    ssh = tmpdir.join('babbling-ssh')
    count = tmpdir.join('connections')
    # From its second connection on: its first is the check before the run.
    babble = ("{ n=$(cat %s 2>/dev/null || echo 0); echo $((n + 1)) > %s; "
              "[ $n -ge 1 ] && head -c 50000000 /dev/zero | tr '\\0' x; %s" % (count, count,
                                                                              sshd.ssh))
    ssh.write(HOSTILE_SSH % (babble, 'cat; }', sshd.ssh))
    ssh.chmod(0o755)
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, sshd), '--ssh', str(ssh),
                                     src, dst], env=SMALL_UNITS)
    assert 'Traceback' not in err
    assert 'dropped a line of more than 4 MB from the units' in err
    assert max(len(line) for line in err.splitlines()) < 1000
    assert rc == 0, err[-2000:]
    assert tree(dst) == tree(ref)


def test_names_gone_for_this_machine_too_are_gone_over_ssh(tmpdir, sshd):
    """The names the units count gone are looked at here: gone here too,
    they are gone (status 24), with no machine blamed."""
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    fill(src, 60)
    folder, env = hooked(tmpdir, 'hold', dict(SMALL_UNITS,
                                              PALLORIX_ENV='UNIT_HOOK,UNIT_HOOK_MODE'))
    run = Started(tmpdir, ['--hosts', hosts_file(tmpdir, sshd), '--ssh', sshd.ssh, src, dst],
                  env)
    wait_for(lambda: held(folder))
    gone = regular_files(src)[::10]
    for name in gone:
        os.unlink(os.path.join(src, name))
    release(folder)
    rc, out, err = run.wait()
    assert rc == 24, err
    assert 'machine' not in err, err
    assert summary(err) == (60 - len(gone), 0, 0)
    assert err.rstrip().endswith('; %d named in the plan were gone when their unit ran'
                                 % len(gone)), err


def test_a_machine_dead_from_the_start_is_left_out(tmpdir, faults):
    src, dst, ref = job(tmpdir)
    env = dict(SMALL_UNITS, **faults.env('hostB', 'fail', after=0))
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, faults.server),
                                     '--ssh', faults.ssh, src, dst], env=env)
    assert rc == 0, err
    assert err.splitlines()[0] == \
        'pallorix: warning: machine hostB gave no answer; it is left out of the run'
    assert summary(err) == (120, 0, 0)
    assert tree(dst) == tree(ref)


def test_with_no_machine_left_the_run_fails_naming_them(tmpdir, sshd):
    src, dst, ref = job(tmpdir)
    dead = tmpdir.join('dead-ssh')
    dead.write('#!/bin/sh\nexit 255\n')
    dead.chmod(0o755)
    rc, out, err = pallorix(tmpdir, ['--hosts', hosts_file(tmpdir, sshd), '--ssh', str(dead),
                                     src, dst])
    assert (rc, out) == (1, '')
    assert err == 'pallorix: no machine of the hosts file answered: hostA, hostB\n'


def test_after_kill_9_no_remote_unit_is_left(tmpdir, sshd):
    src, dst, ref = job(tmpdir, 60)
    folder, env = hooked(tmpdir, 'hold', {'PALLORIX_ENV': 'UNIT_HOOK,UNIT_HOOK_MODE'})
    env['PYTHONPATH'] = HOOK + os.pathsep + os.environ['PYTHONPATH']
    run = Started(tmpdir, ['--hosts', hosts_file(tmpdir, sshd, 1), '--ssh', sshd.ssh,
                           src, dst], env)
    wait_for(lambda: len(held(folder)) == 2)
    assert len(sshd.remote_processes()) >= 2
    # The command and parallel at once, as a kill of the whole group.
    os.killpg(run.proc.pid, signal.SIGKILL)
    run.wait()
    wait_for(lambda: sshd.remote_processes() == [], timeout=10)
    release(folder)
    rc, out, err = pallorix(tmpdir, ['--resume', '--hosts', hosts_file(tmpdir, sshd, 1),
                                     '--ssh', sshd.ssh, src, dst])
    succeeded(rc, err, 60)
    assert tree(dst) == tree(ref)
