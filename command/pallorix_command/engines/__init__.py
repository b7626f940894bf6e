"""The engines that run a plan's units: GNU parallel on this machine or
over ssh (parallel.py), and Slurm job arrays (slurm.py).

An engine is a class with these, and the ledger (ledger.py) decides
everything else, so that each promise of the run holds on every engine:

  name                 how the messages name it
  check(options, env)  what stops it before a run (a missing command), or None
  busy(folder, target, env)
                       what of the engine's own in a state folder still
                       runs into the target (a job left queued), or None
  remove_state(folder) removes its own files of a state folder
  Engine(ledger, ...)  the run's engine; its ledger.engine is it
    run()              starts and follows attempts until none is left or
                       the ledger halts; returns the engine's exit status
    attempts()         the attempts running now
    halt(why)          starts nothing more; the running attempts finish
    hold()             starts nothing more, a halt being on its way (base.py:
                       nothing, where halt is as quick)
    interrupt(signum)  stops within seconds, says so; returns the status
    machine_name(login), in_run(login), machines_left(), take_out(login, why),
    ran_here(login), leave_out(attempt, why)
                       its machines, as the ledger's messages and retry
                       policy see them
    several_machines, names_machines, takes_out
    live_note()        what it adds to the live line, or None

A new scheduler is one more module here with such a class, named in the
driver's ENGINES (driver.py) and chosen by an option of cli.py.
"""
