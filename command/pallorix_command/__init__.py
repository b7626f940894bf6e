"""The pallorix command: spreads imports of the pallorix module over
processes and machines (GNU parallel, here or over ssh) and Slurm job
arrays. The module stays the unit of work; this package only plans,
starts and accounts for its imports."""

# The one version of the module and the command: setup.py, --version and
# the manual page read it here.
VERSION = '0.2.0'
