"""The account at the end of a run: the summary, the failed files, what
the user can do next, and the exit status."""
from pallorix_command import audit, display, terminal
from pallorix_command.clock import monotonic
from pallorix_command.terminal import say
from pallorix_command.state import StateError

# Everything was converted but for names gone from the source while the
# run went (rsync's "vanished source files").
GONE = 24


def failed_units(outcome):
    """The messages of the units that failed as a whole, each once: every
    shard of a folder that cannot be listed says the same."""
    seen = []
    for _, message in outcome.unit_failures:
        if message not in seen:
            seen.append(message)
    return seen


def summary_line(the_run, started):
    """The one summary line that ends every spread run, done or not."""
    outcome = the_run.outcome
    not_started = sum(u.files - u.spent for u in the_run.pending.values())
    terminal.write_out(2, display.summary(converted=outcome.converted,
                                          failed=len(outcome.failures),
                                          not_started=max(0, not_started), gone=outcome.gone,
                                          elapsed=monotonic() - started,
                                          units_failed=len(outcome.unit_failures)))


def account(the_run, status, job_state, started):
    """The summary, and the exit status: 0 only when every unit proved its
    end and the audit found their outputs; GONE when, besides, names
    of the plan were gone."""
    outcome = the_run.outcome
    # A unit waiting to run again is still pending: counted once.
    pending_units = len(the_run.pending)
    failed = len(outcome.failures)
    units = failed_units(outcome)
    complete = (the_run.planned_all and not the_run.pending and not failed and not units
                and outcome.state_error is None and outcome.output_error is None)
    stopped = None
    findings = None
    if complete:
        # The proofs are the units' word: held against the target and the
        # plan before the run says it converted everything.
        try:
            findings = audit.audit(job_state)
            outcome.converted, outcome.gone = findings.converted, findings.gone
        except StateError as e:
            findings = audit.Findings()
            findings.unreadable = str(e)
        if findings.failed:
            complete = False
            stopped = 'outputs missing' if findings.missing else 'counts do not add up'
    if not complete and not stopped:
        stopped = outcome.halted or (
            'GNU parallel ended with status %d' % status if status else 'units did not finish')
    the_run.finish_live(stopped)
    if the_run.options.keep_going and failed:
        terminal.write_out(2, 'pallorix: failed files:\n' + ''.join(
            display.escaped_path(path) + '\n' for path, _ in outcome.failures))
    if the_run.options.keep_going and units:
        terminal.write_out(2, 'pallorix: failed units:\n' + ''.join(m + '\n' for m in units))
    summary_line(the_run, started)
    if complete:
        job_state.finish()
        # Names the plan held were gone: converted all there was, as
        # rsync's "some files vanished".
        return GONE if outcome.gone else 0
    if findings is not None:
        for problem in findings.problems():
            say(problem)
        say('the same command with --resume runs their units again (state in %s)'
            % display.escaped_path(job_state.folder))
        return 1
    if not the_run.planned_all:
        say('the plan was not finished')
    elif status and not outcome.halted and not failed and not units:
        say('GNU parallel ended with status %d' % status)
    # Where nothing was converted and no machine failed (no source, a target
    # that is a file) a rerun meets the same, and --resume would not help.
    helps = outcome.converted or outcome.machine_failed or not (failed or units)
    if outcome.state_error is None and helps and not pending_units and failed:
        # --keep-going ran the rest of their units: only they are left.
        say('the same command with --resume runs only the failed files again (state in %s)'
            % display.escaped_path(job_state.folder))
    elif outcome.state_error is None and helps:
        say('%d units did not finish; the same command with --resume runs only those '
            '(state in %s)' % (pending_units, display.escaped_path(job_state.folder)))
    return 1
