// Message rows of table messages: inserting a message, duplicates, the
// updates of an edited or file-carrying message, retention, expiry and the
// waiting (unsent) rows read back for a resend pass. Status and flag updates
// are in store/message_status.h.
//
// Retention time rts (ms, 0 = no limit): rows with rts > 0 that are not
// waiting are deleted once rts has passed. Waiting rows are outgoing rows
// with status MSG_STATUS_PENDING, the held flag (MSG_FLAG_HELD) and the
// only-stored flag (MSG_FLAG_LOCAL_ONLY, kept by rows the caller asked to
// be only stored) clear, whose expiry
// has not passed: ts + expiry * 1000 > now. Times are read from the engine
// clock.
//
// rts at insert: the earliest of when + ages s (when ages is set) and, for
// a received row (status 18 or 19), now + ager s (when set) and, for a row
// stored as read (19), now + agerd s (when set).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/records.h"  // MSG_STATUS_*, MSG_FLAG_HELD

class INotify;
struct BlobValue;
struct MessageStore;
struct ReadSessionInfo;

enum : int32_t {
  MSG_EXPIRY_MARGIN_MS = 2000,       // rows this close to their expiry count as expired
  MSG_DUPLICATE_WINDOW_MS = 179999,  // a stored row this close in time to an incoming one is its duplicate
  MSG_REID_ATTEMPTS = 100,           // draws of a new low half for a stored row that shares an id
};

// Message flag bits of the store.
enum : uint64_t {
  MSG_FLAG_FILE_DONE = 0x400000000000000ull,  // bit 58: the file was transferred
  // Bit 61: the untold mark of earlier versions (a row whose telling had not
  // ended). Never written now: a store's start tells such a row once and
  // clears the bit (store/told.h); no reader hands it out.
  MSG_FLAG_UNTOLD = 0x2000000000000000ull,
};

// saveMessage's answer for a row whose id was stored already: the message
// repeats a stored one (not a failure, and nothing new to show).
enum : int32_t { SAVE_REPEAT = 1 };

enum : uint32_t {
  CONTACT_FLAG_LEFT = 128,    // bit 7: the user left the group
  CONTACT_FLAGS_GONE = 8320,  // bits 7 and 13: left or removed
};

// Inserts the message row (peer: the sender or recipient address, "" for a
// group message without one; body and len: the stored body). An accepted
// update (MSG_FLAG_STATUS_UPDATE) runs the second form of updateMessage
// instead. The message is marked saved; an id of 0 is not stored. 0 when
// stored, without a database and for id 0; SAVE_REPEAT when the id was
// already stored (logged with a hint to use unique ids, unless the row is
// received or answers a history request); -1 when a body, address or message is missing (logged) or the
// row could not be written (logged).
int saveMessage(MessageStore* store, MessageParams* params, const char* peer, const void* body, int32_t len);
// A received message whose id saveMessage found stored (SAVE_REPEAT).
// SAVE_REPEAT when it is that message again: the stored row of the id has
// the same sender and the same body or a time at most
// MSG_DUPLICATE_WINDOW_MS away, or the message was stored under a new id
// before (a row of the sender with its time and body). A distinct message
// (another sender, or a new body further away in time) is stored under a
// new id with the id's high half (params->id changes; MSG_REID_ATTEMPTS
// draws): saveMessage's answer, and the moved row keeps the id it came with
// in column mts. Every value is bound.
int store_distinct(MessageStore* store, MessageParams* params, const char* peer, const void* body, int32_t len);
// Whether sender peer's received message p was stored under another id
// before (store_distinct): a moved row keeps p's id (mts) with p's body or
// a time at most MSG_DUPLICATE_WINDOW_MS from p's, as a repeat under its
// own id is found; the row at p's id may be gone meanwhile (deleted). 1,
// 0, or -1 when the store could not be read. Every value is bound.
int stored_moved(MessageStore* store, const MessageParams* p, const char* peer, const void* body, int32_t len);
// The stored id of sender's message id: the row of id when it is sender's,
// or the row sender's message of that id was moved to (store_distinct), the
// latest of them (a sender that reuses an id means its new message); *when
// (may be NULL) takes its time. 0 when sender has no such row.
uint64_t sender_message_id(MessageStore* store, uint64_t id, const char* sender, uint64_t* when);
// Whether an incoming message repeats a stored one: only received
// (status 18, 19) rows of any channel with a 64-bit id that answer no history
// request and update nothing are checked. 1 when the stored row has the
// same body (with reid its time becomes the incoming one), or is at most
// MSG_DUPLICATE_WINDOW_MS away in time, or, without reid, in any case. With
// reid a row further away is another message that got the same id: the
// result is 0 and the stored row stays where it is (saving the incoming one
// finds the id taken, and store_distinct gives it a new id).
int is_duplicate_mid(MessageStore* store, const MessageParams* params, const void* body, int32_t len, int reid);
// Moves a row to new_id: 1 (nothing changed) when new_id is already
// stored, else the changed rows, or -1.
int changeMessageId(MessageStore* store, uint64_t old_id, uint64_t new_id);

// Sets flag bits (flags), the status (0 or more), the thumbnail (thumbnail
// and a positive length), the file path, the URL (not blank) and the file
// tag (not blank) of the row of id; texts and bytes are bound. 0; -1
// without database, for id 0, when nothing is given, or when the statement
// cannot be prepared. A failed step is logged.
int updateMessage(MessageStore* store, uint64_t id, uint64_t flags, int status, const void* thumbnail,
                  int32_t thumbnail_len, const char* filepath, const char* file_tag, const char* url);
// The update of an edited message: its flags and body (bound) replace the
// stored ones; a received message (an id above 0xffffffff, or status 18 or
// 19) must also match the sender (bound). 0, or -1 when the statement cannot be prepared or its step
// failed (logged): a received edit whose row was not written fails its batch.
int updateMessage(MessageStore* store, const MessageParams* params, const char* peer, const void* body, int32_t len);
// updateMessage without a URL.
int updateMessageFile(MessageStore* store, uint64_t id, uint64_t flags, int status, const void* thumbnail,
                      int32_t thumbnail_len, const char* filepath, const char* file_tag);
// updateMessage with only a URL; -1 without one.
int updateMessageUrl(MessageStore* store, uint64_t id, const char* url);
// The body of a message whose file path is path, or the file path of the
// row whose file tag is tag, into out (getBlobValue). 0, or -1.
int getMessageForFile(MessageStore* store, const char* path, BlobValue* out);
int getFilePathByTag(MessageStore* store, const char* tag, BlobValue* out);
// The newest message id stored with the URL (bound), 0 when none, -1.
int64_t getMessageIdByUrl(MessageStore* store, const char* url);

// Unsent rows whose expiry has passed get MSG_STATUS_UNDELIVERABLE (132). Changed rows,
// or -1.
int expireMessages(MessageStore* store);
// Deletes the rows whose retention time has passed (waiting rows stay).
// Changed rows, or -1.
int deleteExpired(MessageStore* store);
// Deletes received one-to-one rows with an empty sender. Changed rows, or -1.
int deleteEmptySender(MessageStore* store);
// Deletes the contact rows of groups (gid 0: every group) that the user
// left or was removed from and that have no messages. Changed rows, or -1.
int deleteOrphanGroups(MessageStore* store, uint32_t gid);
// The number of waiting rows, or -1.
int countPending(MessageStore* store);
// Hands the waiting rows, oldest first, to the listener's on_message with
// origin READ_MODE_RESEND (read_using_sql); a negative answer ends the
// read. The rows read, or -1 (also without a listener).
int readPending(MessageStore* store, ReadSessionInfo* session, INotify* listener);
