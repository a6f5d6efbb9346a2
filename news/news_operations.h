#pragma once
// The news operations besides the fetch, on a worker pool: the new-groups
// job of -a, catch-up (-c), the summary (-u) and the status query (-Q).
// Each operation runs on the caller's thread (the main thread) and its
// jobs on threads of their own, one per idle worker.

#include "news/worker_pool.h"

// The time stamp file of the new-groups listing, in the home directory.
inline constexpr const char* kNewsTimeFileName = "newstime";
// The area encoding of a group's summary (an index-only area).
inline constexpr const char* kSummaryEncoding = "ic";
// A line of the new-groups listing is read with at most this many characters.
inline constexpr std::size_t kOverviewLineChars = 5120;

// The new-groups job on reserved worker w: lists the groups created since
// the last run (all groups the first time) and adds those the newsrc lacks
// as unsubscribed, listing them in a section of the status log.
void newGroupsJob(WorkerPool& pool, int w);

// Marks all but the last keep articles of every subscribed group read.
// False when no worker could connect.
[[nodiscard]] bool catchUpGroups(WorkerPool& pool, int keep);

// Writes one summary line per unread article of every subscribed group
// into the group's "ic" area and marks them read. False when no worker
// could connect.
[[nodiscard]] bool summarizeNews(WorkerPool& pool);

// Logs the unread articles of each subscribed group and their total over
// one connection; changes nothing on disk. Returns the total, or -1 when
// no connection succeeded.
int queryNewsStatus(WorkerPool& pool);

// The summary line of one overview line ("number\tsubject\tfrom\tdate\t
// message-id\treferences\tbytes\tlines..."): "\t%s\t%s\t%s\t%s\t%s\t%s\t%s
// \t%ld\n" with fields 2 to 8 and the number; an empty byte count, or one
// that begins with a blank, is "0"; missing fields are empty. *number gets
// the article number, *isComplete whether the line has a line count.
std::string summaryLine(std::string_view overview, long* number,
                        bool* isComplete);
