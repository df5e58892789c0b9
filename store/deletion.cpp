// DBApp's deletion operations: deleting and blanking a list of messages
// (told to the account's other devices with code 27, and with recall the
// own recent ones asked back from their peers with code 517), clearing a
// conversation, the limits of what peers may change, and the status
// history of the own messages. Deleting a conversation is in
// store/contact_flags.cpp, next to the remote operations that use it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/queue.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/contact_flags.h"
#include "store/dbapp.h"
#include "store/linked_sync.h"
#include "store/message_query.h"
#include "store/message_store.h"
#include "store/status_history.h"

namespace {

enum : int32_t {
  RECALL_PEER_MAX = 512,                           // peer address of a recall batch, with its NUL
  RECALL_IDS_MAX = (int32_t)(QUEUE_DATA_FIT / 4),  // ids of one code-517 request (4 bytes each)
  RECALL_STATUS_LIMIT = MSG_STATUS_READ + 1,       // unsent, sent, delivered and read are recalled
  RECALL_FAILED_ABOVE = 127,                       // statuses above this failed
};

constexpr uint64_t kOwnIdLimit = 1ull << 32;  // own message ids are below it

// Own messages of one conversation to be recalled together.
struct RecallBatch {
  uint32_t* ids;               // malloc'd, owned
  int32_t room;                // ids it has room for
  int32_t count;               // ids held
  char peer[RECALL_PEER_MAX];  // the conversation's peer address ("" for a group)
  uint32_t gid;                // the conversation's group, 0 for one-to-one
  int32_t keep_marker;         // the peers are to leave markers
};

// Sends the held ids (code 517) and empties the batch.
void recall_send(DBApp* app, RecallBatch* b) {
  if (b->count == 0) return;
  send_delete_request(app, b->ids, b->count, b->peer, b->gid, b->keep_marker);
  b->count = 0;
}

// Whether the own message header (stored now) may still be recalled.
bool recallable(DBApp* app, const MessageParams* header) {
  if (header->status >= RECALL_STATUS_LIMIT) return false;
  const uint64_t now = app->now_ms();
  const uint64_t age_s = now > header->when ? (now - header->when) / 1000 : 0;
  return age_s < app->edit_window.load();
}

// One own message of a recall: deleted (blanked when asked, unless it was
// never sent or failed), and held for its peers while recallable. A message
// of another conversation first sends what the batch holds.
void recall_own(DBApp* app, RecallBatch* b, uint64_t id) {
  MessageParams header;
  memset(&header, 0, sizeof header);
  char peer[RECALL_PEER_MAX];
  if (readMessageHeader(store_in_use(app), id, &header, peer, (int)sizeof peer) != 0) return;
  if (header.flags & MSG_FLAG_BLANKED) return;
  if (b->count && (strcmp(peer, b->peer) != 0 || header.groupid != b->gid)) recall_send(app, b);
  const bool unsent_or_failed = header.status == MSG_STATUS_PENDING || header.status > RECALL_FAILED_ABOVE;
  deleteMessage(store_in_use(app), id, b->keep_marker && !unsent_or_failed);
  snprintf(b->peer, sizeof b->peer, "%s", peer);
  b->gid = header.groupid;
  if (!recallable(app, &header)) return;
  if (b->count == b->room) recall_send(app, b);
  b->ids[b->count++] = (uint32_t)id;
}

// Deletes each id in order; the own ones are recalled from their peers.
void recall_list(DBApp* app, const uint64_t* ids, int32_t count, int32_t blank) {
  RecallBatch b;
  memset(&b, 0, sizeof b);
  b.keep_marker = blank ? 1 : 0;
  b.room = count < RECALL_IDS_MAX ? count : RECALL_IDS_MAX;
  b.ids = static_cast<uint32_t*>(malloc((size_t)b.room * sizeof *b.ids));
  if (!b.ids) {
    LOG_EF("delete_message_list", "no memory for %d ids: nothing recalled\n", count);
    b.room = 0;
  }
  for (int32_t i = 0; i < count; i++) {
    if (ids[i] == 0) continue;
    if (ids[i] >= kOwnIdLimit || !b.ids) deleteMessage(store_in_use(app), ids[i], blank);
    else recall_own(app, &b, ids[i]);
  }
  recall_send(app, &b);
  free(b.ids);
}

}  // namespace

int32_t DBApp::delete_message_list(const uint64_t* ids, int32_t count, int32_t blank, int32_t recall) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held) || !ids || count <= 0) return 0;
    send_delete_sync(this, ids, count, nullptr, 0, blank);
    if (recall) {
      recall_list(this, ids, count, blank);
      return 0;
    }
    for (int32_t i = 0; i < count; i++) deleteMessage(held, ids[i], blank);
    return 0;
  });
}

int32_t DBApp::set_edit_limits(int32_t window_s, int32_t mask) {
  if (window_s >= 0) edit_window.store((uint32_t)window_s);
  if (mask >= 0) remote_ops.store((uint32_t)mask);
  return (int32_t)edit_window.load();
}

int32_t DBApp::clear_conversation(const char* address, uint32_t gid, uint64_t mode) {
  return store_call(this,
                    [&](MessageStore* held) { return isOpen(held) ? clearMessages(held, address, gid, mode) : -1; });
}

int32_t DBApp::get_status_history(uint64_t mid) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held) || mid >= kOwnIdLimit) return -1;
    return app_notify ? read_status_history(held, (uint32_t)mid, app_notify) : 0;
  });
}

uint64_t DBApp::status_time(uint64_t mid, const char* address, int32_t read) {
  return store_call(this, [&](MessageStore* held) -> uint64_t {
    if (!isOpen(held) || mid >= kOwnIdLimit || str_is_blank(address)) return 0;
    return getStatusTime(held, (uint32_t)mid, address, read);
  });
}
