// Message reader: the statements of a read session's page and of the
// conversation summary, the counts of stored messages, and the lookups by
// conversation (newest received message, oldest or newest stored time).
// Rows go through the row reader of store/message_query.h.
//
// Addresses and search texts are bound as parameters, never written into a
// statement; a search text keeps its meaning as a LIKE pattern inside
// "%...%" (its own % and _ match as in LIKE). Numbers that vary from call
// to call (ids, times, counts, limits) are bound too, so a statement's text
// repeats and stays prepared. Every operation returns its failure value
// without a database.
#pragma once

#include <cstdint>

class INotify;
struct MessageStore;
struct ReadSessionInfo;

enum : int32_t {
  READ_CHANNEL_MAX = 63,         // rows on channels above this are never read
  READ_SUMMARY_AHEAD_MS = 2000,  // a descending summary starts this far beyond now
};

// Status filters of the counts (countMessages, countMessagesFor).
enum : int32_t {
  COUNT_ANY = -1,       // no condition
  COUNT_SENT = -2,      // neither 18 nor 19: the user's own messages
  COUNT_RECEIVED = -3,  // 18 or 19
  COUNT_FAILED = -4,    // above 128 with the failure bit
  // 0 or more: exactly that status
};

// Reads the session's next page of at most count rows (count <= 0: every
// row) to listener with origin READ_MODE_SESSION, or READ_MODE_SUMMARY for
// a RS_SUMMARY session, moving the session's cursor. Expired rows are
// deleted first. Newest first unless RS_ASCENDING; an ascending session
// never reads rows stored at or after its first read (upper_ms). The
// conversation: the session's gid (also 0: one-to-one rows only) unless it
// searches without a gid (every conversation); its address when not blank.
// Rows read, or -1: no listener, no database, no session, RS_LISTED_STATUSES
// with no status selected, or a statement that cannot be run.
int readMessages(MessageStore* store, ReadSessionInfo* session, int count, INotify* listener);
// The summary: one row per conversation (per conversation and thread with
// RS_THREADS), its newest row before cursor_ms (after it when ascending),
// newest conversation first (oldest first when ascending). One-to-one
// conversations do not count rows of statuses 22, 23 and 35 as their
// newest. Each row's channel carries the conversation's number of status-18
// rows (a group's counted by its gid alone), rts, uflags, ud, sens and the
// ages read as 0. Rows read, or -1.
int readSummary(MessageStore* store, ReadSessionInfo* session, uint64_t cursor_ms, int ascending, int count,
                INotify* listener);

// The rows (channels below READ_CHANNEL_MAX) of the conversation the session
// describes (its gid; else its address, of one-to-one rows unless it has a
// search text; its thread and search text when given) that pass the status
// filter. The count, or -1.
int countMessages(MessageStore* store, const ReadSessionInfo* filter, int status_filter);
// countMessages for the group gid, else the address, and the thread.
int countMessagesFor(MessageStore* store, uint64_t thread_id, const char* address, uint32_t gid, int status_filter);

// The id of the newest message (received ones only, statuses 18 and 19, when
// received_only) of the group gid, else of the one-to-one conversation with
// address; 0 when none, without a database, or with neither a gid nor an
// address.
uint64_t get_last_message_id(MessageStore* store, uint32_t gid, const char* address, int received_only);
// The time (ms) of the newest (newest != 0) or oldest message of the group
// gid, else of the one-to-one conversation with address, else of all
// messages; *id gets that message's id (0 when there is none, and with
// neither a gid nor an address). 0 (and *id 0) for an empty conversation;
// 0 with *id unchanged when the time cannot be read.
uint64_t getBoundaryMessage(MessageStore* store, uint32_t gid, const char* address, int newest, uint64_t* id);
