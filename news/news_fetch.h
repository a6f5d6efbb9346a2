#pragma once
// News reception: the entry points of the news engine that the driver
// calls, one per run mode that handles news. Main thread only.
//
// Until the engine is built, driver/placeholders.cc defines them: each logs
// "<program>: <name> is not available in this build" and fails.

// Receive mode: fetches the unread news with the reading strategy (-S).
// Returns true on success, false on failure (which it has logged itself).
[[nodiscard]] bool getNews(int strategy);

// Receive mode with -u: writes the news summary. True on success.
[[nodiscard]] bool sumNews();

// Catch-up mode: marks all but the last keep articles of every subscribed
// group as read (keep >= 0). True on success.
[[nodiscard]] bool catchupNews(int keep);

// Query mode: how many articles wait. Negative on error, 0 when nothing is
// new, positive when articles are waiting.
[[nodiscard]] int getNewsStatus();
