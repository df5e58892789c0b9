// Status history, read marking and deletion of stored messages.
//
// The status history (table mstatus: id, uid, dts delivered ms, rts read
// ms) records when each member of a group received and read the messages
// the user sent to it; ids are the low 32 bits of the message ids (the
// user's own ids are 32-bit). The first time recorded for a member stays.
// Clearing a conversation leaves a marker row (MSG_STATUS_CLEARED) that the
// summary shows and session reads leave out.
#pragma once

#include <cstdint>

class INotify;
struct MessageStore;

enum : int32_t {
  CHANNEL_RECEIPT = 129,  // read receipts
  CHANNEL_CONTROL = 130,  // control messages
};

enum : int32_t {
  MSG_STATUS_CLEARED = 39,  // marker row of a cleared conversation
};

// Where clearMessages places the marker (its mode; larger modes are a time).
enum : uint64_t {
  CLEAR_KEEP_PLACE = 0,  // at the conversation's newest message (0 when empty)
  CLEAR_TO_TOP = 1,      // 1 ms after the newest message of all conversations
  CLEAR_TO_BOTTOM = 2,   // 1 ms before the oldest message of all conversations
};

enum : int32_t {
  STATUS_OLDER_DAYS = 7,    // add_older_status_history looks this far back
  STATUS_OLDER_ROWS = 100,  // and at most at this many messages
};

enum : int32_t {
  STATUS_HISTORY_REPEAT = 2,      // add_status_history: the member's time was recorded before
  STATUS_HISTORY_UNWRITTEN = -2,  // add_status_history: the write failed
};

// Records a member's delivery (2) or read (3) time of message id; other
// statuses store nothing and give 0. For a group message: 1 while some
// members have not reached the status, STATUS_HISTORY_REPEAT when this
// member had reached it already (nothing new), 0 once all have (by the
// member count recorded for the message or the group); -1 when no member
// count is known; STATUS_HISTORY_UNWRITTEN when the member's time could
// not be written (the report is not recorded). 0 for a one-to-one message
// (its row's status is the record).
int add_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status, uint64_t time_ms);
// A member's status 2 or 3 for message id holds for its older messages of
// the group too: records it for up to STATUS_OLDER_ROWS earlier messages
// of the last STATUS_OLDER_DAYS days with a lower status and no record for
// the member, newest first. The id of the first message that every member
// has now reached the status with, else 0 (also without a database).
uint32_t add_older_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status,
                                  uint64_t time_ms);
// Hands each member's times of message id to the listener's
// on_status_history (id, member address, delivered ms, read ms), then one
// call with (id, NULL, 0, 0) to mark the end. Rows reported; -1 without a
// database or when the statement cannot be prepared.
int read_status_history(MessageStore* store, uint32_t id, INotify* listener);
// The time the member at address (bound) read (read != 0) or received
// message id, 0 when not recorded. A read time not recorded for id is taken
// from the member's read of a later message of the same conversation on
// channel 0 (a read receipt covers the messages before it).
uint64_t getStatusTime(MessageStore* store, uint32_t id, const char* address, int read);
// Deletes the status history of id. Changed rows, or -1.
int deleteStatusHistory(MessageStore* store, uint32_t id);
// Deletes the status history of messages that are no longer stored, once
// per store; later calls return 1 at once.
int deleteOrphanStatus(MessageStore* store);
// Deletes the row of id, or with blank keeps it as a marker (flag bit
// MSG_FLAG_BLANKED set, MSG_FLAG_RICH cleared, thumbnail " ", no file path,
// text " - "). When a row changed, its status history goes too. Changed
// rows, or -1.
int deleteMessage(MessageStore* store, uint64_t id, int blank);
// Deletes receipt and control messages that were sent (status 1 or higher).
// Changed rows, or -1.
int deleteSystemMessages(MessageStore* store);
// Deletes the messages of a conversation (sender address, bound, with gid;
// else the group gid) that match each condition given: channel, type and
// status when 0 or more, a time up to up_to_ms when non-zero. Without any
// condition nothing is deleted (0). A group conversation deleted without a
// time also loses the group's row when the account left it and no message
// remains. Changed rows, or -1.
int deleteMessages(MessageStore* store, int channel, int type, const char* address, uint32_t gid, int status,
                   uint64_t up_to_ms);
// Clears the conversation with address (bound), else the group gid, and
// saves a marker row (MSG_STATUS_CLEARED, body " ", sender address) whose
// time mode sets: CLEAR_KEEP_PLACE the conversation's newest message time,
// CLEAR_TO_TOP one ms after the newest and CLEAR_TO_BOTTOM one ms before
// the oldest message of all conversations; a larger mode is a time in ms,
// kept between that oldest time and now. Call logs (statuses 22, 23) and
// end-to-end notices (35) are not counted as messages. 0; -1 for a blank
// address with gid 0 or without a database.
int clearMessages(MessageStore* store, const char* address, uint32_t gid, uint64_t mode);
