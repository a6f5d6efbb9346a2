#pragma once
// The run-wide controls that the driver and the engines share: the end of
// all transfers and its abort flag, the newsrc writer that a signal's
// handling runs, the claim on the end of the process, and the signal state
// a child process needs before exec.

#include <signal.h>

#include <functional>

// Ends all transfers: sets the run's abort flag and closes every connection
// (LineSocket::abortAll). Called at the end of a run and by the signal
// handling. Idempotent; any thread.
void stopRun();

// The run's abort flag, which is the line channel's (LineSocket::isAborted):
// false until stopRun; never cleared. Any thread. News threads end when
// they see it.
bool isRunAborted();

// Flushes the packet to disk before the newsrc is written; false (logged)
// when that failed.
using PacketFlush = std::function<bool()>;

// Writes the newsrc back; registered by the news engine once its newsrc
// exists. Called on the signal thread when a signal ends the run (unless
// -r), before the packet is closed, while other threads may still be
// running. It lets no further article into the packet, then calls
// flushPacket, and writes the newsrc only if that returned true.
using NewsrcWriter = void (*)(const PacketFlush& flushPacket);

// Registers writer (nullptr removes it). Any thread.
void setNewsrcWriter(NewsrcWriter writer);

// Runs the registered writer, if any, with flushPacket. Returns true if one
// was run.
bool runNewsrcWriter(const PacketFlush& flushPacket);

// Claims the end of the process for the calling thread. The normal end of a
// run, the usage text and the signal handling each claim it before they
// close the packet and exit, so only one of them does. Returns true for the
// first caller only. Any thread.
[[nodiscard]] bool claimProcessEnd();

// For a thread that lost claimProcessEnd: waits until the winner ends the
// process. Never returns.
[[noreturn]] void waitForProcessEnd();

// The termination signals that kelpie takes on its signal thread: SIGINT,
// SIGHUP and SIGTERM.
sigset_t terminationSignalSet();

// The MAILER or POSTER command that is still being fed a message, by the
// process group it leads (0: none). stopRun ends that group with SIGKILL:
// a command that saw its input end early would take the part it got for
// the whole message and deliver it. Any thread.
void setFedCommand(pid_t processGroup);

// Ends the fed command's process group with SIGKILL, if one is set, and
// forgets it. Any thread.
void killFedCommand();

// Whether a MAILER or POSTER command is running (from its start until it
// was waited for): the watchdog counts that time as progress, because the
// command has its own limit. Any thread.
void setLocalCommandRunning(bool isRunning);
bool isLocalCommandRunning();
