"""What an engine has of machines when it cannot name or drop one: this
machine alone, or a scheduler's nodes."""


class EngineError(Exception):
    """The engine cannot run here: the message says why."""


class Machines(object):
    """The machine side of an engine (see engines/__init__.py); an engine
    that has machines to name and drop has its own."""
    several_machines = False
    names_machines = False
    takes_out = False

    def machine_name(self, login):
        return 'this machine'

    def in_run(self, login):
        return True

    def machines_left(self):
        return True

    def take_out(self, login, why):
        pass

    def live_note(self):
        return None
