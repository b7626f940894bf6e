"""The CPUs this process may use, counted as nproc and GNU parallel count
them: the CPUs of its affinity (taskset, a Slurm allocation, a cpuset),
capped by its cgroup's CPU quota (a container's --cpus: cgroup v2's cpu.max,
v1's cfs_quota_us over cfs_period_us), rounded up. Not the CPUs online,
which a pinned or quota-bound process would overbook."""
import os


def usable(root='/'):
    """At least 1. root is where /proc and /sys are found (tests give a
    folder of their own)."""
    count = affinity(read(root, 'proc/self/status'))
    if count is None:
        count = online()
    quota = cgroup_quota(root)
    if quota is not None:
        count = min(count, quota)
    return max(1, count)


def read(root, path):
    try:
        with open(os.path.join(root, path)) as f:
            return f.read()
    except (IOError, OSError):
        return None


def online():
    try:
        return max(1, os.sysconf('SC_NPROCESSORS_ONLN'))
    except (ValueError, OSError):
        return 1


def affinity(status):
    """The CPUs of 'Cpus_allowed_list:  0-3,8,10-11' in /proc/self/status."""
    for line in (status or '').splitlines():
        if line.startswith('Cpus_allowed_list:'):
            count = 0
            try:
                for part in line.split(':', 1)[1].strip().split(','):
                    first, _, last = part.partition('-')
                    count += int(last or first) - int(first) + 1
            except ValueError:
                return None
            return count if count > 0 else None
    return None


def ceil_ratio(quota, period):
    return -(-quota // period)


def cgroup_quota(root):
    """The tightest quota of the process's cgroup and of the groups above
    it, in whole CPUs; None when none is set or none can be read."""
    groups = read(root, 'proc/self/cgroup')
    mounts = read(root, 'proc/self/mountinfo')
    if not groups or not mounts:
        return None
    tightest = None
    for folder in quota_folders(groups, mounts):
        while True:
            quota = folder_quota(root, folder[1])
            if quota is not None and (tightest is None or quota < tightest):
                tightest = quota
            if len(folder[1]) <= len(folder[0]):
                break
            folder = (folder[0], os.path.dirname(folder[1]))
    return tightest


def quota_folders(groups, mounts):
    """(mount point, the process's cgroup folder under it) for the cgroup v2
    hierarchy and the v1 cpu controller, as /proc/self/mountinfo places
    them."""
    v1 = v2 = None
    for line in groups.splitlines():
        fields = line.split(':', 2)
        if len(fields) != 3:
            continue
        if fields[0] == '0' and fields[1] == '':
            v2 = fields[2]
        elif 'cpu' in fields[1].split(','):
            v1 = fields[2]
    found = []
    for line in mounts.splitlines():
        fields = line.split()
        if '-' not in fields:
            continue
        tail = fields[fields.index('-') + 1:]
        if len(fields) < 5 or len(tail) < 3:
            continue
        mount_root, point = fields[3], fields[4]
        if tail[0] == 'cgroup2' and v2 is not None:
            path = v2
        elif tail[0] == 'cgroup' and v1 is not None and 'cpu' in tail[2].split(','):
            path = v1
        else:
            continue
        if mount_root != '/' and not (path + '/').startswith(mount_root.rstrip('/') + '/'):
            continue  # another namespace's part of the hierarchy
        rest = path[len(mount_root.rstrip('/')):] if mount_root != '/' else path
        found.append((point, os.path.normpath(point + '/' + rest.lstrip('/'))))
    return found


def folder_quota(root, folder):
    folder = folder.lstrip('/')
    text = read(root, os.path.join(folder, 'cpu.max'))
    if text is not None:
        fields = text.split()
        if len(fields) == 2 and fields[0] != 'max':
            return whole(fields[0], fields[1])
        return None
    quota = read(root, os.path.join(folder, 'cpu.cfs_quota_us'))
    period = read(root, os.path.join(folder, 'cpu.cfs_period_us'))
    if quota is not None and period is not None:
        return whole(quota.strip(), period.strip())
    return None


def whole(quota, period):
    try:
        quota, period = int(quota), int(period)
    except ValueError:
        return None
    if quota <= 0 or period <= 0:
        return None  # -1: no limit
    return max(1, ceil_ratio(quota, period))
