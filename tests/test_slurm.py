"""pallorix --slurm on a real one-node Slurm cluster (tests/slurm.py)."""
import os
import subprocess

from slurm import wait_for


def test_the_cluster_runs_an_array_to_the_end(slurm, tmpdir):
    out = str(tmpdir.join('out'))
    os.mkdir(out)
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
