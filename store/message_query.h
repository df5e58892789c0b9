// Message queries: the row reader that turns rows of table messages into
// MessageParams and hands them to a listener, and the small lookups by
// message id.
//
// Rows are read in one column order (MESSAGE_ROW_COLUMNS): mid (decimal
// text, read as an unsigned 64-bit id), gid, channel, type, ts, status,
// expiry, flag, refid, sender, message, thumbnail, filepath, rts, uflags,
// tid, ud, sens, ages, ager, agerd.
#pragma once

#include <cstdint>

#include "engine/records.h"
#include "runtime/pool.h"  // Blob

class IKestro;
class INotify;
struct MessageStore;
struct ReadSessionInfo;
struct SqlArg;
struct sqlite3_stmt;

#define MESSAGE_ROW_COLUMNS                                                                                       \
  "mid, gid, channel, type, ts, status, expiry, flag, refid, sender, message, thumbnail, filepath, rts, uflags, " \
  "tid, ud, sens, ages, ager, agerd"

// Message flags the reader sets on the last row of a read.
enum : uint64_t {
  MSG_FLAG_LAST_ROW = 0x800000ull,       // the last row of this read
  MSG_FLAG_NO_MORE_ROWS = 0x4000000ull,  // with MSG_FLAG_LAST_ROW: fewer rows than asked
};

// Where a row handed to a listener comes from (MessageParams::origin).
enum : int32_t {
  READ_MODE_SESSION = 1,  // a read session's page
  READ_MODE_SUMMARY = 2,  // the conversation summary
  READ_MODE_RESEND = 3,   // waiting rows read back for a resend pass
};

// Runs sql (a select of the row columns) and hands every row to the
// listener's on_message (params, sender, data, length) one row late, so the
// last row can carry MSG_FLAG_LAST_ROW (and MSG_FLAG_NO_MORE_ROWS when fewer
// than count rows came; count <= 0 reads without a limit and never sets
// it). The pointers handed on are valid only during the call. A negative
// answer of the listener ends the read: no further row is delivered; so does
// the store's retirement (store_replace, store/dbapp.h) by a listener that
// opens another database.
// Received one-to-one rows with an empty sender are deleted first.
//
// mode sets each row's origin. With a session: groupid, read_session_id and
// listener are taken from it, then the row's gid; modes 1 and 2 move the
// session's cursor_ms to each row's time. Mode 1: received rows get in
// age_sent the seconds left until their retention ends (plus one), and
// waiting rows whose expiry passed before the read are reported with
// MSG_STATUS_UNDELIVERABLE and marked so after the read (expireMessages);
// the received unread rows of a session without search text are marked read
// after the read (markRead over the times they span). Mode 2: a row without
// text gets " " and loses MSG_FLAG_RICH. A stored time beyond the message
// time bound (message_when_bogus, engine/msgparams.h) is logged and read as
// now. Rows with an empty body are handed on like the others.
//
// The number of rows read, or -1: no database, no listener, a mode 1 or 2
// read without a session (logged), or a statement that cannot be prepared.
int read_using_sql(MessageStore* store, ReadSessionInfo* session, int mode, const char* sql, int count,
                   INotify* listener);
// read_using_sql with the arg_count values bound in order to the
// statement's ? parameters (store/bound_sql.h); the statement is kept
// prepared by its text.
int read_using_args(MessageStore* store, ReadSessionInfo* session, int mode, const char* sql, const SqlArg* args,
                    int32_t arg_count, int count, INotify* listener);
// The checks read_using_sql makes before it reads: 1 when a read may run,
// else 0 (a mode 1 or 2 read without a session is logged).
int read_may_run(MessageStore* store, const ReadSessionInfo* session, int mode, INotify* listener);
// read_using_sql's read of a statement the caller prepared and bound (and
// keeps: it is reset, not finalized), after read_may_run and
// deleteEmptySender.
int read_using_statement(MessageStore* store, ReadSessionInfo* session, int mode, sqlite3_stmt* st, int count,
                         INotify* listener);

// Reads the row of id into params (id, groupid, channel, type, when,
// status, expiry, flags, refid; the thumbnail and a non-blank file path as
// heap copies), the sender into *sender (a heap copy, NUL-terminated, when
// not blank) and the body into *data (always a heap copy with a NUL when
// data is given). 0, or -1 (outputs cleared) when there is no such row or
// no database. The caller frees the copies (read_message_release).
int readMessage(MessageStore* store, uint64_t id, MessageParams* params, Blob* sender, Blob* data);
// Frees what readMessage copied and clears the fields. Any argument may be NULL.
void read_message_release(MessageParams* params, Blob* sender, Blob* data);
// Reads id, channel, type, expiry, groupid, flags, status and when of the
// row of id, and its sender into buf (cut to size, always terminated) when
// buf and size are given. 0 when found, else -1.
int readMessageHeader(MessageStore* store, uint64_t id, MessageParams* params, char* buf, int size);

// The stored time (ms) of id, 0 when absent or without a database.
uint64_t getMessageTime(MessageStore* store, uint64_t id);
// The id of the newest message (by time) of the sender address, or of all
// messages when the address is NULL or blank; 0 when none or without a
// database. *time_ms (when given) gets its time, 0 when none.
uint64_t getLastMessage(MessageStore* store, const char* address, uint64_t* time_ms);
// The number of rows with id (0 without a database, -1 on a failed prepare).
int messageExists(MessageStore* store, uint64_t id);
// A new 32-bit id (pm_random) that no stored row has; 0 when none was found
// in MSG_REID_ATTEMPTS draws.
uint32_t newUniqueMid(MessageStore* store);
// The member count recorded for the group (contacts gmc, only once gmts is
// set), 0 when none, -1 without a database.
int getGroupMemberCount(MessageStore* store, uint32_t gid);
// Gives row to the file fields (thumbnail and file path) of row from (NULL
// when from has no row). Changed rows, or -1.
int copyMessageFile(MessageStore* store, uint64_t from, uint64_t to);

// The low 32 bits of id when its high 32 bits are the own uid (get_uid) or
// the linked uid (get_linked_uid), else 0. A 32-bit id (high half 0)
// therefore gives itself only while no linked account is set.
uint32_t own_mid(IKestro* engine, uint64_t id);
