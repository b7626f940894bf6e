"""One spread run, whatever its engine, from its options to its exit
status: the engine's own checks, the state folder, the target claimed, the
plan, the terminal, the signals, the engine started and followed, and the
account."""
import os
import signal

from pallorix_command import account, claims, display, joblog, prepare, state
from pallorix_command.clock import monotonic
from pallorix_command.engines.base import EngineError
from pallorix_command.engines.parallel import ParallelEngine
from pallorix_command.engines.slurm import SlurmEngine
from pallorix_command.ledger import Ledger
from pallorix_command.terminal import say, Output


# Every engine, for what each may have left in a state folder.
ENGINES = (ParallelEngine, SlurmEngine)


class Interrupted(Exception):
    def __init__(self, signum):
        Exception.__init__(self, signum)
        self.signum = signum


def on_signal(signum, frame):
    raise Interrupted(signum)


def install_signals(hangup_ignored):
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signum == signal.SIGHUP and hangup_ignored:
            continue
        previous[signum] = signal.signal(signum, on_signal)
    return previous


def restore_signals(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def job_folder(options):
    return options.state or state.default_folder(options.source, options.target,
                                                 options.recursive)


def busy_text(options, job_state, engine, resume, env):
    """Why this run must not start, or None: a job of any engine that still
    runs into the target, from this state folder or from the one the
    target's claim names. A job of this engine in this state folder is
    followed by --resume (the engine adopts it)."""
    folders = [job_state.folder]
    claimed = claims.holder(options.target)
    if claimed is not None and os.path.realpath(claimed) != os.path.realpath(job_state.folder):
        folders.append(claimed)
    for folder in folders:
        for kind in ENGINES:
            text = kind.busy(folder, options.target, env)
            if text is None:
                continue
            if folder == job_state.folder and resume and isinstance(engine, kind):
                continue
            return text
    return None


def run(options, engine, env, hangup_ignored):
    """The run of options on engine (engines/): its exit status."""
    started = monotonic()
    ledger = None
    try:
        job_state = state.State(job_folder(options))
        job_state.check_folder()
    except state.StateError as e:
        say(str(e))
        return 1
    if options.dry_run:
        return engine.dry_run(job_state)

    resume, status = prepare.resume_check(options, job_state)
    if status is not None:
        return status

    # One run per target: the lock is on TARGET_DIR itself, and a job left
    # running without the command is found by the target's claim.
    try:
        lock = state.claim_target(options.target, job_state.folder)
    except state.Busy as e:
        say(e.args[0])
        return 1
    try:
        busy = busy_text(options, job_state, engine, resume, env)
        if busy:
            say(busy)
            return 1
        try:
            engine.begin(job_state, resume)
        except EngineError as e:
            say(str(e))
            return 1
        options = engine.options  # a resumed job's own, where it kept them
        try:
            try:
                units, done_before, total = prepare.prepare(
                    options=options, job_state=job_state, slots=engine.slots, resume=resume)
            except (state.StateError, prepare.Changed) as e:
                say(str(e))
                return 1
            ledger = Ledger(options, job_state, units, done_before=done_before,
                            total_files=total, out=Output(options))
            if options.joblog is not None:
                try:
                    ledger.joblog = joblog.JobLog(options.joblog, append=resume)
                except OSError as e:
                    say('cannot write the joblog %s: %s'
                        % (display.escaped_path(options.joblog), e.strerror))
                    return 1
            engine.attach(ledger)
            previous = install_signals(hangup_ignored)
            try:
                status = engine.run()
            except Interrupted as e:
                return interrupted(engine, ledger, e.signum, started)
            except KeyboardInterrupt:
                return interrupted(engine, ledger, signal.SIGINT, started)
            finally:
                restore_signals(previous)
        finally:
            engine.end()
            job_state.close()
            if ledger is not None and ledger.joblog is not None:
                ledger.joblog.close()
    finally:
        if lock is not None:
            os.close(lock)
    if engine.detached is not None:
        return engine.report_detached()
    status = account.account(the_run=ledger, status=status, job_state=job_state,
                             started=started)
    if status in (0, account.GONE):
        # The job's own state went (but its `finished` mark): every engine's
        # goes with it, whichever engine began the job.
        for kind in ENGINES:
            kind.remove_state(job_state.folder)
        claims.release(options.target, job_state.folder)
    return status


def interrupted(engine, ledger, signum, started):
    """An interrupted run still ends with its summary line."""
    status = engine.interrupt(signum, (Interrupted, KeyboardInterrupt))
    account.summary_line(ledger, started)
    return status
