"""The account at the end of a run: the summary, the failed files, what
the user can do next, and the exit status."""
import time

from pallorix_command import display, terminal
from pallorix_command.terminal import say


def account(the_run, status, job_state, started):
    """The summary, and the exit status: 0 only when every unit proved its
    end."""
    outcome = the_run.outcome
    elapsed = time.time() - started
    not_started = sum(u.files - u.spent for u in the_run.pending.values())
    # A unit waiting to run again is still pending: counted once.
    pending_units = len(the_run.pending)
    failed = len(outcome.failures)
    complete = (the_run.planned_all and not the_run.pending and not failed
                and outcome.state_error is None)
    stopped = None
    if not complete:
        stopped = outcome.halted or (
            'GNU parallel ended with status %d' % status if status else 'units did not finish')
    the_run.finish_live(stopped)
    if the_run.options.keep_going and failed:
        terminal.write_out(2, 'pallorix: failed files:\n' + ''.join(
            display.escaped_path(path) + '\n' for path, _ in outcome.failures))
    terminal.write_out(2, display.summary(converted=outcome.converted, failed=failed,
                                     not_started=max(0, not_started), gone=outcome.gone,
                                     elapsed=elapsed))
    if complete:
        job_state.remove()
        return 0
    if not the_run.planned_all:
        say('the plan was not finished')
    elif status and not outcome.halted and not failed:
        say('GNU parallel ended with status %d' % status)
    # Where nothing was converted and no machine failed (no source, a target
    # that is a file) a rerun meets the same, and --resume would not help.
    helps = outcome.converted or outcome.machine_failed or not failed
    if outcome.state_error is None and helps:
        say('%d units did not finish; the same command with --resume runs only those '
            '(state in %s)' % (pending_units, job_state.folder))
    return 1
