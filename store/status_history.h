// Status history, read marking and deletion of stored messages.
//
// The status history (table mstatus: id, uid, dts delivered ms, rts read
// ms) records when each member of a group received and read the messages
// the user sent to it; ids are the low 32 bits of the message ids (the
// user's own ids are 32-bit). The first time recorded for a member stays.
#pragma once

#include <cstdint>

struct MessageStore;

enum : int32_t {
  CHANNEL_RECEIPT = 129,  // read receipts
  CHANNEL_CONTROL = 130,  // control messages
};

enum : int32_t {
  STATUS_OLDER_DAYS = 7,    // add_older_status_history looks this far back
  STATUS_OLDER_ROWS = 100,  // and at most at this many messages
};

// Records a member's delivery (2) or read (3) time of message id; other
// statuses store nothing and give 0. For a group message: 1 while some
// members have not reached the status, 0 once all have (by the member
// count recorded for the message or the group); -1 when nothing was
// recorded or no member count is known. 0 for a one-to-one message.
int add_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status, uint64_t time_ms);
// A member's status 2 or 3 for message id holds for its older messages of
// the group too: records it for up to STATUS_OLDER_ROWS earlier messages
// of the last STATUS_OLDER_DAYS days with a lower status and no record for
// the member, newest first. The id of the first message that every member
// has now reached the status with, else 0 (also without a database).
uint32_t add_older_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status,
                                  uint64_t time_ms);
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
