"""The words of --sbatch-args, read as sbatch 22.05 reads its command line:
what it takes, and why a word is refused.

sbatch parses with getopt_long and stops at its first word that is no
option: that word is the job's script and every word after it the script's
arguments. The command puts its own options and task script after the
user's words, so a word that ends sbatch's options (`--`, a bare word, a
value that an optional argument does not take) would make the user's word
the script and the command's own options its arguments; an option whose
value is missing at the end would take the command's next option for it.
"""
import shlex

# sbatch 22.05's options: the man page's, and the ones that the installed
# sbatch takes without naming them there (cluster, context,
# ntasks-per-tres, tasks-per-node). tests/test_sbatchargs.py holds the
# table against the installed sbatch.
REQUIRED = frozenset([
    'account', 'acctg-freq', 'array', 'batch', 'bb', 'bbf', 'begin', 'chdir', 'cluster',
    'cluster-constraint', 'clusters', 'comment', 'constraint', 'container', 'context',
    'core-spec', 'cores-per-socket', 'cpu-freq', 'cpus-per-gpu', 'cpus-per-task', 'deadline',
    'delay-boot', 'dependency', 'distribution', 'error', 'exclude', 'export', 'export-file',
    'extra-node-info', 'gid', 'gpu-bind', 'gpu-freq', 'gpus', 'gpus-per-node',
    'gpus-per-socket', 'gpus-per-task', 'gres', 'gres-flags', 'hint', 'input', 'job-name',
    'kill-on-invalid-dep', 'licenses', 'mail-type', 'mail-user', 'mcs-label', 'mem',
    'mem-bind', 'mem-per-cpu', 'mem-per-gpu', 'mincpus', 'network', 'nodefile', 'nodelist',
    'nodes', 'ntasks', 'ntasks-per-core', 'ntasks-per-gpu', 'ntasks-per-node',
    'ntasks-per-socket', 'ntasks-per-tres', 'open-mode', 'output', 'partition', 'power',
    'prefer', 'priority', 'profile', 'qos', 'reservation', 'signal', 'sockets-per-node',
    'switches', 'tasks-per-node', 'thread-spec', 'threads-per-core', 'time', 'time-min', 'tmp',
    'uid', 'wait-all-nodes', 'wckey', 'wrap'])
# An optional value only follows an '=' (--nice=5) or, for a letter, in the
# same word (-koff): `--propagate x` leaves x a word of its own.
OPTIONAL = frozenset(['exclusive', 'get-user-env', 'nice', 'no-kill', 'propagate'])
NONE = frozenset([
    'contiguous', 'help', 'hold', 'ignore-pbs', 'no-requeue', 'overcommit', 'oversubscribe',
    'parsable', 'quiet', 'reboot', 'requeue', 'spread-job', 'test-only', 'usage',
    'use-min-nodes', 'verbose', 'version', 'wait'])
SHORT = {
    'A': 'account', 'B': 'extra-node-info', 'C': 'constraint', 'D': 'chdir', 'F': 'nodefile',
    'G': 'gpus', 'H': 'hold', 'J': 'job-name', 'L': 'licenses', 'M': 'clusters', 'N': 'nodes',
    'O': 'overcommit', 'Q': 'quiet', 'S': 'core-spec', 'V': 'version', 'W': 'wait',
    'a': 'array', 'b': 'begin', 'c': 'cpus-per-task', 'd': 'dependency', 'e': 'error',
    'h': 'help', 'i': 'input', 'k': 'no-kill', 'm': 'distribution', 'n': 'ntasks',
    'o': 'output', 'p': 'partition', 'q': 'qos', 's': 'oversubscribe', 't': 'time',
    'v': 'verbose', 'w': 'nodelist', 'x': 'exclude'}
LONG_NAMES = REQUIRED | OPTIONAL | NONE

# What runs, where its output goes, and the job id that sbatch prints
# (--quiet submits and prints none): always the command's own.
OURS = frozenset(['array', 'export', 'export-file', 'output', 'error', 'input', 'open-mode',
                  'requeue', 'no-requeue', 'wrap', 'ntasks', 'wait',
                  'test-only', 'parsable', 'quiet'])
# sbatch prints and leaves at once: nothing would be submitted.
PRINTS = frozenset(['help', 'usage', 'version'])


def refusal(text, *values):
    return None, '--sbatch-args: ' + text % values


def parse(text):
    """(the words of --sbatch-args, None), or (None, what is wrong, naming
    the word)."""
    try:
        words = shlex.split(text)
    except ValueError as e:
        return refusal('%s', e)
    loose = None  # the option just before, whose optional value was not given
    k = 0
    while k < len(words):
        word = words[k]
        k += 1
        if word == '--':
            return refusal("'--' ends sbatch's options: the word after it would be the "
                           "job's script, which is pallorix's own")
        if word.startswith('--'):
            name, eq, _ = word[2:].partition('=')
            found, problem = long_option(word, name)
            if problem:
                return None, problem
            if eq and found in NONE:
                return refusal('%s: --%s takes no value (sbatch would refuse it)', word, found)
            if not eq and found in REQUIRED:
                if k == len(words):
                    return missing(word)
                k += 1
            loose = '--%s takes a value only as --%s=VALUE' % (found, found) \
                if not eq and found in OPTIONAL else None
            continue
        if word.startswith('-') and len(word) > 1:
            for n, letter in enumerate(word[1:], 2):
                name = SHORT.get(letter)
                if name is None:
                    return refusal('%s: -%s is no option of sbatch (it would refuse it)',
                                   word, letter)
                shown = '-%s (--%s)' % (letter, name)
                if word != '-' + letter:
                    shown = '%s: %s' % (word, shown)
                if name in OURS:
                    return ours(shown, name)
                if name in PRINTS:
                    return prints(shown)
                if name in NONE:
                    continue
                if name in REQUIRED and n == len(word):
                    if k == len(words):
                        return missing(word)
                    k += 1
                loose = '-%s takes a value only in its own word: -%sVALUE' % (letter, letter) \
                    if name in OPTIONAL and n == len(word) else None
                break
            else:
                loose = None
            continue
        if word == ':':
            return refusal("':' separates the jobs of a heterogeneous job; pallorix submits "
                           "one job array")
        return refusal("'%s' is no option: sbatch would take it for the job's script, which "
                       "is pallorix's own%s", word, ' (%s)' % loose if loose else '')
    return words, None


def long_option(word, name):
    """(sbatch's long option that `--name` names, None) or (None, why it is
    refused): getopt_long takes any unique prefix of a name."""
    if name in LONG_NAMES:
        found = [name]
    else:
        found = sorted(o for o in LONG_NAMES if o.startswith(name)) if name else []
    shown = '--' + name
    if found != [name]:
        shown += ' (%s)' % ', '.join('--' + o for o in found)
    if found and all(o in OURS for o in found):
        return ours(shown, found[0])
    if not found:
        return refusal('%s is no option of sbatch (it would refuse it)', word)
    if len(found) > 1:
        return refusal('%s is ambiguous: it starts %s (sbatch would refuse it)', '--' + name,
                       ', '.join('--' + o for o in found))
    if found[0] in PRINTS:
        return prints(shown)
    return found[0], None


def ours(shown, name):
    return refusal("%s is pallorix's own (%s)", shown, 'it hides the job id that pallorix reads'
                   if name == 'quiet' else 'it decides what runs')


def prints(shown):
    return refusal('%s makes sbatch print and submit nothing', shown)


def missing(word):
    return refusal("%s needs its value in --sbatch-args: sbatch would take pallorix's own "
                   "next option for it", word)


def joined(argv):
    """argv with `--sbatch-args ARGS` as one word: the value of
    --sbatch-args starts with a dash, where argparse takes a separate word
    for an option of its own."""
    out = list(argv)
    for k, word in enumerate(out[:-1]):
        if word == '--':
            break
        if word == '--sbatch-args':
            out[k:k + 2] = ['--sbatch-args=' + out[k + 1]]
            break
    return out
