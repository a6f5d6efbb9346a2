#pragma once
// Reply transmission: the entry point of send mode that the driver calls.
// Main thread only.
//
// Until the engine is built, driver/placeholders.cc defines it: it logs
// "<program>: sendReplies is not available in this build" and fails.

// Send mode: sends the REPLIES packet with the transmission strategy (-S).
// True on success, false if anything failed (logged).
[[nodiscard]] bool sendReplies(int strategy);
