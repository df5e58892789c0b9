// Group calls: the conference's operations, its tables and the receive path
// of its PDUs.
#include "calls/groupcall.h"

#include <cstdlib>
#include <cstring>

#include "calls/call_area.h"
#include "calls/sfu.h"
#include "engine/capi.h"
#include "engine/holds.h"
#include "engine/peers.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/maps.h"
#include "runtime/random.h"
#include "runtime/tlv.h"

namespace {

constexpr uint16_t kChannel = 144;
constexpr uint16_t kTypeConference = 21;
constexpr int32_t kExpiryS = 5;
constexpr uint64_t kConferenceFlags = MSG_FLAG_SYSTEM | MSG_FLAG_SYSTEM_QUEUED;
constexpr uint16_t kTypeServer = 20;
constexpr uint32_t kServerExpiry = 0xffffffffu;
constexpr uint64_t kQuietUs = 5000000;  // no "not initialized" line this soon after a stream removal
constexpr uint32_t kMaxRecords = 64;    // participant records taken from one PDU
constexpr uint32_t kTextMax = 256;      // longest address or name reported
constexpr uint32_t kPduSmall = 512;
constexpr uint32_t kPduMedium = 1024;
constexpr uint32_t kPduLarge = 2048;
constexpr uint32_t kModePublish = 0x100;
constexpr uint32_t kModeSubscribe = 0x200;
constexpr uint32_t kMediaAsked = 0x100;
constexpr uint32_t kInfoFlagOn = 1;
constexpr uint32_t kInfoFlagOff = 2;
constexpr uint64_t kHighHalf = 0xFFFFFFFF00000000ull;

GroupCallState* state(CAPI* e) { return &e->groupcall; }

// ---- Tables (call lock held) -------------------------------------------------

void log_not_initialized(CAPI* e, const char* fn, const char* name) {
  if (engine_clock_us() - state(e)->last_removal_us > kQuietUs) LOG_BUG(fn, "%s: not initialized\n", name);
}

GroupCallEntry* get_call(CAPI* e, uint32_t uid, uint32_t stream) {
  if (!state(e)->streams) {
    log_not_initialized(e, "groupcall_get_call", "groupcall_get_call");
    return nullptr;
  }
  return static_cast<GroupCallEntry*>(state(e)->streams->get(groupcall_stream_key(uid, stream)));
}

// Takes the entry out of both keys (each only while it still names this
// entry) and frees it.
void entry_remove(CAPI* e, GroupCallEntry* x) {
  U64Map* m = state(e)->streams;
  const uint64_t key = groupcall_stream_key(x->peer_uid, x->stream_id);
  if (m->get(x->id) == x) m->remove(x->id);
  if (m->get(key) == x) m->remove(key);
  state(e)->last_removal_us = engine_clock_us();
  free(x);
}

// Files the entry under the SFU's id instead of its own. An id that names
// another entry (or its stream key) is never taken over, and 0 is no id.
void entry_rekey(CAPI* e, GroupCallEntry* x, uint64_t id) {
  U64Map* m = state(e)->streams;
  if (id == 0 || id == x->id || m->get(id)) return;
  if (m->put(id, x) < 0) return;
  m->remove(x->id);
  x->id = id;
}

// A new entry filed under a fresh random id and its stream key; NULL when
// memory runs out.
GroupCallEntry* entry_add(CAPI* e, uint32_t peer_uid, uint32_t stream) {
  U64Map* m = state(e)->streams;
  GroupCallEntry* x = static_cast<GroupCallEntry*>(calloc(1, sizeof(GroupCallEntry)));
  if (!x) return nullptr;
  do {
    x->id = (uint64_t)random_secure32() << 16 | random_secure32();
  } while (x->id == 0 || m->get(x->id));
  x->peer_uid = peer_uid;
  x->stream_id = stream;
  if (m->put(x->id, x) < 0) {
    free(x);
    return nullptr;
  }
  if (m->put(groupcall_stream_key(peer_uid, stream), x) < 0) {
    m->remove(x->id);
    free(x);
    return nullptr;
  }
  return x;
}

int participant_file(CAPI* e, const SfuParticipant* record) {
  SfuParticipant* copy = sfu_participant_copy(record);
  if (!copy) return -1;
  void* old = nullptr;
  if (state(e)->participants->put_old(groupcall_participant_key(copy->uid, copy->stream_id), copy, &old) < 0) {
    free(copy);
    return -1;
  }
  free(old);
  return 0;
}

void participant_drop(CAPI* e, uint64_t key) {
  void* old = state(e)->participants->get(key);
  if (!old) return;
  state(e)->participants->remove(key);
  free(old);
}

SfuParticipant* participant_get(CAPI* e, uint32_t uid, uint32_t stream) {
  return static_cast<SfuParticipant*>(state(e)->participants->get(groupcall_participant_key(uid, stream)));
}

int free_participant(void*, uint64_t, void* value) {
  if (!value) return 0;
  free(value);
  return 1;
}

// Entries leave their id keys first, while none is freed; then each is
// freed at its stream key, the one key left.
int drop_id_key(void*, uint64_t key, void* value) {
  return value && static_cast<GroupCallEntry*>(value)->id == key ? 1 : 0;
}

int free_entry(void*, uint64_t, void* value) {
  if (!value) return 0;
  free(value);
  return 1;
}

void map_free(U64Map* m, U64MapVisitFn fn) {
  if (!m) return;
  m->visit(nullptr, fn);
  m->destroy();
  free(m);
}

U64Map* map_new() {
  U64Map* m = static_cast<U64Map*>(calloc(1, sizeof(U64Map)));
  if (m && m->init() != 0) {
    m->destroy();
    free(m);
    return nullptr;
  }
  return m;
}

void tables_destroy(CAPI* e) {
  GroupCallState* s = state(e);
  s->gid.store(0);
  if (s->streams) s->streams->visit(nullptr, drop_id_key);
  map_free(s->streams, free_entry);
  map_free(s->participants, free_participant);
  s->streams = nullptr;
  s->participants = nullptr;
  s->session_id = 0;
}

struct Load {
  uint32_t subscribed;
  uint32_t width_sum;
  uint32_t published;
};

// Each entry counts under both of its keys.
int count_load(void* user, uint64_t, void* value) {
  if (!value) return 0;
  Load* load = static_cast<Load*>(user);
  const GroupCallEntry* x = static_cast<const GroupCallEntry*>(value);
  if (x->peer_uid) {
    load->subscribed++;
    load->width_sum += x->width;
  } else {
    load->published++;
  }
  return 0;
}

void update_load(CAPI* e, SfuMediaParams* media) {
  if (!state(e)->streams) {
    log_not_initialized(e, "groupcall_update_load", "groupcall_upload_load");
    return;
  }
  Load load = {};
  state(e)->streams->visit(&load, count_load);
  media->subscribed = load.subscribed;
  media->width_sum = load.width_sum;
  media->published = load.published;
}

// ---- Sending -------------------------------------------------------------------

// Starts a PDU of the operation with header tag 5 = id into c (the caller
// frees c->data, or hands it to send_pdu); data's text is counted into the
// buffer's size.
int pdu_start(TlvCursor* c, uint32_t size, uint16_t operation, uint64_t id, const SfuData* data) {
  SfuPdu pdu;
  memset(&pdu, 0, sizeof pdu);
  pdu.operation = operation;
  pdu.id = id;
  if (data) pdu.data = *data;
  return sfu_encode_start(c, size, &pdu);
}

// Ends the PDU and sends it to the conference group; frees the buffer. 0, or
// -1 when a block did not fit (failed) or the message was refused.
int send_pdu(CAPI* e, TlvCursor* c, int failed, uint64_t refid) {
  int r = -1;
  if (!failed && sfu_encode_end(c) == 0) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = e->new_message_id();
    p.groupid = state(e)->gid.load();
    p.channel = kChannel;
    p.type = kTypeConference;
    p.refid = refid;
    p.expiry = kExpiryS;
    p.flags = kConferenceFlags;
    // Sent with the call lock held, which a switch takes to leave the
    // conference: the account is held without waiting for a switch under
    // way (refused then).
    AccountHold account;
    if (account_hold_call_now(e, &account, "conference") == 0) {
      r = e->message(&p, nullptr, c->data, c->pos) == 0 ? 0 : -1;
      account_let_go(e, &account);
    }
  }
  free(c->data);
  return r;
}

// A PDU of the header alone.
int send_header(CAPI* e, uint16_t operation, uint64_t id, uint64_t refid) {
  TlvCursor c;
  if (pdu_start(&c, kPduSmall, operation, id, nullptr) != 0) return -1;
  return send_pdu(e, &c, 0, refid);
}

// Ends the PDU and sends it as a server message to group 0; frees it.
int send_server_pdu(CAPI* e, TlvCursor* c, int failed) {
  const int r = failed || sfu_encode_end(c) != 0 ? -1 : e->sfu_send(0, c->data, c->pos);
  free(c->data);
  return r;
}

// ---- Receiving -------------------------------------------------------------

enum NoteKind : uint8_t { NOTE_PARTICIPANT, NOTE_REMOVED };

// One report collected under the call lock.
struct Note {
  NoteKind kind;
  uint32_t uid;
  uint32_t stream;
  const SfuParticipant* record;  // NOTE_PARTICIPANT: the PDU's record
};

struct Received {
  SfuPdu pdu;
  SfuParticipant records[kMaxRecords];
  SfuPair pair;  // the first application-message pair; (0, 0) when none
  Note notes[kMaxRecords * 2];
  uint32_t note_count;
  uint8_t stream_report;  // report the PDU as a stream PDU of (report_uid, report_stream)
  uint32_t report_uid;
  uint32_t report_stream;
  int32_t report_code;
};

void note(Received* r, NoteKind kind, uint32_t uid, uint32_t stream, const SfuParticipant* record) {
  if (r->note_count < kMaxRecords * 2) r->notes[r->note_count++] = {kind, uid, stream, record};
}

// A NUL-terminated copy of a counted text into out (kTextMax + 1 bytes):
// empty when absent or longer than kTextMax.
const char* text_copy(char* out, const char* text, uint32_t len) {
  out[0] = 0;
  if (text && len <= kTextMax) {
    memcpy(out, text, len);
    out[len] = 0;
  }
  return out;
}

// Makes the peer record of a participant unless the uid is an own one, or
// the uid or the address is known already (a record never re-maps a peer).
void peer_learn(CAPI* e, uint32_t uid, const char* address) {
  if (!uid || !address[0] || e->is_own_uid(uid)) return;
  account_call_held_now(e, "conference", 0, [&](const AccountHold* account) {
    if (!peer_with_uid(e, account, uid) && !get_peer(e, account, address, 0))
      peer_get_or_create(e, account, uid, address, (int32_t)strlen(address));
    return 0;
  });
}

void remove_stream(CAPI* e, Received* r, GroupCallEntry** entry, const SfuParticipant* record) {
  note(r, NOTE_REMOVED, record->uid, record->stream_id, nullptr);
  entry_remove(e, *entry);
  *entry = nullptr;
}

// A stream announcement (target 0): files or removes the record, removing
// the entry's stream where the record says so. 0 when the record stays
// unreported.
int apply_announcement(CAPI* e, Received* r, SfuParticipant* record, GroupCallEntry** entry) {
  if (record->uid == e->get_uid()) return 0;
  if (record->uid == 0 && *entry) {
    record->uid = (*entry)->peer_uid;
    record->stream_id = (*entry)->stream_id;
  }
  if (!(record->flags & SFU_PART_ACTIVE)) return 0;
  const uint64_t key = groupcall_participant_key(record->uid, record->stream_id);
  if (record->flags & SFU_PART_ADD) {
    const SfuParticipant* stored = static_cast<SfuParticipant*>(state(e)->participants->get(key));
    if (*entry && stored && stored->stamp < record->stamp) remove_stream(e, r, entry, record);
    participant_file(e, record);
  } else {
    if (*entry) remove_stream(e, r, entry, record);
    participant_drop(e, key);
  }
  return 1;
}

// Applies one participant record (groupcall_add_remote_participant).
void apply_record(CAPI* e, Received* r, SfuParticipant* record, GroupCallEntry** entry) {
  const uint32_t own = e->get_uid();
  if (record->target_uid && record->target_uid != own) {
    LOG_BUG("groupcall_add_remote_participant", "groupcall_add_remote_participant: bad participant %u %u\n", own,
            record->target_uid);
    return;
  }
  if (record->target_uid == 0 && !apply_announcement(e, r, record, entry)) return;
  note(r, NOTE_PARTICIPANT, record->uid, record->stream_id, record);
}

int32_t stream_code(const SfuPdu* pdu) {
  const uint16_t type = pdu->data.type;
  if (pdu->operation == GROUPCALL_OP_MEDIA_DATA && pdu->data.text && type >= 1 && type <= 3)
    return GROUPCALL_CODE_DATA_FIRST + type - 1;
  return pdu->operation;
}

// What the PDU does to the own streams once its records are applied.
void stream_pdu(CAPI* e, Received* r, GroupCallEntry* entry) {
  const SfuPdu* pdu = &r->pdu;
  if (pdu->operation == GROUPCALL_OP_PING) {
    send_header(e, GROUPCALL_OP_PING, entry->id, 0);
    return;
  }
  if (pdu->media.present && entry->peer_uid == 0 && pdu->operation == GROUPCALL_OP_PUBLISHED) {
    entry->allowed = pdu->media.flags;
    entry->active = pdu->media.flags;
  }
  r->stream_report = 1;
  r->report_uid = entry->peer_uid;
  r->report_stream = entry->stream_id;
  r->report_code = stream_code(pdu);
}

// Step 3 for any PDU but application messages and room texts (call lock
// held). A member's PDU (service 0) finds no entry, and only the sender's
// own records are taken from it.
void conference_pdu(CAPI* e, const MessageParams* p, Received* r, int service) {
  if (!state(e)->streams) return;
  const SfuPdu* pdu = &r->pdu;
  GroupCallEntry* entry = nullptr;
  if (service && p->refid) {
    entry = static_cast<GroupCallEntry*>(state(e)->streams->get(p->refid));
    if (entry && entry->id != p->refid) entry = nullptr;
    if (entry && pdu->id != entry->id) entry_rekey(e, entry, pdu->id);
  }
  for (uint32_t i = 0; i < pdu->participant_count; i++) {
    if (!service && r->records[i].uid != p->uid) continue;
    apply_record(e, r, &r->records[i], &entry);
  }
  if (pdu->id == 0 || p->groupid || !entry) return;
  stream_pdu(e, r, entry);
}

// The data text reported: the PDU's own when it ends with its NUL, else a
// copy (into *copy, freed by the caller) with CR LF appended unless it ends
// with a line feed.
const char* data_text(const char* text, uint32_t len, int crlf, char** copy) {
  *copy = nullptr;
  if (!text || len == 0) return nullptr;
  if (text[len - 1] == 0) return text;
  const int add = crlf && text[len - 1] != '\n';
  *copy = static_cast<char*>(malloc(len + 3));
  if (!*copy) return nullptr;
  memcpy(*copy, text, len);
  if (add) memcpy(*copy + len, "\r\n", 2);
  (*copy)[len + (add ? 2 : 0)] = 0;
  return *copy;
}

void report_stream_pdu(INotify* l, const Received* r) {
  const SfuPdu* pdu = &r->pdu;
  char* copy = nullptr;
  char* copy2 = nullptr;
  const char* text = data_text(pdu->data.text, pdu->data.text_len, 1, &copy);
  const char* text2 = data_text(pdu->data.text2, pdu->data.text2_len, 0, &copy2);
  l->on_group_call_message(r->report_uid, r->report_stream, r->report_code, 0,
                           pdu->media.width | pdu->media.height << 16, pdu->media.value5, pdu->media.value13,
                           pdu->media.flags, text, text2, pdu->data.value6);
  free(copy);
  free(copy2);
}

// Delivers what the call lock collected (released).
void flush(CAPI* e, const Received* r) {
  INotify* l = e->get_listener(0);
  char address[kTextMax + 1];
  char name[kTextMax + 1];
  for (uint32_t i = 0; i < r->note_count; i++) {
    const Note* n = &r->notes[i];
    if (n->kind == NOTE_REMOVED) {
      if (l) l->on_call(n->uid, n->stream, GROUPCALL_EVENT_REMOVED, nullptr, 0, 0, 0, 0, 0);
      continue;
    }
    const SfuParticipant* x = n->record;
    text_copy(address, x->address, x->address_len);
    text_copy(name, x->name, x->name_len);
    peer_learn(e, x->uid, address);
    if (l) l->on_group_call(x->uid, x->stream_id, address, name, x->flags, x->value9, x->value21);
  }
  if (r->stream_report && l) report_stream_pdu(l, r);
}

// The sender of an application message or room text: the one the service
// names for what it relays, else the member that sent it, which speaks only
// for itself (written is the sender the PDU names, 0 for none). 0 when a
// member names another.
uint32_t pdu_sender(const MessageParams* p, int service, uint32_t written) {
  if (service) return written;
  return written && written != p->uid ? 0 : p->uid;
}

void report_app_message(CAPI* e, const MessageParams* p, const Received* r, uint32_t conference, int service) {
  const SfuPdu* pdu = &r->pdu;
  const uint32_t sender = pdu_sender(p, service, pdu->app.sender_uid);
  if (pdu->app.gid != conference || (!service && !sender) || sender == e->get_uid()) return;
  INotify* l = e->get_listener(0);
  if (l)
    l->on_group_call_message(r->pair.first, r->pair.second, pdu->operation, pdu->app.value10, pdu->app.value12,
                             pdu->app.value11, sender, pdu->app.value6, pdu->app.text, nullptr, pdu->app.value13);
}

// Room texts: the echo check and the sender values come from the first
// application-message pair (its first value names the sender).
void report_room_text(CAPI* e, const MessageParams* p, const Received* r, int service) {
  const SfuPdu* pdu = &r->pdu;
  const uint32_t sender = pdu_sender(p, service, r->pair.first);
  if ((!service && !sender) || (sender && sender == e->get_uid())) return;
  INotify* l = e->get_listener(0);
  if (l)
    l->on_group_call_message(sender, r->pair.second, GROUPCALL_OP_TEXT, pdu->text.value5, 0, 0, 0, 0, nullptr,
                             pdu->text.text, 0);
}

// Step 2: a room state's values go to its group's record, reached under a
// hold of the account taken without waiting (the call lock may be held).
// old_active and old_time get what the record held before.
void apply_room_state(CAPI* e, const MessageParams* p, const SfuPdu* pdu, uint32_t conference, uint16_t* old_active,
                      uint32_t* old_time) {
  *old_active = 0;
  *old_time = 0;
  account_call_held_now(e, "conference", 0, [&](const AccountHold* account) -> int {
    if (pdu->operation != GROUPCALL_OP_ROOM) return 0;
    GroupEntry* g = get_group(e, account, p->groupid ? p->groupid : conference, 1);
    if (!g || (!p->groupid && !conference)) return 0;
    *old_active = g->call_mark;
    *old_time = g->groupcall_time;
    g->call_mark = pdu->value11;
    g->groupcall_time = pdu->value12;
    if (p->groupid) g->call_type = (uint8_t)((pdu->media.flags >> 1) & 3);
    return 0;
  });
}

// Step 4: another group's call state, reported when it started, ended or
// started anew.
void report_group_state(CAPI* e, const MessageParams* p, const Received* r, uint32_t conference, uint16_t old_active,
                        uint32_t old_time) {
  const SfuPdu* pdu = &r->pdu;
  const uint16_t active = pdu->value11;
  const int changed = (old_active == 0) != (active == 0) || (active && old_time < pdu->value12);
  if (!changed) return;
  const SfuParticipant* first = pdu->participant_count ? &r->records[0] : nullptr;
  char address[kTextMax + 1] = "";
  if (first) text_copy(address, first->address, first->address_len);
  if (active && first && !e->is_own_uid(first->uid)) peer_learn(e, first->uid, address);
  const uint32_t value = first ? (first->value21 ? first->value21 : first->value9) : 0;
  INotify* l = e->get_listener(0);
  if (l)
    l->on_group_call_message(p->groupid, conference, GROUPCALL_CODE_GROUP_STATE, 0, 0, 0, 0, value,
                             first && address[0] ? address : nullptr, nullptr, active);
}

void process(CAPI* e, const MessageParams* p, Received* r) {
  const int service = p->uid == e->get_system_uid();
  if (!p->groupid && !service) return;
  if (r->pdu.operation == GROUPCALL_OP_ROOM && !service) return;  // room state is the SFU's alone
  const uint32_t conference = state(e)->gid.load();
  uint16_t old_active;
  uint32_t old_time;
  apply_room_state(e, p, &r->pdu, conference, &old_active, &old_time);
  if (!conference || (p->groupid && p->groupid != conference)) {
    if (r->pdu.operation == GROUPCALL_OP_ROOM && p->groupid)
      report_group_state(e, p, r, conference, old_active, old_time);
    return;
  }
  if (r->pdu.operation >= GROUPCALL_OP_APP_FIRST) {
    report_app_message(e, p, r, conference, service);
    return;
  }
  if (r->pdu.operation == GROUPCALL_OP_TEXT) {
    report_room_text(e, p, r, service);
    return;
  }
  mutex_lock(&e->calls.lock);
  if (state(e)->gid.load() == conference) conference_pdu(e, p, r, service);
  mutex_unlock(&e->calls.lock);
  flush(e, r);
}

// ---- Operations (call lock held) ---------------------------------------------

int32_t call_locked(CAPI* e, uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size, int32_t ask) {
  if (!state(e)->streams) {
    log_not_initialized(e, "groupcall_get_call", "groupcall_get_call");
    return -1;
  }
  const uint32_t own = e->get_uid();
  const SfuParticipant* found = participant_get(e, uid ? uid : own, stream);
  if (!found || state(e)->streams->get(groupcall_stream_key(uid, stream))) return -1;
  SfuParticipant record;
  memset(&record, 0, sizeof record);
  record.uid = own;
  record.target_uid = uid;
  record.stream_id = stream;
  record.value11 = found->value11;
  record.value9 = flags | 1;
  SfuMediaParams media;
  memset(&media, 0, sizeof media);
  if (uid) {
    media.width = size & 0xFFFF;
    media.height = size >> 16;
    update_load(e, &media);
  }
  if (ask) media.flags = kMediaAsked;
  media.platform = e->platform;
  GroupCallEntry* x = entry_add(e, uid, stream);
  if (!x) return -1;
  if (uid) {
    x->active = flags;
    x->width = media.width;
    x->height = media.height;
  }
  TlvCursor c;
  int r = pdu_start(&c, kPduMedium, GROUPCALL_OP_PUBLISH, state(e)->session_id, nullptr);
  if (r == 0) {
    const int failed = sfu_encode_participant(&c, &record, uid ? kModeSubscribe : kModePublish) != 0 ||
                       sfu_encode_media(&c, &media) != 0;
    r = send_pdu(e, &c, failed, x->id);
  }
  if (r != 0) entry_remove(e, x);
  return r;
}

int32_t hangup_locked(CAPI* e, uint32_t uid, uint32_t stream) {
  GroupCallEntry* x = get_call(e, uid, stream);
  if (!x) return -1;
  const int r = send_header(e, GROUPCALL_OP_STOP, x->id, x->id);
  participant_drop(e, groupcall_participant_key(x->peer_uid, x->stream_id));
  entry_remove(e, x);
  return r;
}

// The update of a subscription's mute state: the own record with the
// active bits, no other field.
int send_mute_update(CAPI* e, const GroupCallEntry* x) {
  SfuParticipant record;
  memset(&record, 0, sizeof record);
  record.flags = SFU_PART_REQUEST | (x->active & (GROUPCALL_AUDIO | GROUPCALL_VIDEO));
  TlvCursor c;
  if (pdu_start(&c, kPduSmall, GROUPCALL_OP_UPDATE, x->id, nullptr) != 0) return -1;
  return send_pdu(e, &c, sfu_encode_participant(&c, &record, 0) != 0, x->id);
}

int32_t mute_locked(CAPI* e, uint32_t uid, uint32_t stream, int32_t audio, int32_t video, int32_t mute) {
  GroupCallEntry* x = get_call(e, uid, stream);
  if (!x) return -1;
  uint32_t named = (audio ? (uint32_t)GROUPCALL_AUDIO : 0u) | (video ? (uint32_t)GROUPCALL_VIDEO : 0u);
  if (uid == 0) {
    named &= x->allowed;
    if (!named) return -1;
  }
  const uint32_t wanted = mute ? 0 : named;
  const uint32_t changed = (x->active ^ wanted) & named;
  if (!changed) return 0;
  x->active ^= changed;
  if (uid == 0) return 1;
  return send_mute_update(e, x) == 0 ? 0 : -1;
}

int32_t resolution_locked(CAPI* e, uint32_t uid, uint32_t stream, uint32_t size) {
  GroupCallEntry* x = get_call(e, uid, stream);
  if (!x) return -1;
  const uint32_t width = size & 0xFFFF;
  const uint32_t height = size >> 16;
  if (width == x->width && height == x->height) return 0;
  x->width = width;
  x->height = height;
  SfuMediaParams media;
  memset(&media, 0, sizeof media);
  media.width = width;
  media.height = height;
  update_load(e, &media);
  TlvCursor c;
  if (pdu_start(&c, kPduSmall, GROUPCALL_OP_UPDATE, x->id, nullptr) != 0) return -1;
  return send_pdu(e, &c, sfu_encode_media(&c, &media) != 0, x->id);
}

int32_t media_data_locked(CAPI* e, uint32_t uid, uint32_t stream, uint32_t size, int32_t type, const char* text,
                          const char* text2, uint32_t value) {
  GroupCallEntry* x = get_call(e, uid, stream);
  if (!x) return -1;
  SfuData data;
  memset(&data, 0, sizeof data);
  data.type = (uint16_t)type;
  data.value6 = (uint16_t)value;
  data.text = text;
  data.text_len = text ? (uint32_t)strlen(text) + 1 : 0;
  data.text2 = text2;
  data.text2_len = text2 ? (uint32_t)strlen(text2) + 1 : 0;
  TlvCursor c;
  if (pdu_start(&c, kPduMedium, GROUPCALL_OP_MEDIA_DATA, x->id, &data) != 0) return -1;
  int failed = 0;
  const SfuParticipant* own = x->peer_uid ? nullptr : participant_get(e, e->get_uid(), x->stream_id);
  if (own) failed = sfu_encode_participant(&c, own, 0) != 0;
  if (!failed && type != SFU_DATA_TYPE_WITH_SECOND) {
    SfuMediaParams media;
    memset(&media, 0, sizeof media);
    media.width = size & 0xFFFF;
    media.height = size >> 16;
    failed = sfu_encode_media(&c, &media) != 0;
  }
  failed = failed || sfu_encode_data(&c, &data) != 0;
  return send_pdu(e, &c, failed, x->id);
}

}  // namespace

// ---- The engine's entry --------------------------------------------------------

int groupcall_process_message(CAPI* e, MessageParams* p, const void* data, int32_t len) {
  Received* r = static_cast<Received*>(calloc(1, sizeof(Received)));
  if (!r) return 0;
  if (sfu_decode(&r->pdu, data, len, r->records, sizeof r->records, &r->pair, 1) == 0) {
    if (r->pdu.app.pair_count == 0) r->pair = SfuPair{0, 0};
    process(e, p, r);
  }
  free(r);
  return 0;
}

// ---- IKestroConf ------------------------------------------------------------------

int32_t CallsArea::groupcall_start(CAPI* e, uint32_t gid) {
  if (gid == 0) return -1;
  mutex_lock(&e->calls.lock);
  tables_destroy(e);
  e->groupcall.participants = map_new();
  e->groupcall.streams = map_new();
  const int ok = e->groupcall.participants && e->groupcall.streams;
  if (ok) e->groupcall.gid.store(gid);
  else tables_destroy(e);
  mutex_unlock(&e->calls.lock);
  return ok ? groupcall_join(e, 0) : -1;
}

int32_t CallsArea::groupcall_join(CAPI* e, int32_t) {
  mutex_lock(&e->calls.lock);
  const int32_t r = e->groupcall.streams ? send_header(e, GROUPCALL_OP_ROOM, e->groupcall.session_id, 0) : -1;
  mutex_unlock(&e->calls.lock);
  return r;
}

int32_t CallsArea::groupcall_leave(CAPI* e, int32_t) {
  mutex_lock(&e->calls.lock);
  const int running = e->groupcall.streams != nullptr;
  if (running) send_header(e, GROUPCALL_OP_LEAVE, 0, 0);
  tables_destroy(e);
  mutex_unlock(&e->calls.lock);
  return running ? 0 : -1;
}

int32_t CallsArea::groupcall_add_local_stream(CAPI* e, uint32_t stream, uint32_t flags) {
  SfuParticipant record;
  memset(&record, 0, sizeof record);
  record.uid = e->get_uid();
  record.stream_id = stream;
  record.value9 = flags;
  mutex_lock(&e->calls.lock);
  const int32_t r = e->groupcall.participants ? participant_file(e, &record) : -1;
  mutex_unlock(&e->calls.lock);
  return r;
}

int32_t CallsArea::groupcall_call(CAPI* e, uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size, int32_t ask) {
  mutex_lock(&e->calls.lock);
  const int32_t r = call_locked(e, uid, stream, flags, size, ask);
  mutex_unlock(&e->calls.lock);
  return r;
}

int32_t CallsArea::groupcall_hangup(CAPI* e, uint32_t uid, uint32_t stream) {
  mutex_lock(&e->calls.lock);
  const int32_t r = hangup_locked(e, uid, stream);
  mutex_unlock(&e->calls.lock);
  return r;
}

int32_t CallsArea::groupcall_mute(CAPI* e, uint32_t uid, uint32_t stream, int32_t audio, int32_t video, int32_t mute) {
  mutex_lock(&e->calls.lock);
  const int32_t r = mute_locked(e, uid, stream, audio, video, mute);
  mutex_unlock(&e->calls.lock);
  return r;
}

int32_t CallsArea::groupcall_set_resolution(CAPI* e, uint32_t uid, uint32_t stream, uint32_t size, int32_t) {
  mutex_lock(&e->calls.lock);
  const int32_t r = resolution_locked(e, uid, stream, size);
  mutex_unlock(&e->calls.lock);
  return r;
}

int32_t CallsArea::groupcall_send_media_data(CAPI* e, uint32_t uid, uint32_t stream, uint32_t size, int32_t type,
                                             const char* text, const char* text2, uint32_t value) {
  mutex_lock(&e->calls.lock);
  const int32_t r = media_data_locked(e, uid, stream, size, type, text, text2, value);
  mutex_unlock(&e->calls.lock);
  return r;
}

void CallsArea::groupcall_send_message(CAPI* e, uint16_t type, uint32_t a, uint32_t b, uint16_t c, uint64_t d,
                                       const uint32_t* pairs, int32_t count) {
  const uint32_t conference = e->groupcall.gid.load();
  if (!conference || type < GROUPCALL_OP_APP_FIRST) return;
  if (!pairs || count < 0) count = 0;
  SfuPair one = {0, 0};
  SfuPair* list = nullptr;
  if (type == GROUPCALL_APP_PAIR_FROM_ID || type == GROUPCALL_APP_ONE_PAIR) {
    if (count < 1) return;
    one = {pairs[0], pairs[1]};
    if (type == GROUPCALL_APP_PAIR_FROM_ID) {
      one.second = (uint32_t)(d >> 32);
      d &= kHighHalf;
    }
    list = &one;
    count = 1;
  } else if (count > 0) {
    list = static_cast<SfuPair*>(calloc((size_t)count, sizeof(SfuPair)));
    if (!list) return;
    for (int32_t i = 0; i < count; i++) list[i] = {pairs[2 * i], pairs[2 * i + 1]};
  }
  SfuAppMessage m;
  memset(&m, 0, sizeof m);
  m.gid = conference;
  m.value6 = a;
  m.value10 = (uint16_t)b;
  m.value11 = c;
  m.value18 = (uint32_t)d;
  m.value19 = (uint32_t)(d >> 32);
  TlvCursor cur;
  if (pdu_start(&cur, kPduLarge, type, 0, nullptr) == 0) {
    mutex_lock(&e->calls.lock);
    send_pdu(e, &cur, sfu_encode_app_message(&cur, &m, list, (uint32_t)count) != 0, 0);
    mutex_unlock(&e->calls.lock);
  }
  if (list != &one) free(list);
}

int32_t CallsArea::groupcall_send_text(CAPI* e, uint32_t a, uint32_t b, const char* text) {
  if (!e->groupcall.gid.load()) return -1;
  SfuText t;
  memset(&t, 0, sizeof t);
  t.value4 = a;
  t.value5 = b;
  t.text = text;
  TlvCursor c;
  if (pdu_start(&c, kPduSmall + (text ? (uint32_t)strlen(text) : 0), GROUPCALL_OP_TEXT, 0, nullptr) != 0) return -1;
  mutex_lock(&e->calls.lock);
  const int32_t r = send_pdu(e, &c, sfu_encode_text(&c, &t) != 0, 0);
  mutex_unlock(&e->calls.lock);
  return r;
}

// ---- SFU mode ---------------------------------------------------------------------

int32_t CallsArea::sfu_send(CAPI* e, uint32_t gid, const void* data, int32_t len) {
  if (!e->get_server_flag_16() || !data || len <= 0) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = e->new_message_id();
  p.groupid = gid;
  p.channel = 0;
  p.type = kTypeServer;
  p.expiry = (int32_t)kServerExpiry;
  return send_server_message(e, &p, data, len) == 0 ? 0 : -1;
}

int32_t CallsArea::sfu_send_participant(CAPI* e, void* record, int32_t mode) {
  if (!e->get_server_flag_16() || !record) return -1;
  TlvCursor c;
  if (pdu_start(&c, kPduMedium, GROUPCALL_OP_PARTICIPANT, 0, nullptr) != 0) return -1;
  const int failed = sfu_encode_participant(&c, static_cast<const SfuParticipant*>(record), (uint32_t)mode) != 0;
  return send_server_pdu(e, &c, failed);
}

int32_t CallsArea::sfu_send_info(CAPI* e, void* info, int32_t flag) {
  if (!e->get_server_flag_16() || !info) return -1;
  SfuInfo copy = *static_cast<const SfuInfo*>(info);
  copy.flags |= flag ? kInfoFlagOn : kInfoFlagOff;
  TlvCursor c;
  if (pdu_start(&c, kPduSmall, GROUPCALL_OP_INFO, 0, nullptr) != 0) return -1;
  return send_server_pdu(e, &c, sfu_encode_info(&c, &copy) != 0);
}
