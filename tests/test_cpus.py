"""The CPUs the command plans for: the process's affinity, capped by its
cgroup's CPU quota, as nproc counts them."""
import os
import subprocess
import sys

import pytest

from pallorix_command import cpus

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

V2_MOUNTS = '30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n'
V1_MOUNTS = ('31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n'
             '32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n')
# A container's view: its own group is the root of the mount.
V1_NAMESPACED = '31 25 0:27 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n'
STATUS = 'Name:\tpython\nCpus_allowed:\tff\nCpus_allowed_list:\t%s\n'


@pytest.mark.parametrize('allowed, groups, mounts, files, count', [
    # affinity alone
    ('0-14', '0::/\n', V2_MOUNTS, {}, 15),
    ('0', '0::/\n', V2_MOUNTS, {}, 1),
    ('0-3,8,10-11', '0::/\n', V2_MOUNTS, {}, 7),
    # cgroup v2: no limit, a limit rounded up, a parent's tighter limit
    ('0-14', '0::/job\n', V2_MOUNTS, {'sys/fs/cgroup/job/cpu.max': 'max 100000\n'}, 15),
    ('0-14', '0::/job\n', V2_MOUNTS, {'sys/fs/cgroup/job/cpu.max': '250000 100000\n'}, 3),
    ('0-14', '0::/a/b\n', V2_MOUNTS, {'sys/fs/cgroup/a/b/cpu.max': '800000 100000\n',
                                      'sys/fs/cgroup/a/cpu.max': '200000 100000\n'}, 2),
    ('0-14', '0::/job\n', V2_MOUNTS, {'sys/fs/cgroup/job/cpu.max': '50000 100000\n'}, 1),
    # the affinity is tighter than the quota
    ('2-3', '0::/job\n', V2_MOUNTS, {'sys/fs/cgroup/job/cpu.max': '800000 100000\n'}, 2),
    # cgroup v1: the cpu controller's quota over its period; -1 is none
    ('0-14', '4:memory:/x\n3:cpu,cpuacct:/x\n', V1_MOUNTS,
     {'sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us': '400000\n',
      'sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us': '100000\n'}, 4),
    ('0-14', '3:cpu,cpuacct:/x\n', V1_MOUNTS,
     {'sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us': '-1\n',
      'sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us': '100000\n'}, 15),
    ('0-14', '3:cpu:/docker/abc\n', V1_NAMESPACED,
     {'sys/fs/cgroup/cpu/cpu.cfs_quota_us': '150000\n',
      'sys/fs/cgroup/cpu/cpu.cfs_period_us': '100000\n'}, 2),
    # the quota of another controller's or another hierarchy's group is not ours
    ('0-14', '4:memory:/x\n0::/\n', V1_MOUNTS + V2_MOUNTS,
     {'sys/fs/cgroup/memory/x/cpu.cfs_quota_us': '100000\n',
      'sys/fs/cgroup/memory/x/cpu.cfs_period_us': '100000\n'}, 15),
    # unreadable or odd text counts as no limit
    ('0-14', '0::/job\n', V2_MOUNTS, {'sys/fs/cgroup/job/cpu.max': 'garbage\n'}, 15),
    ('0-14', '', '', {}, 15),
])
def test_usable_cpus(tmpdir, allowed, groups, mounts, files, count):
    files = dict(files)
    files['proc/self/status'] = STATUS % allowed
    files['proc/self/cgroup'] = groups
    files['proc/self/mountinfo'] = mounts
    for path, text in files.items():
        target = tmpdir.join(path)
        target.dirpath().ensure(dir=True)
        target.write(text)
    assert cpus.usable(str(tmpdir)) == count


def test_without_an_affinity_list_the_cpus_online_count(tmpdir):
    tmpdir.join('proc', 'self', 'status').write('Name:\tpython\n', ensure=True)
    assert cpus.usable(str(tmpdir)) == cpus.online() >= 1
    tmpdir.join('proc', 'self', 'status').write(STATUS % '0-x')
    assert cpus.usable(str(tmpdir)) == cpus.online()


def test_the_command_plans_for_the_cpus_taskset_gives():
    # -j 0 and a share of the cores both follow the affinity of the process.
    code = ('from pallorix_command.engines.parallel import local_slots; import sys;'
            'sys.stdout.write("%d %d %d" % (local_slots("0"), local_slots("100%"),'
            ' local_slots(None)))')
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, 'command') + os.pathsep
               + os.environ.get('PYTHONPATH', ''))
    out = subprocess.check_output(['taskset', '-c', '0', sys.executable, '-c', code], env=env)
    assert out.split() == ['1', '1', '1']
    if cpus.online() >= 2 and cpus.usable() >= 2:
        out = subprocess.check_output(['taskset', '-c', '0,1', sys.executable, '-c', code], env=env)
        assert out.split() == ['2', '2', '2']
