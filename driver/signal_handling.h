#pragma once
// How kelpie takes its termination signals: the interrupt (SIGINT), hang-up
// (SIGHUP) and termination (SIGTERM) signals are blocked in every thread and
// taken by one signal thread with sigwait, which runs the run's handler in
// ordinary thread context. After the first of them:
//   - a further interrupt changes nothing;
//   - a further hang-up or termination signal, the same as the first one,
//     ends the process at once (its default action).
// The broken-pipe signal (SIGPIPE) is ignored (a failed send reports the
// error instead), and so is the user-defined signal 1 (SIGUSR1).
//
// The signal thread is a process-wide object: it is started once and never
// joined; it waits until the process exits. A child process gets every
// signal's default action back (startChild, base/child_process.h).

// The handler for one received signal. It normally ends the process; if it
// returns, the thread waits for the next signal (under the rules above).
using RunSignalHandler = void (*)(int signal);

// Blocks SIGINT, SIGHUP and SIGTERM in the calling thread, so that every
// thread started from it inherits the mask, and ignores SIGPIPE and SIGUSR1.
// Call first in main, before any other thread exists.
void blockTerminationSignals();

// Starts the signal thread with handler. A start the system refuses for
// lack of resources is retried (startThread in base/thread.h); when it
// still fails, or fails otherwise,
// writes "beginthread: <system error text>" to standard error and ends the
// process with exit code 1. Requires: blockTerminationSignals was called on
// this thread, no other thread runs; called once.
void installSignalHandlers(RunSignalHandler handler);
