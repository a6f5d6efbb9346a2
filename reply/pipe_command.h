#pragma once
// The MAILER and POSTER commands: a reply handed to an outside program on
// its standard input instead of a server.

#include <string>

class FileStream;

// Copies at most this many bytes at a time from the reply file to the pipe.
inline constexpr std::size_t kPipeChunkBytes = 4096;

// A command has this many seconds for one message, from its start until it
// ended; one that takes longer is ended and the message stays queued.
inline constexpr int kReplyCommandSeconds = 600;

// Runs command (the user's own command line) through "/bin/sh -c" with a
// pipe to its standard input, writes the next length bytes of file into it
// unchanged, closes the pipe and waits for the command. The command starts
// with the default action for every signal and none blocked; a command that
// ends before it has read everything makes the write fail, never kills the
// caller (SIGPIPE). Returns true only when every byte was written and the
// command exited with status 0. Otherwise logs why and returns false:
// "cannot open reply pipe" when it cannot start, "ill reply file" when the
// file has fewer bytes, "reply command ... failed with status N" (N the
// exit code, or 128 + the signal that ended it; report wanted), "reply
// command ... did not read the whole message" (report wanted), "reply
// command ... did not finish within N seconds" (limitSeconds: the command
// and its process group are ended with SIGKILL; report wanted). While the
// command runs, the watchdog takes the time as progress
// (setLocalCommandRunning). file stands at start + length afterwards in
// every case.
[[nodiscard]] bool pipeToCommand(FileStream* file, long length,
                                 const std::string& command,
                                 int limitSeconds = kReplyCommandSeconds);
