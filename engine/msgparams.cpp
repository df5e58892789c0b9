// Message parameters: encoder and decoder of the message TLV group, the
// receive-side reading of times and ids, and the debug dumps.
#include "engine/msgparams.h"

#include <cstring>

#include "engine/capi.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/tlv.h"

namespace {

constexpr uint32_t kPresenceHiddenFlag = 0x200000;

// A numeric item, trailing zero bytes dropped.
int put_num(TlvCursor* c, uint16_t tag, const void* value, uint32_t width) { return tlv_add(c, tag, width, value, 1); }
// Each of these passes the address of its own parameter to tlv_add, so the item carries the
// value's low bytes first on a little-endian host: 0x0105 as a u32 goes out as the two bytes 05
// 01, and take() fills the rest with zeros again.
int put_u16(TlvCursor* c, uint16_t tag, uint16_t v) { return put_num(c, tag, &v, sizeof v); }
int put_u32(TlvCursor* c, uint16_t tag, uint32_t v) { return put_num(c, tag, &v, sizeof v); }
int put_u64(TlvCursor* c, uint16_t tag, uint64_t v) { return put_num(c, tag, &v, sizeof v); }

// A number of at most the field's width, zero-extended; a longer one leaves 0.
void take(void* field, uint32_t width, uint32_t len, const uint8_t* value) {
  // Clearing before the copy makes a repeated tag replace the earlier value whole: 0x0102 followed
  // by a one-byte 07 gives 7, not 0x0107.
  memset(field, 0, width);
  if (len <= width && value) memcpy(field, value, len);
}

// Tags a local echo takes.
int echo_tag(uint16_t tag) {
  // With status_only set, the decoder skips tags outside this list. MSGT_STATUS and MSGT_DATA are
  // among those, so an echo keeps the preset received status, is_status 0 and an empty data blob.
  switch (tag) {
    case MSGT_ID:
    case MSGT_ADDRESS:
    case MSGT_UID:
    case MSGT_GROUP:
    case MSGT_FLAGS:
    case MSGT_CHANNEL:
    case MSGT_TYPE:
    case MSGT_REFID:
    case MSGT_ACKID:
    case MSGT_AGE_SENT:
    case MSGT_AGE_RECV:
    case MSGT_AGE_READ: return 1;
    default: return 0;
  }
}

}  // namespace

// Writes one record into out and returns the cursor's end position. The first failed item clears
// ok, which suppresses every later one; the result is then MSGP_NO_ROOM and out holds a partial
// record that must not be sent.
int message_params_encode(CAPI* e, const MessageParams* p, const char* address, int32_t, const void* data, int32_t len,
                          const Blob* e2e, uint8_t* out, uint32_t room) {
  TlvCursor c;
  tlv_init(&c, out, room);
  bool ok = tlv_add(&c, MSGT_START, 0, nullptr, 0) == 0;

  // Only the low half of the id travels, so an id widened by message_params_widen_ids, such as
  // 0x700000005, goes out as 5.
  uint32_t id = (uint32_t)p->id;
  if (ok && id) ok = put_u32(&c, MSGT_ID, id) == 0;
  if (ok && p->type) ok = put_u16(&c, MSGT_TYPE, p->type) == 0;
  // Works on a local copy: the hidden bit reaches the wire but not the caller's record, and flag
  // bits above 31 are dropped.
  uint32_t flags = (uint32_t)p->flags;
  // Hidden while the user does not show as online (never while logged out).
  if (!is_presence_online(e, 1)) flags |= kPresenceHiddenFlag;
  if (ok && flags) ok = put_u32(&c, MSGT_FLAGS, flags) == 0;
  if (ok && p->channel) ok = put_u16(&c, MSGT_CHANNEL, p->channel) == 0;

  // One kind of recipient is written, in this order of preference: group, uid, address. A record
  // with both groupid and uid set is sent to the group alone.
  if (p->groupid) {
    if (ok) ok = put_u32(&c, MSGT_GROUP, p->groupid) == 0;
    GroupEntry* g = group_get_or_create(e, p->groupid, 1);
    if (ok && g && g->member_count) ok = put_u16(&c, MSGT_MEMBERS, g->member_count) == 0;
  } else if (p->uid) {
    if (ok) ok = put_u32(&c, MSGT_UID, p->uid) == 0;
  } else {
    // A uid cached for this address replaces it only while its last check is recent enough; after
    // MSGP_UID_TRUSTED_S the address goes out again.
    PeerEntry* peer = peer_get_by_address(e, address, 0);
    uint32_t known = peer ? peer_uid(peer) : 0;
    if (known && engine_clock_mono_s() - peer_uid_checked(peer) < MSGP_UID_TRUSTED_S) {
      if (ok) ok = put_u32(&c, MSGT_UID, known) == 0;
    } else if (address) {
      if (ok) ok = tlv_add(&c, MSGT_ADDRESS, (uint32_t)strlen(address), address, 0) == 0;
    }
  }

  // Written even when 0, unlike the optional fields around it.
  if (ok) ok = put_u32(&c, MSGT_EXPIRY, (uint32_t)p->expiry) == 0;
  if (ok && p->age_sent) ok = put_u32(&c, MSGT_AGE_SENT, p->age_sent) == 0;
  if (ok && p->age_recv) ok = put_u32(&c, MSGT_AGE_RECV, p->age_recv) == 0;
  if (ok && p->age_read) ok = put_u32(&c, MSGT_AGE_READ, p->age_read) == 0;
  if (ok && p->tid) ok = put_u64(&c, MSGT_TID, p->tid) == 0;
  if (ok && p->userdata) ok = put_u64(&c, MSGT_USERDATA, p->userdata) == 0;
  if (ok && p->sensitivity) ok = put_u32(&c, MSGT_SENSITIVITY, p->sensitivity) == 0;
  if (ok && p->refid) ok = put_u64(&c, MSGT_REFID, p->refid) == 0;
  // The record's version only asks for ours to be announced.
  if (ok && p->version) ok = put_u32(&c, MSGT_VERSION, e->protocol_version) == 0;
  if (ok && p->ackid) ok = put_u64(&c, MSGT_ACKID, p->ackid) == 0;
  // The remaining count goes with each syncid even at 0, and so does MSGT_SYNCREF below, which can
  // also go alone when only syncref is set.
  if (ok && p->syncid) {
    ok = put_u64(&c, MSGT_SYNCID, p->syncid) == 0;
    if (ok) ok = put_u16(&c, MSGT_SYNC_LEFT, p->sync_left) == 0;
  }
  if (ok && (p->syncid || p->syncref)) ok = put_u64(&c, MSGT_SYNCREF, p->syncref) == 0;
  if (ok && e2e && e2e->data && e2e->len) ok = tlv_add(&c, MSGT_E2E, e2e->len, e2e->data, 0) == 0;
  // A non-null data pointer with len 0 still produces an empty item, while null produces none. A
  // negative len fails the whole record with MSGP_NO_ROOM.
  if (ok && data) ok = len >= 0 && tlv_add(&c, MSGT_DATA, (uint32_t)len, data, 0) == 0;
  return ok ? c.pos : (int)MSGP_NO_ROOM;
}

// Reads one record per call; the caller repeats with the same cursor until is_last is 1. Address,
// e2e and data keep the pointers tlv_get handed out, without a copy, so the buffer must outlive
// their use.
int message_params_decode(CAPI*, TlvCursor* c, int status_only, MessageParams* p, PeerEntry* sender, Blob* data,
                          int* is_status, int* is_last) {
  memset(p, 0, sizeof *p);
  // The sender is wiped and refilled, so pass a scratch entry, not one living in a peer table.
  memset(sender, 0, sizeof *sender);
  memset(data, 0, sizeof *data);
  // A record without a status item is an ordinary incoming message, and message_params_widen_ids
  // relies on this preset to treat it as fresh.
  p->status = MSG_STATUS_RECEIVED;
  p->origin = 0;
  *is_status = 0;
  *is_last = 0;

  uint16_t tag = 0;
  uint32_t len = 0;
  const uint8_t* v = nullptr;
  // For START, id 5, START, id 6 the first call eats START, reads 5 and rewinds at the second
  // START; the next call eats that one, reads 6 and reports the last record.
  if (tlv_get(c, &tag, &len, &v) != 0) return -1;  // the first item, whatever it is

  for (;;) {
    int32_t at = c->pos;
    // A failing tlv_get ends the record just like the end tag: the fields read so far stand and
    // the result is still 0.
    if (tlv_get(c, &tag, &len, &v) != 0 || tag == MSGT_END) {
      *is_last = 1;
      return 0;
    }
    if (tag == MSGT_START) {
      // Left for the next call, which takes it as its record's first item:
      // consuming it here would cost the next record its first field.
      c->pos = at;
      return 0;
    }
    if (status_only && !echo_tag(tag)) continue;
    switch (tag) {
      case MSGT_ID: take(&p->id, 8, len, v); break;
      case MSGT_TYPE: take(&p->type, 2, len, v); break;
      case MSGT_FLAGS: take(&p->flags, 8, len, v); break;
      case MSGT_CHANNEL: take(&p->channel, 2, len, v); break;
      case MSGT_GROUP: take(&p->groupid, 4, len, v); break;
      // The copy is taken after the width check, so an overlong uid leaves 0 in both places.
      case MSGT_UID:
        take(&p->uid, 4, len, v);
        sender->uid = p->uid;
        break;
      // The encoder sends strlen bytes without the terminator, so this must be read by its length,
      // not as a C string.
      case MSGT_ADDRESS:
        sender->address.len = len;
        sender->address.data = const_cast<uint8_t*>(v);
        break;
      case MSGT_EXPIRY: take(&p->expiry, 4, len, v); break;
      case MSGT_AGE_SENT: take(&p->age_sent, 4, len, v); break;
      case MSGT_AGE_RECV: take(&p->age_recv, 4, len, v); break;
      case MSGT_AGE_READ: take(&p->age_read, 4, len, v); break;
      case MSGT_TID: take(&p->tid, 8, len, v); break;
      case MSGT_USERDATA: take(&p->userdata, 8, len, v); break;
      case MSGT_SENSITIVITY: take(&p->sensitivity, 4, len, v); break;
      case MSGT_REFID: take(&p->refid, 8, len, v); break;
      case MSGT_VERSION: take(&p->version, 4, len, v); break;
      case MSGT_ACKID: take(&p->ackid, 8, len, v); break;
      case MSGT_SYNCID: take(&p->syncid, 8, len, v); break;
      case MSGT_SYNC_LEFT: take(&p->sync_left, 2, len, v); break;
      case MSGT_E2E:
        p->e2e.len = len;
        p->e2e.data = const_cast<uint8_t*>(v);
        break;
      case MSGT_DATA:
        data->len = len;
        data->data = const_cast<uint8_t*>(v);
        break;
      case MSGT_STATUS:
        take(&p->status, 2, len, v);
        *is_status = 1;
        break;
      // Until message_params_set_when runs, this field holds an age in seconds, not a time.
      case MSGT_AGE: take(&p->when, 8, len, v); break;
      case MSGT_AGE_MS: take(&p->age_ms, 8, len, v); break;
      case MSGT_ACTIVITY: take(&p->activity, 4, len, v); break;
      case MSGT_AUX_UID: take(&p->aux_uid, 4, len, v); break;
      case MSGT_TO_UID: take(&p->to_uid, 4, len, v); break;
      case MSGT_PROFILE_TIME: take(&p->profile_time, 4, len, v); break;
      // Unknown tags are passed over, as are MSGT_MEMBERS and MSGT_SYNCREF, which the encoder
      // writes.
      default: break;
    }
  }
}

// Turns the age into an absolute time in milliseconds: when 90, age_ms 250 and now 1000000 give
// 909750. Call it once per decoded record, since a second call would take the result for an age.
void message_params_set_when(MessageParams* p, uint64_t now_ms) {
  uint64_t age = 0;
  bool bad = __builtin_mul_overflow(p->when, (uint64_t)1000, &age) || __builtin_add_overflow(age, p->age_ms, &age);
  uint64_t when = now_ms - age;  // wraps when the age lies beyond now
  // An overflowed sum, an age beyond now or an implausible time all fall back to the time of
  // receipt.
  if (bad || age > now_ms || message_when_bogus(when, now_ms)) {
    LOG_BUG("message_decode", "`when` has bad value in incoming (check timestamp): %lu\n", (unsigned long)when);
    when = now_ms;
  }
  p->when = when;
}

// Puts the sender's uid in the upper half of 32-bit ids, so equal ids from different senders stay
// distinct: uid 7 and id 5 give 0x700000005. Run it once per record, because a refid widened here
// would take the own-id lookup on a second pass.
void message_params_widen_ids(CAPI* e, MessageParams* p, uint32_t sender_uid) {
  // A synced record with any other status is not fresh, and its short ids stay as they came.
  bool fresh = p->syncid == 0 || p->status == MSG_STATUS_RECEIVED || p->status == MSG_STATUS_RECEIVED_READ;
  const uint64_t high = (uint64_t)sender_uid << 32;
  if (p->id != 0 && p->id < (1ull << 32) && fresh) p->id |= high;
  // The id has already been widened by now; only the reference is left alone for channel messages
  // and system messages.
  if (p->channel != 0 || (p->flags & MSG_FLAG_SYSTEM) || p->refid == 0) return;
  if (p->refid < (1ull << 32)) {
    if (fresh) p->refid |= high;
  } else {
    // A wide reference may name a message of ours; if the lookup finds one, the local 32-bit id
    // replaces it, and on 0 the wide value stays.
    uint32_t own = e->own_message_id(p->refid);
    if (own) p->refid = own;
  }
}

void printMessageParams(const MessageParams* p) {
  LOG_E("channel: %u\n", (unsigned)p->channel);
  LOG_E("type: %u\n", (unsigned)p->type);
  LOG_E("expiry: %u\n", (unsigned)p->expiry);
  LOG_E("status: %u\n", (unsigned)p->status);
  LOG_E("origin: %u\n", (unsigned)p->origin);
  LOG_E("id: %lu\n", (unsigned long)p->id);
  LOG_E("refid: %lu\n", (unsigned long)p->refid);
  LOG_E("tid: %lu\n", (unsigned long)p->tid);
  LOG_E("syncid: %lu\n", (unsigned long)p->syncid);
  LOG_E("uid: %u\n", (unsigned)p->uid);
  LOG_E("groupid: %u\n", (unsigned)p->groupid);
  // Printed in decimal, so the presence-hidden bit alone shows as 2097152.
  LOG_E("flags: %lu\n", (unsigned long)p->flags);
  LOG_E("age sent: %u\n", (unsigned)p->age_sent);
  LOG_E("age recv: %u\n", (unsigned)p->age_recv);
  LOG_E("age read: %u\n", (unsigned)p->age_read);
  LOG_E("userdata: %lu\n", (unsigned long)p->userdata);
  LOG_E("sensitivity: %u\n", (unsigned)p->sensitivity);
  LOG_E("status_flags: %u\n", (unsigned)p->status_flags);
  // Shows an age or an absolute time, depending on whether message_params_set_when has run.
  LOG_E("when: %lu\n", (unsigned long)p->when);
}

void printMessageBundle(const RichInfo* r) {
  // Null strings are replaced by hand because passing null for %s is undefined.
  LOG_E("title: %s\n", r->title ? r->title : "(null)");
  LOG_E("subtitle: %s\n", r->subtitle ? r->subtitle : "(null)");
  LOG_E("message: %s\n", r->message ? r->message : "(null)");
  LOG_E("footer: %s\n", r->footer ? r->footer : "(null)");
  LOG_E("filepath: %s\n", r->filepath ? r->filepath : "(null)");
  LOG_E("fileurl: %s\n", r->fileurl ? r->fileurl : "(null)");
  LOG_E("filename: %s\n", r->filename ? r->filename : "(null)");
  LOG_E("mimetype: %s\n", r->mimetype ? r->mimetype : "(null)");
  LOG_E("custom: %s\n", r->custom ? r->custom : "(null)");
  LOG_E("filesize: %u\n", (unsigned)r->filesize);
  LOG_E("fileflags: 0x%lx\n", (unsigned long)r->fileflags);
  LOG_E("localflags: 0x%lx\n", (unsigned long)r->localflags);
  LOG_E("passthrough: %u\n", (unsigned)r->passthrough);
  LOG_E("url transfer size: %u\n", (unsigned)r->url_transfer_size);
  LOG_E("filetype: %u\n", (unsigned)r->filetype);
  LOG_E("filesubtype: %u\n", (unsigned)r->filesubtype);
  LOG_E("transfer_mode: %u\n", (unsigned)r->transfer_mode);
  LOG_E("progress: %d\n", (int)r->progress);
  LOG_E("source: %u\n", (unsigned)r->source);
  LOG_E("lat: %.2f\n", r->lat);
  LOG_E("lon: %.2f\n", r->lon);
  LOG_E("datalen: %d\n", (int)r->datalen);
}
