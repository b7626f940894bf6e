"""Which state folder holds the job that runs into a target without the
command (a Slurm array left queued by --detach, or followed no more): a
claim per target in the user's cache, keyed by the target's real path, so
that a run of any engine, with any -r or --state, finds that job from the
target alone."""
import hashlib
import os

from pallorix_command import state


def claim_path(target):
    key = hashlib.sha1(os.path.realpath(target)).hexdigest()[:16]
    return os.path.join(state.cache_folder(), 'pallorix-targets', key)


def record(target, folder):
    """The target's job is the one of the state folder `folder`."""
    path = claim_path(target)
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path), 0o700)
    state.write_file(path, state.job_path(os.path.abspath(folder)) + '\n')


def holder(target):
    """The state folder that the target's claim names, or None."""
    try:
        with open(claim_path(target)) as f:
            folder = state.read_job_path(f.read().rstrip('\n'))
    except (IOError, OSError, ValueError, SyntaxError, state.StateError):
        return None
    return folder if os.path.isabs(folder) else None


def release(target, folder):
    """Drops the target's claim, if it is the one of `folder`."""
    claimed = holder(target)
    if claimed is None or os.path.realpath(claimed) != os.path.realpath(folder):
        return
    try:
        path = claim_path(target)
        os.unlink(path)
        os.rmdir(os.path.dirname(path))  # once no target is claimed
    except (OSError, state.StateError):
        pass
