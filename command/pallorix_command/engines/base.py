"""What every engine has: its ledger, its attempts, and the machines of an
engine that cannot name or drop one (this machine alone, or a scheduler's
nodes); an engine with machines of its own overrides those."""


class EngineError(Exception):
    """The engine cannot run here: the message says why."""


class Engine(object):
    """The common part of the engines (see engines/__init__.py)."""
    several_machines = False
    names_machines = False
    takes_out = False
    detached = None     # the job left running by --detach
    ledger = state = None

    def attach(self, ledger):
        self.ledger, self.state = ledger, ledger.state
        ledger.engine = self

    def attempts(self):
        return self.running.values()  # each engine's own: key -> Attempt

    def end(self):
        pass

    def machine_name(self, login):
        return 'this machine'

    def in_run(self, login):
        return True

    def machines_left(self):
        return True

    def take_out(self, login, why):
        pass

    def ran_here(self, login):
        """Whether an attempt of that login ran on this machine, which
        sees the files as the command does."""
        return True

    def leave_out(self, attempt, why):
        """Keeps later attempts off the attempt's machine where the engine
        can, though it does not take machines out."""

    def hold(self):
        """Starts no more units: a halt is coming."""

    def live_note(self):
        return None
