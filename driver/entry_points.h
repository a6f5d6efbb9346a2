#pragma once
// The operations the driver calls, one or two per run mode, and the few
// run-wide controls the engines share with the driver.
//
// The mode entry points are defined by the engines (mail/, news/, reply/);
// driver/placeholders.cc holds a placeholder for each one not yet built,
// which logs "<program>: <name> is not available in this build" and fails.
// A component that supplies an entry point deletes its placeholder.
//
// The run-wide controls (stopRun, isRunAborted, the newsrc writer hook) live
// in the run_options library, so an engine links it without pulling in the
// driver.

#include "driver/run_options.h"

// --- Mode entry points (called by the main thread only) ---

// Receive mode: downloads all mail of pop3 into the packet. Returns true on
// success, false on failure (which the operation has logged itself).
[[nodiscard]] bool doPOP3(const ServerUrl& pop3);

// Query mode: how much mail waits on pop3. Returns a negative number on
// error, 0 when there is no mail, a positive number when mail is waiting.
[[nodiscard]] int getMailStatus(const ServerUrl& pop3);

// Receive mode: fetches the unread news with the reading strategy (-S).
// Returns true on success, false on failure.
[[nodiscard]] bool getNews(int strategy);

// Receive mode with -u: writes the news summary. True on success.
[[nodiscard]] bool sumNews();

// Catch-up mode: marks all but the last keep articles of every subscribed
// group as read (keep >= 0). True on success.
[[nodiscard]] bool catchupNews(int keep);

// Query mode: how many articles wait. Negative on error, 0 when nothing is
// new, positive when articles are waiting.
[[nodiscard]] int getNewsStatus();

// Send mode: sends the REPLIES packet with the transmission strategy (-S).
// True on success, false if anything failed.
[[nodiscard]] bool sendReplies(int strategy);

// --- Run-wide controls ---

// Ends all transfers: sets the abort flag, then closes every connection
// (LineSocket::abortAll). Called at the end of a run and by the signal
// handling. Idempotent; any thread.
void stopRun();

// The abort flag: false until stopRun; never cleared. Any thread. News
// threads end when they see it.
bool isRunAborted();

// Writes the newsrc back; registered by the news engine once its newsrc
// exists. Called on the signal thread when a signal ends the run (unless
// -r), while other threads may still be running.
using NewsrcWriter = void (*)();

// Registers writer (nullptr removes it). Any thread.
void setNewsrcWriter(NewsrcWriter writer);

// Runs the registered writer, if any. Returns true if one was run.
bool runNewsrcWriter();

// Claims the end of the process for the calling thread. The normal end of a
// run, the usage text and the signal handling each claim it before they
// close the packet and exit, so only one of them does. Returns true for the
// first caller only. Any thread.
[[nodiscard]] bool claimProcessEnd();

// For a thread that lost claimProcessEnd: waits until the winner ends the
// process. Never returns.
[[noreturn]] void waitForProcessEnd();
