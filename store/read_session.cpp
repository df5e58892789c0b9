// Read sessions of a DBApp, the read state of conversations (receipts
// waiting, unread counters) and the conversation-level read operations.
#include "store/read_session.h"

#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/login.h"
#include "engine/peers.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/read_marks.h"
#include "store/receive.h"

namespace {

constexpr uint64_t kHighHalf = 0xffffffffull;  // ids above this are 64-bit (received)
constexpr int kIdDraws = 8;                    // a new session id: draws before giving up

bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

const char* entry_address(const PeerEntry* entry) {
  return entry->gid || !entry->address.data ? nullptr : (const char*)entry->address.data;
}

// The open session with id; the caller holds the list's mutex.
ReadSessionInfo* find_locked(LockedList* list, uint32_t id) {
  for (ListItem* it = list->head; it && id; it = it->next) {
    ReadSessionInfo* s = static_cast<ReadSessionInfo*>(it->payload);
    if (s && s->id == id) return s;
  }
  return nullptr;
}

// A new id: not 0, not taken; 0 when the CSPRNG fails. The id is all that
// marks a history row as the answer to the session's request (it went to
// the service alone), so it is a security value: no draw of the seeded
// generator, whose draws give the message ids peers see. The caller holds
// the list's mutex.
uint32_t draw_id_locked(LockedList* list) {
  for (int draw = 0; draw < kIdDraws; draw++) {
    const uint32_t id = random_secure32();
    if (id && !find_locked(list, id)) return id;
  }
  return 0;
}

// Pauses every other receipts session of the same listener on the same
// conversation as the new one; the caller holds the list's mutex.
void pause_duplicate_sessions(DBApp* app, LockedList* list, const ReadSessionInfo* fresh) {
  for (ListItem* it = list->head; it; it = it->next) {
    ReadSessionInfo* s = static_cast<ReadSessionInfo*>(it->payload);
    if (!s || s == fresh || !s->receipts || !s->listener || s->listener != fresh->listener) continue;
    bool same = fresh->gid ? s->gid == fresh->gid
                           : s->address && fresh->address && strcmp(s->address, fresh->address) == 0;
    if (same) read_session_counters(app, s, RS_COUNT_PAUSE);
  }
}

// The peers of the sessions with receipts that are not paused, as a
// malloc'd array (*count entries; NULL when none).
PeerEntry** active_receipt_peers(DBApp* app, int* count) {
  LockedList* list = app->read_sessions;
  PeerEntry** peers = nullptr;
  int n = 0, room = 0;
  mutex_lock(&list->mutex);
  for (ListItem* it = list->head; it; it = it->next) {
    ReadSessionInfo* s = static_cast<ReadSessionInfo*>(it->payload);
    if (!s) {
      LOG_BUG("iterate_rs_callback", "zero iterator rs\n");
      continue;
    }
    mutex_lock(&app->rs_lock);
    bool active = s->peer && s->receipts && !s->paused;
    mutex_unlock(&app->rs_lock);
    if (!active) continue;
    if (n == room) {
      room = room ? room * 2 : 8;
      PeerEntry** grown = static_cast<PeerEntry**>(realloc(peers, sizeof *peers * (size_t)room));
      if (!grown) break;
      peers = grown;
    }
    peers[n++] = s->peer;
  }
  mutex_unlock(&list->mutex);
  *count = n;
  return peers;
}

// Completes the reading of every active receipts session: its conversation
// is marked read and the waiting receipt sent. Called under a hold of the
// account: the records, freed only by the account's end, which waits for
// that hold, are used after the list's mutex is left.
void iterate_read_sessions(DBApp* app) {
  int count = 0;
  PeerEntry** peers = active_receipt_peers(app, &count);
  for (int i = 0; i < count; i++) {
    mark_session_read(app, peers[i]);
    send_session_read_receipt(app, peers[i]);
  }
  free(peers);
}

// The session of id, held, while the store is open; else NULL.
ReadSessionInfo* find_with_store(DBApp* app, uint32_t id) {
  ReadSessionInfo* s = read_session_find(app, id);
  if (s && !store_open(app)) {
    read_session_release(app, s);
    return nullptr;
  }
  return s;
}

// The conversation's entry, found under account: the group for a gid,
// else the peer of a non-blank address, else none.
PeerEntry* conversation_entry(DBApp* app, const AccountHold* account, const char* address, uint32_t gid) {
  if (gid) return get_group(app, account, gid, 1);
  return str_is_blank(address) ? nullptr : get_peer(app, account, address, 1);
}

// read_session_open on an open session: close it, or resume or pause its
// receipts. 0 after a close, else the id.
uint32_t change_open_session(DBApp* app, ReadSessionInfo* s, uint32_t flags, PeerEntry* entry) {
  if (flags & RS_CLOSE) {
    read_session_counters(app, s, RS_COUNT_CLOSE);
    read_session_close(app, s);
    return 0;
  }
  const uint32_t id = s->id;
  if (s->receipts) {
    if (flags & RS_RECEIPTS) {
      if (entry) {
        mark_session_read(app, entry);
        send_session_read_receipt(app, entry);
      }
      read_session_counters(app, s, RS_COUNT_RESUME);
    } else {
      read_session_counters(app, s, RS_COUNT_PAUSE);
    }
  }
  read_session_release(app, s);
  return id;
}

// A new session in the list: its id drawn, the other receipts sessions of
// its listener on its conversation paused, its opening counted. -1 (not
// linked) when no id could be drawn.
int link_new_session(DBApp* app, ReadSessionInfo* s, PeerEntry* single) {
  LockedList* list = app->read_sessions;
  mutex_lock(&list->mutex);
  s->id = draw_id_locked(list);
  if (!s->id) {
    mutex_unlock(&list->mutex);
    LOG_EF("read_session_open", "no session opened: no random id could be drawn\n");
    return -1;
  }
  if (s->receipts && s->listener) pause_duplicate_sessions(app, list, s);
  list->link(&s->link, 0);
  if (single) {
    s->peer = single;
    read_session_counters(app, s, RS_COUNT_OPEN);
  }
  mutex_unlock(&list->mutex);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

ReadSessionInfo* initReadSession(MessageStore*, ReadSessionInfo* s, const char* address, uint32_t gid, uint32_t flags,
                                 const char* search) {
  int32_t allocated = 1;
  if (s) {
    allocated = s->allocated;
    free(s->search);
    free(s->address);
  } else {
    s = static_cast<ReadSessionInfo*>(malloc(sizeof *s));
    if (!s) return nullptr;
  }
  memset(s, 0, sizeof *s);
  s->allocated = allocated;
  s->gid = gid;
  s->flags = flags;
  if (address) s->address = str_duplicate(address);
  if (search) s->search = str_duplicate(search);
  return s;
}

void freeReadSession(MessageStore*, ReadSessionInfo* s) {
  if (!s) return;
  free(s->address);
  free(s->search);
  s->address = nullptr;
  s->search = nullptr;
  if (s->allocated) {
    s->allocated = 0;
    free(s);
  }
}

// ---------------------------------------------------------------------------
// Sessions of a DBApp
// ---------------------------------------------------------------------------

ReadSessionInfo* read_session_find(DBApp* app, uint32_t id) {
  LockedList* list = app->read_sessions;
  if (!list || id == 0) return nullptr;
  mutex_lock(&list->mutex);
  ReadSessionInfo* s = find_locked(list, id);
  if (s) s->users++;
  mutex_unlock(&list->mutex);
  return s;
}

void read_session_release(DBApp* app, ReadSessionInfo* s) {
  if (!s) return;
  LockedList* list = app->read_sessions;
  mutex_lock(&list->mutex);
  bool last = --s->users == 0 && s->unlinked;
  mutex_unlock(&list->mutex);
  if (last) freeReadSession(nullptr, s);  // a session's record holds nothing of a store
}

int read_session_close(DBApp* app, ReadSessionInfo* s) {
  LockedList* list = app->read_sessions;
  mutex_lock(&list->mutex);
  int result = s->unlinked ? -1 : 0;
  if (!s->unlinked) {
    list->unlink(&s->link);
    s->unlinked = 1;
  }
  mutex_unlock(&list->mutex);
  read_session_release(app, s);
  return result;
}

void read_sessions_close_all(DBApp* app) {
  LockedList* list = app->read_sessions;
  if (!list) return;
  for (;;) {
    mutex_lock(&list->mutex);
    ReadSessionInfo* s = list->head ? static_cast<ReadSessionInfo*>(list->head->payload) : nullptr;
    if (s) s->users++;
    mutex_unlock(&list->mutex);
    if (!s) return;
    read_session_counters(app, s, RS_COUNT_CLOSE);
    mutex_lock(&app->rs_lock);
    s->peer = nullptr;  // the entry ends with the account
    mutex_unlock(&app->rs_lock);
    read_session_close(app, s);
  }
}

void read_session_counters(DBApp* app, ReadSessionInfo* s, int kind) {
  if (!s || !s->peer) return;
  PeerEntry* e = s->peer;
  mutex_lock(&app->rs_lock);
  if (s->closed || ((kind == RS_COUNT_PAUSE || kind == RS_COUNT_RESUME) && !s->receipts)) {
    mutex_unlock(&app->rs_lock);
    return;
  }
  switch (kind) {
    case RS_COUNT_OPEN:
      e->rs_open++;
      if (s->receipts) {
        e->rs_receipts++;
        e->rs_active++;
      }
      break;
    case RS_COUNT_CLOSE:
      s->closed = 1;
      if (!e->rs_open) break;
      e->rs_open--;
      if (!s->receipts) break;
      if (e->rs_receipts) e->rs_receipts--;
      if (!s->paused && e->rs_active) e->rs_active--;
      break;
    case RS_COUNT_PAUSE:
      if (!s->paused && e->rs_active) {
        e->rs_active--;
        s->paused = 1;
      }
      break;
    case RS_COUNT_RESUME:
      if (s->paused) {
        e->rs_active++;
        s->paused = 0;
      }
      break;
  }
  mutex_unlock(&app->rs_lock);
}

// Sessions, and the records they follow, are the installed account's: each
// call on them holds the account (engine/holds.h). A switch, which closes
// them, waits for the calls under way; a session asked for during a switch
// is opened after it, for the next account.
uint32_t DBApp::read_session_open(uint32_t id, uint32_t flags, uint64_t tid, const char* address, uint32_t gid,
                                  const char* query, KestroListener* listener) {
  return account_call_held(this, "read_session_open", 0u, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore* held) -> uint32_t {
      ReadSessionInfo* open = read_session_find(this, id);
      // A closed session stays closed: a change of one that is not open, and
      // a close of none, open nothing.
      if (!open && (id || (flags & RS_CLOSE))) {
        LOG_EF("read_session_open", "session %u is not open: nothing changed (flags 0x%x)\n", id, flags);
        return 0u;
      }
      PeerEntry* entry = conversation_entry(this, account, address, gid);
      if (open) return change_open_session(this, open, flags, entry);
      if (entry) send_session_read_receipt(this, entry);
      bool single = (gid != 0) == str_is_blank(address);
      if ((flags & RS_SUMMARY) || !str_is_blank(query)) single = false;
      const bool one_to_one = single && gid == 0;
      if (one_to_one && entry) __atomic_store_n(&entry->presence_notified, 0, __ATOMIC_RELAXED);
      ReadSessionInfo* s = initReadSession(held, nullptr, address, gid, flags, query);
      if (!s) return 0;
      s->thread_id = tid;
      s->receipts = single && (flags & RS_RECEIPTS) ? 1 : 0;
      s->listener = listener;
      s->link.payload = s;
      s->app = this;
      if (link_new_session(this, s, single ? entry : nullptr) != 0) {
        freeReadSession(held, s);
        return 0;
      }
      const uint32_t new_id = s->id;  // the record may be closed from here on
      if (one_to_one && entry && !(flags & RS_NO_PRESENCE)) is_online(address);
      return new_id;
    });
  });
}

int32_t DBApp::read_session_read(uint32_t id, int32_t count) {
  return account_call(this, "read_session_read", (int32_t)-1, [&] {
    return store_call(this, [&](MessageStore* held) {
      ReadSessionInfo* s = find_with_store(this, id);
      if (!s) return -1;
      // The listener may open another database while the rows go out: the read
      // keeps its own store until it ends, and hands no more rows on from then.
      int rows = readMessages(held, s, count, this);
      if (s->peer) send_session_read_receipt(this, s->peer);
      read_session_release(this, s);
      if (held_back.load() && conn_status.load() == CONN_ONLINE) {
        replaceStatus(held, RECEIVE_HELD_OFFLINE, MSG_STATUS_SENT);
        held_back = 0;
      }
      return rows;
    });
  });
}

int32_t DBApp::read_session_sync(uint32_t id, int32_t count) {
  return account_call(this, "read_session_sync", (int32_t)-1, [&] {
    return store_call(this, [&](MessageStore* held) {
      ReadSessionInfo* s = find_with_store(this, id);
      if (!s) return -1;
      int32_t none = 0;
      if (!server_sync_enabled(this) || !__atomic_compare_exchange_n(&s->sync_requested, &none, RS_SYNC_ASKED, false,
                                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        read_session_release(this, s);
        return 0;
      }
      const bool summary = (s->flags & RS_SUMMARY) != 0;
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.groupid = s->gid;
      p.syncid = s->id;
      p.sync_left = (uint16_t)count;
      uint64_t oldest_id = 0;
      p.syncref = getBoundaryMessage(held, s->gid, summary ? nullptr : s->address, 0, &oldest_id) / 1000;
      p.refid = oldest_id;
      char* address = summary ? nullptr : str_duplicate(s->address);
      read_session_release(this, s);
      if (summary) send_control_message(this, &p, CTRL_SUMMARY, CONTROL_SERVICE_ADDRESS, CONTROL_NO_BODY, 1);
      else send_control_message(this, &p, CTRL_HISTORY, address, CONTROL_NO_BODY, 1);
      free(address);
      return 1;
    });
  });
}

int32_t DBApp::read_session_count(uint32_t id, int32_t status_filter) {
  return account_call(this, "read_session_count", (int32_t)-1, [&] {
    return store_call(this, [&](MessageStore* held) {
      ReadSessionInfo* s = find_with_store(this, id);
      int n = s ? countMessages(held, s, status_filter) : -1;
      read_session_release(this, s);
      return n;
    });
  });
}

int32_t DBApp::message_count(uint64_t tid, const char* address, uint32_t gid, int32_t status_filter) {
  return store_call(this, [&](MessageStore* held) {
    return isOpen(held) ? countMessagesFor(held, tid, address, gid, status_filter) : -1;
  });
}

void DBApp::flush_store(int32_t flag) {
  account_call(this, "flush_store", 0, [&] {
    return store_call(this, [&](MessageStore* held) {
      if (flag) iterate_read_sessions(this);
      else if (held) flush(held, 1);
      return 0;
    });
  });
}

// ---------------------------------------------------------------------------
// Read state of conversations
// ---------------------------------------------------------------------------

void mark_session_read(DBApp* app, PeerEntry* entry) {
  mutex_lock(&app->rs_lock);
  const uint64_t mid = entry->receipt_mid;
  const uint64_t ms = entry->receipt_ms;
  mutex_unlock(&app->rs_lock);
  if (mid && store_open(app)) markRead(store_in_use(app), entry->gid, entry_address(entry), 0, ms);
}

void send_session_read_receipt(DBApp* app, PeerEntry* entry) {
  mutex_lock(&app->rs_lock);
  const uint64_t mid = entry->receipt_mid;
  const uint16_t type = entry->receipt_type;
  entry->receipt_mid = 0;
  mutex_unlock(&app->rs_lock);
  if (mid) app->send_read_receipt(type, entry_address(entry), entry->gid, mid);
}

void count_unread(DBApp* app, MessageParams* p, PeerEntry* entry) {
  if (!entry) return;
  mutex_lock(&app->rs_lock);
  if (p->origin == READ_MODE_SUMMARY) {
    entry->unread = p->channel;
    entry->unread_ms = app->now_ms();
  } else if (p->origin == 0 && p->status == MSG_STATUS_RECEIVED) {
    if (entry->rs_open) entry->unread_ms = 0;
    else entry->unread++;
  } else if (p->origin == READ_MODE_SESSION && p->status == MSG_STATUS_RECEIVED) {
    entry->unread--;
  } else if (p->origin == READ_MODE_SESSION && p->status == MSG_STATUS_RECEIVED_READ) {
    entry->unread = 0;
  }
  mutex_unlock(&app->rs_lock);
}

int32_t peer_unread(DBApp* app, const PeerEntry* entry, uint64_t* unread_ms) {
  mutex_lock(&app->rs_lock);
  int32_t n = entry->unread;
  if (unread_ms) *unread_ms = entry->unread_ms;
  mutex_unlock(&app->rs_lock);
  return n;
}

int32_t DBApp::mark_conversation_read(const char* address, uint32_t gid, int32_t send_receipt) {
  return account_call_held(this, "mark_conversation_read", (int32_t)-1, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore* held) {
      if (!isOpen(held)) return -1;
      int n = countMessagesFor(held, 0, address, gid, MSG_STATUS_RECEIVED);
      if (n <= 0) return n < 0 ? -1 : 0;
      if (send_receipt) {
        uint64_t newest = get_last_message_id(held, gid, address, 1);
        if (!newest) return 0;
        MessageParams header;
        if (readMessageHeader(held, newest, &header, nullptr, 0) == 0 && header.status == MSG_STATUS_RECEIVED) {
          send_read_receipt(header.type, address, gid, newest);
          PeerEntry* entry = get_peer_or_group(this, account, 0, gid ? nullptr : address, gid, 0);
          if (entry) {
            mutex_lock(&rs_lock);
            entry->receipt_mid = 0;
            mutex_unlock(&rs_lock);
          }
        }
      }
      markRead(held, gid, address, 0, 0);
      return n;
    });
  });
}

int32_t DBApp::mark_unread(const char* address, uint32_t gid, uint64_t mid) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return 0;
    if (gid) address = nullptr;
    if (mid == 0) {
      int n = countMessagesFor(held, 0, address, gid, MSG_STATUS_RECEIVED);
      if (n > 0) return n;
      uint64_t newest = get_last_message_id(held, gid, address, 1);
      if (!newest) return 0;
      set_message_status_forced(held, newest, MSG_STATUS_RECEIVED, nullptr);
      return countMessagesFor(held, 0, address, gid, MSG_STATUS_RECEIVED);
    }
    if (mid > kHighHalf) set_message_status_forced(held, mid, MSG_STATUS_RECEIVED, nullptr);
    return 0;
  });
}
