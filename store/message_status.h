// Flags and statuses of stored messages: the forward-only status moves of
// sent rows with their retention times, forced statuses, failed rows made
// waiting again, and the counts of group messages.
//
// A sent row's rts follows its status: sent (1) sets it to the report time
// + ages s whenever ages is positive; delivered (2) lowers it to the report
// time + ager s, read (3) to the report time + agerd s, when those ages are
// positive. Ids are written as decimal numbers; addresses are bound.
#pragma once

#include <cstdint>

struct MessageStore;
struct SqlArg;

// A status that sets a retention time runs as a pair of statements over
// disjoint rows: one sets the status of the rows whose rts it leaves (no
// retention age for the status, or an earlier rts), one sets the status
// and rts of the others. A statement that assigns rts rewrites the row's
// entry of index iretain even where the value stays: one page more in the
// commit of every status change of a row without a retention age.
// STATUS_PAIR(head, rows, column, base, time) is the pair's two texts, the
// one without rts first: "update messages <head>" (its assignment of the
// status, after an index it names) over the rows the condition rows
// selects; column is the age column (seconds), base the parameter the
// stored rts is compared against and time the one the new rts counts from.
// rts and the age are read with + so that no index of theirs is taken for
// the search.
#define STATUS_RETENTION_APPLIES(column, base) "(+" column " > 0 and (+rts=0 or +rts > (" base "+" column "*1000)))"
#define STATUS_PAIR(head, rows, column, base, time)                                                          \
  "update messages " head " where (" rows ") and not ifnull(" STATUS_RETENTION_APPLIES(column, base) ", 0)", \
      "update messages " head ", rts=" time "+" column "*1000 where (" rows                                  \
      ") and " STATUS_RETENTION_APPLIES(column, base)

// Runs the pair of a change of any number of rows, each statement bound to
// the count args, as one change: the connection's other users wait, and it
// is one commit of its own or one step of the transaction the caller is
// in. The rows changed; -1 with nothing of the pair written.
int run_status_pair(MessageStore* store, const char* plain, const char* timed, const SqlArg* args, int count);
// Runs the pair of a change of one row (selected by its id): the statement
// without rts, and the one with it only where that changed nothing, so one
// statement writes the change. The rows changed (0 or 1), or -1 with
// nothing written.
int run_status_pair_of_row(MessageStore* store, const char* plain, const char* timed, const SqlArg* args, int count);

enum : int32_t {
  MSG_STATUS_FAILED_BIT = 0x80,  // statuses with this bit are failures
  MSG_STATUS_NOT_MEMBER = 145,   // permanent failure (for a group: not a member)
};

// Sets the bits of set and clears those of clear in the row of id (the
// whole 64-bit id). Changed rows, or -1 (also for id 0).
int setMessageFlags(MessageStore* store, uint64_t id, uint64_t set, uint64_t clear);
// A failed row of id other than 131 and 145 becomes waiting again.
// Changed rows, or -1.
int resetFailedStatus(MessageStore* store, uint64_t id);
// Sets the status of id, only in the conversation of peer when one is
// given (not blank). Changed rows, or -1.
int set_message_status_forced(MessageStore* store, uint64_t id, int status, const char* peer);
// Every row with status old_status gets new_status. Changed rows, or -1.
int replaceStatus(MessageStore* store, int old_status, int new_status);
// Up to limit sent or delivered one-to-one rows of peer, from the time of
// id on (or from the conversation's newest row when id is not stored
// there), become waiting again and lose their status history. Changed
// rows; 0 when the conversation is empty; -1.
int set_status_pending_all_forced(MessageStore* store, const char* peer, uint64_t id, int limit);
// The ids of the rows set_status_pending_all_forced would take, in their
// time order, into ids (room for limit). Their count; -1.
int resend_rows(MessageStore* store, const char* peer, uint64_t id, int limit, uint64_t* ids);
// The rows of ids (count of them) become waiting again and lose their
// status history. Changed rows, or -1.
int set_rows_pending(MessageStore* store, const uint64_t* ids, int count);
// The newest own (32-bit id), sent or delivered, channel-0 message of the
// group stored no later than time_ms; 0 when none.
uint64_t lastSentGroupMessage(MessageStore* store, uint32_t gid, uint64_t time_ms);
// Records count as the member count of the group's message id (when
// stored; its time then replaces time_ms) and of the group, with the time
// time_ms - 1000. Changed rows of the group, or -1.
int set_group_sent_count(MessageStore* store, uint32_t gid, uint64_t id, uint32_t count, uint64_t time_ms);
// A delivery report for id (report_ms 0: now). Read (3) marks every
// earlier sent row of the conversation (the group, else peer's one-to-one
// rows) read; a failure (MSG_STATUS_FAILED_BIT) does not touch a delivered or
// read row; sent and delivered only move a status forward or out of a
// failure; a failure the row shows already is no change. rts as above.
// Changed rows, or -1.
int updateMessageStatus(MessageStore* store, uint64_t id, int status, const char* peer, uint32_t gid,
                        uint64_t report_ms);
