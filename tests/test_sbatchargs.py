"""The words of --sbatch-args: what is taken and what is refused, in-process;
the table of sbatch's options held against the installed sbatch."""
import os
import re
import string
import subprocess

import pytest

from slurm import free_ports
from pallorix_command import sbatchargs

# text -> the words taken, or a piece of the refusal (which names the word).
CASES = [
    ('', []),
    ('-p short --time=2:00:00 --mem 4G -A "my account" --exclusive -H', [
        '-p', 'short', '--time=2:00:00', '--mem', '4G', '-A', 'my account', '--exclusive',
        '-H']),
    ('-pshort --qos=low -J name --nice', ['-pshort', '--qos=low', '-J', 'name', '--nice']),
    # A required value is the next word, whatever it looks like.
    ('--comment --array=0-1 -p -- --job-name -o', [
        '--comment', '--array=0-1', '-p', '--', '--job-name', '-o']),
    ('-pQo -J-x', ['-pQo', '-J-x']),
    # Optional values: after '=' or in the letter's own word.
    ('--propagate=ALL --exclusive=user --nice=5 -koff --get-user-env=10L --no-kill', [
        '--propagate=ALL', '--exclusive=user', '--nice=5', '-koff', '--get-user-env=10L',
        '--no-kill']),
    ('-Hk -vs -Okoff', ['-Hk', '-vs', '-Okoff']),
    # Unique prefixes, as getopt_long takes them; an exact name wins.
    ('--part=short --prop=NONE --rese=r --mem=1G --dep afterok:1 --j n', [
        '--part=short', '--prop=NONE', '--rese=r', '--mem=1G', '--dep', 'afterok:1', '--j', 'n']),
    # Options that sbatch takes without its page naming them.
    ('--cluster=c --tasks-per-node=2 --ntasks-per-tres=1 --context=x', [
        '--cluster=c', '--tasks-per-node=2', '--ntasks-per-tres=1', '--context=x']),
    # CPUs for a task: it runs as many units at once.
    ('-c 4 --cpus-per-t=2 -c2', ['-c', '4', '--cpus-per-t=2', '-c2']),
    ('-c', "-c needs its value in --sbatch-args"),

    # What would become the job's script, or its arguments.
    ('-- /path/evil.sh', "'--' ends sbatch's options"),
    ('-p debug --', "'--' ends sbatch's options"),
    ('--time 1:00 script.sh', "'script.sh' is no option"),
    ('/path/evil.sh', "'/path/evil.sh' is no option: sbatch would take it for the job's script"),
    ('--propagate /path/evil.sh', "'/path/evil.sh' is no option: sbatch would take it for the "
                                  "job's script, which is pallorix's own (--propagate takes a "
                                  "value only as --propagate=VALUE)"),
    ('--prop ALL', "'ALL' is no option: sbatch would take it for the job's script, which is "
                   "pallorix's own (--propagate takes a value only as --propagate=VALUE)"),
    ('--exclusive user', "'user' is no option"),
    ('--nice 5', "'5' is no option"),
    ('--get-user-env 10', "'10' is no option"),
    ('-k off', "'off' is no option: sbatch would take it for the job's script, which is "
               "pallorix's own (-k takes a value only in its own word: -kVALUE)"),
    ('-Hk off', "(-k takes a value only in its own word: -kVALUE)"),
    ('-', "'-' is no option"),
    ('""', "'' is no option"),
    ('-p a : -p b', "':' separates the jobs of a heterogeneous job"),
    # A value missing at the end would be pallorix's next option.
    ('--time', "--time needs its value in --sbatch-args"),
    ('-p', "-p needs its value in --sbatch-args"),
    ('-Hp', "-Hp needs its value in --sbatch-args"),
    ('--mem 1G --comm', "--comm needs its value in --sbatch-args"),

    # pallorix's own, however it is spelled.
    ('--array=1-2', "--array is pallorix's own"),
    ('-a 1-2', "-a (--array) is pallorix's own"),
    ('--arr=1-2', "--arr (--array) is pallorix's own"),
    ('--export ALL', "--export is pallorix's own"),
    ('--exp=NONE', "--exp (--export, --export-file) is pallorix's own"),
    ('--export-f=x', "--export-f (--export-file) is pallorix's own"),
    ('-e err', "-e (--error) is pallorix's own"),
    ('--error=x', "--error is pallorix's own"),
    ('-i in', "-i (--input) is pallorix's own"),
    ('--requeue', "--requeue is pallorix's own"),
    ('--no-requeue', "--no-requeue is pallorix's own"),
    ('--no-r', "--no-r (--no-requeue) is pallorix's own"),
    ('--wrap "true"', "--wrap is pallorix's own"),
    ('--wr=true', "--wr (--wrap) is pallorix's own"),
    ('--open-mode=truncate', "--open-mode is pallorix's own"),
    ('--ntasks=2', "--ntasks is pallorix's own"),
    ('-n2', "-n (--ntasks) is pallorix's own"),
    ('-W', "-W (--wait) is pallorix's own"),
    ('--test-only', "--test-only is pallorix's own"),
    ('--pars', "--pars (--parsable) is pallorix's own"),
    ('-o out.txt', "-o (--output) is pallorix's own"),
    ('-Ho x', "-Ho: -o (--output) is pallorix's own"),
    ('-Hv --output=x', "--output is pallorix's own"),
    ('-Q', "-Q (--quiet) is pallorix's own (it hides the job id that pallorix reads)"),
    ('--qu', "--qu (--quiet) is pallorix's own (it hides the job id"),
    ('-Hvoout', "-Hvoout: -o (--output) is pallorix's own"),

    # What sbatch itself would refuse, or answer without submitting.
    ('--nosuch', '--nosuch is no option of sbatch'),
    ('--nosuch=1', '--nosuch=1 is no option of sbatch'),
    ('-Hz', '-Hz: -z is no option of sbatch'),
    ('--e=x', '--e is ambiguous: it starts --error, --exclude, --exclusive, --export, '
              '--export-file, --extra-node-info'),
    ('--ti 5', '--ti is ambiguous: it starts --time, --time-min'),
    ('--hold=yes', '--hold=yes: --hold takes no value'),
    ('--ho=yes', '--ho=yes: --hold takes no value'),
    ('--help', '--help makes sbatch print and submit nothing'),
    ('--vers', '--vers (--version) makes sbatch print'),
    ('-vV', '-vV: -V (--version) makes sbatch print'),
    ('--usage', '--usage makes sbatch print'),
    ('"unclosed', '--sbatch-args: No closing quotation'),
]


@pytest.mark.parametrize('text, expected', CASES, ids=[c[0] or 'empty' for c in CASES])
def test_words(text, expected):
    words, problem = sbatchargs.parse(text)
    if isinstance(expected, list):
        assert (words, problem) == (expected, None)
    else:
        assert words is None and problem.startswith('--sbatch-args: ') and expected in problem, \
            problem


@pytest.mark.parametrize('argv, joined', [
    (['--sbatch-args', '-p x', 'a', 'b'], ['--sbatch-args=-p x', 'a', 'b']),
    (['-j', '2', '--sbatch-args', '--time=5', 'a'], ['-j', '2', '--sbatch-args=--time=5', 'a']),
    (['--', '--sbatch-args', 'b'], ['--', '--sbatch-args', 'b']),
    (['a', '--sbatch-args'], ['a', '--sbatch-args']),
])
def test_joined(argv, joined):
    assert sbatchargs.joined(argv) == joined


# ---- the table against the installed sbatch ----

@pytest.fixture(scope='module')
def sbatch(tmpdir_factory):
    """Runs the installed sbatch with no script (stdin is empty), so that it
    parses its options and submits nothing; returns (status, stderr)."""
    conf = str(tmpdir_factory.mktemp('sbatch').join('slurm.conf'))
    # A controller that nobody serves: sbatch only needs to read its config.
    with open(conf, 'w') as f:
        f.write('ClusterName=probe\nSlurmctldHost=localhost(127.0.0.1)\nSlurmctldPort=%d\n'
                'NodeName=n1 CPUs=1 State=UNKNOWN\nPartitionName=p Nodes=n1 Default=YES\n'
                % free_ports(1)[0])
    env = dict(os.environ, SLURM_CONF=conf)
    try:
        version = subprocess.check_output(['sbatch', '--version'], env=env).strip()
    except OSError as e:
        pytest.fail('sbatch: %s (make slurm installs it)' % e.strerror, pytrace=False)

    def run(*words):
        proc = subprocess.Popen(['sbatch'] + list(words), stdin=open(os.devnull), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = proc.communicate()[1]
        return proc.returncode, err
    run.version = version
    return run


def long_kind(sbatch, name):
    status, err = sbatch('--' + name)
    if 'unrecognized option' in err or 'ambiguous' in err:
        return 'unknown'
    if "option '--%s' requires an argument" % name in err:
        return 'required'
    status, err = sbatch('--%s=x' % name)
    if "option '--%s' doesn't allow an argument" % name in err:
        return 'none'
    return 'optional'


def short_kind(sbatch, letter):
    status, err = sbatch('-' + letter)
    if "invalid option -- '%s'" % letter in err:
        return 'unknown'
    if "requires an argument -- '%s'" % letter in err:
        return 'required'
    if status == 0:
        return 'prints'  # help and version: sbatch leaves before it reads further
    status, err = sbatch('-%s%%' % letter)
    return 'none' if "invalid option -- '%'" in err else 'optional'


def kind(name):
    for kinds, word in ((sbatchargs.REQUIRED, 'required'), (sbatchargs.OPTIONAL, 'optional'),
                        (sbatchargs.NONE, 'none')):
        if name in kinds:
            return word
    return 'unknown'


def test_the_table_is_the_installed_sbatchs(sbatch):
    assert re.match(r'slurm(-wlm)? 22\.05\.', sbatch.version), \
        'the table is sbatch 22.05\'s; this sbatch is %s' % sbatch.version
    wrong = [(name, kind(name), found) for name in sorted(sbatchargs.LONG_NAMES)
             for found in [long_kind(sbatch, name)] if found != kind(name)]
    assert wrong == [], 'long options: (name, ours, sbatch\'s)'
    # Every long option there is: each initial's ambiguity lists its names.
    for initial in string.ascii_lowercase:
        ours = sorted(n for n in sbatchargs.LONG_NAMES if n.startswith(initial))
        status, err = sbatch('--%s=x' % initial)
        if 'ambiguous' in err:
            assert sorted(re.findall(r"'--([^']+)'", err.split('possibilities:')[1])) == ours
        elif 'unrecognized option' in err:
            assert ours == []
        else:
            assert len(ours) == 1, (initial, err)
    wrong = []
    for letter in string.ascii_letters + string.digits:
        name = sbatchargs.SHORT.get(letter)
        ours = 'prints' if name in sbatchargs.PRINTS else kind(name)
        found = short_kind(sbatch, letter)
        if found != ours:
            wrong.append((letter, ours, found))
    assert wrong == [], 'short options: (letter, ours, sbatch\'s)'
