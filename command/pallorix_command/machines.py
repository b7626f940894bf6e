"""The machines that run the units: the hosts file of --hosts (GNU
parallel's sshlogin file) and its machines, and the checks that every
machine, this one included, can run the units before any starts."""
import collections
import imp
import os
import re
import subprocess
import sys

from pallorix_command import display, records
from pallorix_command.unitenv import (CLIENT_ENV, PYTHON_ENV, unit_command, with_ssh,
                                      wrapper_command)

CHECK_SECONDS = 60


class HostsError(Exception):
    pass


class Machine(object):
    """One line of the file: `login` as parallel names it in its job log,
    `given` the processes the line asks for (None: the machine's CPUs)."""

    def __init__(self, login, given, text):
        self.login, self.given, self.text = login, given, text
        self.slots = given or 1
        self.build = None

    def line(self, jobs):
        """The line for parallel, with the processes fixed, so that it
        does not ask the machine again."""
        if jobs is not None and not jobs.endswith('%'):
            return '%s/%s' % (jobs, self.login)
        return '%d/%s' % (self.slots, self.login)


def parse_line(line):
    """The machine of a line, None for a blank line or a comment. What
    parallel would take for something else than one machine (several, an
    ssh command, a host group, a password it passes on its command line),
    or that ssh would take for an option, is refused."""
    line = line.strip()
    if not line or line.startswith('#'):
        return None
    match = re.match(r'^(?:(\d+)/)?(.*)$', line)
    given, login = match.group(1), match.group(2).strip()
    if given is not None and int(given) == 0:
        why = 'no processes'
    elif not login or login.endswith('@'):
        why = 'no machine'
    elif re.search(r'[\s,]', login):
        why = 'one machine a line, and the ssh command goes in --ssh'
    elif login.startswith('-'):
        why = 'ssh would take it for an option'
    elif '/' in login or login.startswith('@'):
        why = 'N/ once, then the machine'
    elif ':' in login.rpartition('@')[0]:
        why = 'no password here: log in with a key'
    else:
        return Machine(login, int(given) if given else None, line)
    raise HostsError("'%s' is not a machine (%s); lines are like 8/user@machine, or : for "
                     "this machine" % (display.escaped_path(line), why))


def read(path):
    try:
        with open(path) as f:
            text = f.read()
    except IOError as e:
        raise HostsError("cannot read the hosts file '%s': %s" % (path, e.strerror))
    machines = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            machine = parse_line(line)
        except HostsError as e:
            raise HostsError("the hosts file '%s', line %d: %s" % (path, number, e))
        if machine is not None:
            machines.append(machine)
    if not machines:
        raise HostsError("the hosts file '%s' names no machine" % path)
    seen = collections.OrderedDict()
    for m in machines:
        seen.setdefault(m.login, m)
    return list(seen.values())


def parse_check(text):
    """('ok', host, build, cpus) or ('missing', module, message) from the
    unit runner's --check, or None."""
    for line in text.splitlines():
        fields = line.split('\t')
        if fields[0] == 'ok' and len(fields) == 4 and fields[3].isdigit():
            return 'ok', fields[1], fields[2], int(fields[3])
        if fields[0] == 'missing' and len(fields) == 3:
            return 'missing', fields[1], records.unescape(fields[2])
    return None


def local_problem(env):
    """The check of this machine: numpy, cv2 and the module are found on
    the units' path. Finding them costs milliseconds where importing them
    costs a tenth of a second; a library that one of them lacks stops
    the first unit at its import, with the library named, as the single
    job stops."""
    path = [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p] + sys.path
    for name in ('numpy', 'cv2', 'pallorix'):
        try:
            imp.find_module(name, path)
        except ImportError as e:
            return 'this machine cannot %s' % missing_text(
                name, str(e) if name == 'pallorix' else 'No module named %s' % name)
    return None


def missing_text(module, message):
    if module == 'pallorix':
        return 'find the pallorix module (%s); install it there at the same place' % message
    return 'import %s (%s)' % (module, message)


class Checked(object):
    def __init__(self):
        self.machines = []
        self.warnings = []
        self.error = None


def check_command(logins):
    """The command that asks every machine of logins at once. The units'
    variables go as a unit's do, in the connection's data (sshwrap.py),
    and the fork client starts the check with them set
    (check_environment)."""
    command = ['parallel', '--plain', '--will-cite', '--nonall', '--tag',
               '--timeout', str(CHECK_SECONDS), '-j', str(len(logins))]
    for login in logins:
        command += ['-S', '1/' + login]
    for name in (PYTHON_ENV, CLIENT_ENV):
        command += ['--env', name]
    command += ['--ssh', wrapper_command('sshwrap')]
    command.append(unit_command(forked=True, sent=True) + ' --check')
    return command


def check_environment(env, options, env_names):
    """The check's environment: the ssh command, and the variables of
    env_names to send."""
    return with_ssh(env, options.ssh, env_names)


def answers_of(out, logins):
    """{login: its answer (parse_check)} of the check command's output."""
    lines = {}
    for line in out.splitlines():
        login, _, rest = line.partition('\t')
        if login in logins:
            lines.setdefault(login, []).append(rest)
    return dict((login, parse_check('\n'.join(found))) for login, found in lines.items())


def check(machines, options, env, env_names):
    """Runs the check on every machine at once. A machine that gives no
    answer is dropped with a warning, as a machine fault; one that answers
    but lacks a module, or has another cv2 identity than the rest (its
    build and the codec libraries it loads: cv2identity.py), is refused by
    name."""
    logins = [m.login for m in machines]
    child = subprocess.Popen(check_command(logins), stdin=open('/dev/null'),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=check_environment(env, options, env_names), close_fds=True)
    out, err = child.communicate()
    answers = answers_of(out, logins)
    result = Checked()
    builds = collections.OrderedDict()
    for m in machines:
        answer = answers.get(m.login)
        # Names and answers shown as text: neither may steer the terminal.
        name = 'this machine' if m.login == ':' else display.escaped_path(m.login)
        if answer is None:
            result.warnings.append('machine %s gave no answer; it is left out of the run' % name)
            continue
        if answer[0] == 'missing':
            result.error = 'machine %s cannot %s' % (name, display.escaped_path(
                missing_text(answer[1], answer[2])))
            return result
        m.build = answer[2]
        if m.given is None:
            m.slots = answer[3]
        builds.setdefault(m.build, []).append(name)
        result.machines.append(m)
    if not result.machines:
        detail = err.strip().splitlines()
        result.error = 'no machine of the hosts file answered: %s%s' % (
            ', '.join(display.escaped_path(l) for l in logins),
            ' (%s)' % display.escaped_path(detail[-1]) if detail else '')
        return result
    if len(builds) > 1:
        result.error = 'the machines have different cv2 builds, whose outputs could differ: ' + \
            '; '.join('%s on %s' % (display.escaped_path(build), ', '.join(names))
                      for build, names in builds.items())
        return result
    return result

