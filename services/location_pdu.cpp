// The location PDU: its codec, how one is sent, and what the client does
// with each one it receives.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"
#include "services/location.h"

namespace {

constexpr uint16_t kTagEnd = 2;
constexpr uint8_t kMessageType = 63;         // system message type of a PDU
constexpr uint32_t kPeerValidityS = 900;     // a peer's location without expiry
constexpr uint32_t kRequestSpacingS = 1800;  // between two accepted requests of a peer
// Grows the results array 256 ids at a time. That is more than the cap of 128 ids (512 / 4), so
// after one growth the cap stops further ids before the array can fill again.
constexpr uint32_t kResultsGrowth = 1024 / sizeof(uint32_t);
// The peers found that the next search can exclude: as many ids as a PDU
// can carry. Each is kept once.
constexpr uint32_t kResultsMax = LOCATION_PDU_MAX / sizeof(uint32_t);
constexpr int kSubscribeCheck = 1, kSubscribeShare = 2, kSubscribeCancel = 5;

// Peer expiry, fix and distance times and the PDU time stamps are all taken from this one clock,
// so they can be compared with each other. The spacing of a peer's requests is not: it runs on
// message time.
uint32_t now_s() { return (uint32_t)engine_clock_mono_s(); }

// ---- Codec -----------------------------------------------------------------

// One integer item of width bytes, left out when zero or when it does not fit.
void put_uint(TlvCursor* c, uint16_t tag, uint64_t value, uint32_t width) {
  // Hands over the first width bytes of the 64-bit value, which are its low-order bytes on a
  // little-endian machine. Zero needs no item because the decoder starts from a cleared record.
  if (value) tlv_add(c, tag, width, &value, 1);
}

void put_blob(TlvCursor* c, uint16_t tag, const Blob* b) {
  // Both tests matter: a length without data would have nothing to copy, and an empty blob reads
  // back as a missing one anyway.
  if (b->len && b->data) tlv_add(c, tag, b->len, b->data, 0);
}

// A little-endian integer of at most width bytes; a longer item leaves 0.
uint64_t take_uint(uint32_t len, const uint8_t* v, uint32_t width) {
  // Refuses the item instead of truncating it, so a 5-byte item for a 4-byte field reads as 0 and
  // not as its low part. Shorter items are normal since high-order zeros are not sent: the bytes
  // 0x84 0x03 give 0x84 + 0x300 = 900.
  if (len > width) return 0;
  uint64_t x = 0;
  for (uint32_t i = 0; i < len; i++) x |= (uint64_t)v[i] << (8 * i);
  return x;
}

// Copies nothing: the blob borrows the bytes at v, so they must outlive every use of the record.
// Consumers only read through it, despite the cast.
void take_blob(Blob* b, uint16_t tag, uint32_t len, const uint8_t* v) {
  b->type = tag;
  b->len = len;
  b->data = const_cast<uint8_t*>(v);
}

// Maps a wire tag to its field. A repeated tag overwrites the earlier value, and an unknown tag is
// skipped, so items added to the format later do not stop the decoding.
void read_item(LocationPdu* p, uint16_t tag, uint32_t l, const uint8_t* v) {
  switch (tag) {
    case 3: p->type = (uint8_t)take_uint(l, v, 1); break;
    case 4: p->id = take_uint(l, v, 8); break;
    case 5: p->search_id = (uint32_t)take_uint(l, v, 4); break;
    case 6: p->group_id = (uint32_t)take_uint(l, v, 4); break;
    case 7: p->uid = (uint32_t)take_uint(l, v, 4); break;
    case 8: take_blob(&p->address, tag, l, v); break;
    case 9: p->flags = (uint32_t)take_uint(l, v, 4); break;
    case 10: p->expiry = (uint32_t)take_uint(l, v, 4); break;
    case 11: p->latitude = (uint32_t)take_uint(l, v, 4); break;
    case 12: p->longitude = (uint32_t)take_uint(l, v, 4); break;
    case 13: p->accuracy = (uint32_t)take_uint(l, v, 4); break;
    case 14: p->age = (uint32_t)take_uint(l, v, 4); break;
    case 15: p->point_latitude = (uint32_t)take_uint(l, v, 4); break;
    case 16: p->point_longitude = (uint32_t)take_uint(l, v, 4); break;
    case 17: p->distance = (uint32_t)take_uint(l, v, 4); break;
    case 18: p->box_lat_delta = (uint32_t)take_uint(l, v, 4); break;
    case 19: p->box_lon_delta = (uint32_t)take_uint(l, v, 4); break;
    case 20: p->box_distance = (uint32_t)take_uint(l, v, 4); break;
    case 21: p->visibility = (uint16_t)take_uint(l, v, 2); break;
    case 22: p->extra_distance = (uint32_t)take_uint(l, v, 4); break;
    case 23: p->speed = (uint32_t)take_uint(l, v, 4); break;
    case 51: p->answer = (uint16_t)take_uint(l, v, 2); break;
    case 52: p->duration = (uint32_t)take_uint(l, v, 4); break;
    case 53: take_blob(&p->exclude, tag, l, v); break;
    case 54: take_blob(&p->results, tag, l, v); break;
    default: break;
  }
}

// ---- Receiving ---------------------------------------------------------------

int from_service(CAPI* e, const MessageParams* params) { return peer_uid_is_service(e, params->uid); }

// A PDU from a peer acts on that peer alone: one whose own uid, address or
// group id names anyone else is refused (0); otherwise the record is made to
// name the sender of the carrying message (1).
int names_sender(LocationPdu* pdu, const MessageParams* params, const char* sender) {
  // A missing sender counts as an empty address, so any address named in the PDU then fails the
  // length comparison below, before memcmp could touch the null pointer.
  size_t n = sender ? strlen(sender) : 0;
  if (pdu->uid && pdu->uid != params->uid) return 0;
  if (pdu->address.len && (pdu->address.len != n || memcmp(pdu->address.data, sender, n) != 0)) return 0;
  if (pdu->group_id && pdu->group_id != params->groupid) return 0;
  // From here the peer lookup and the events use the identity of the carrying message, even where
  // the PDU left these fields empty. The address blob borrows the sender string, which has to stay
  // valid until the dispatch is over.
  pdu->uid = params->uid;
  take_blob(&pdu->address, 8, (uint32_t)n, reinterpret_cast<const uint8_t*>(sender));
  pdu->group_id = params->groupid;
  return 1;
}

// What only the service may send: nearby results, windows, holds, answers.
int service_only(const LocationPdu* pdu) {
  // Any non-zero answer counts, whatever the type, because dispatch takes the answer path before
  // it looks at the type.
  return pdu->answer || pdu->type == LOCATION_PDU_NEARBY || pdu->type == LOCATION_PDU_WINDOW ||
         pdu->type == LOCATION_PDU_HOLD;
}

// Types not listed here are dispatched with a null peer, so their handlers and events must work
// from the PDU alone.
int needs_peer(uint8_t type) {
  return type == LOCATION_PDU_QUERY || type == LOCATION_PDU_SHARE || type == LOCATION_PDU_REQUEST ||
         type == LOCATION_PDU_NOTICE || type == LOCATION_PDU_CANCEL;
}

// Runs application code, so the handlers call it only after they have released the session lock.
// An empty address reaches the listener as null.
void raise_event(CAPI* e, uint64_t id, uint8_t type, uint16_t answer, uint32_t value, const Blob* address,
                 uint32_t gid) {
  INotify* l = e->get_listener(0);
  if (l) l->on_location(id, type, (uint8_t)answer, value, address && address->len ? address : nullptr, gid);
}

// The address an event names: the PDU's, else the peer record's.
const Blob* event_address(const LocationPdu* pdu, const PeerEntry* peer) {
  // A PDU from the service may identify the peer by uid or group id alone; the record found
  // through them then supplies the address.
  if (pdu->address.len || !peer) return &pdu->address;
  return &peer->address;
}

void raise_for(CAPI* e, const LocationPdu* pdu, const PeerEntry* peer, uint32_t value) {
  raise_event(e, pdu->id, pdu->type, pdu->answer, value, event_address(pdu, peer), pdu->group_id);
}

const char* peer_text(const PeerEntry* peer) {
  return peer->address.len ? reinterpret_cast<const char*>(peer->address.data) : nullptr;
}

// Every location field but the time of the last accepted request.
void clear_peer_location(PeerEntry* peer) {
  // The time is kept because a peer's location PDUs also come through here. Were it reset to 0
  // while loc_request_seen stays set, the next request would look more than 1800 s late and pass
  // the spacing check.
  uint32_t last = peer->loc_last_request_time;
  peer->loc_expiry = 0;
  peer->loc_distance_time = 0;
  peer->loc_distance = 0;
  peer->loc_speed = 0;
  peer->loc_flags = 0;
  peer->loc_latitude = 0;
  peer->loc_longitude = 0;
  peer->loc_accuracy = 0;
  peer->loc_fix_time = 0;
  peer->loc_last_request_time = last;
}

void collect_result(LocationState* L, const PeerEntry* peer) {
  // A group is collected under its group id, a single user under the uid.
  const uint32_t id = peer->gid ? peer->gid : peer_uid(peer);
  for (uint32_t i = 0; i < L->result_count; i++)
    if (L->results[i] == id) return;
  // Peers found beyond the cap are dropped silently; the ids already collected stay.
  if (L->result_count >= kResultsMax) return;
  if (L->result_count == L->result_capacity) {
    uint32_t grown = L->result_capacity + kResultsGrowth;
    uint32_t* r = static_cast<uint32_t*>(realloc(L->results, (size_t)grown * sizeof *r));
    // On failure realloc leaves the old block alone, and neither pointer nor capacity has been
    // changed, so the list stays usable without this id.
    if (!r) return;
    L->results = r;
    L->result_capacity = grown;
  }
  L->results[L->result_count++] = id;
}

// The service's answer to an own PDU.
int on_answer(CAPI* e, const LocationPdu* pdu, PeerEntry* peer) {
  // An answer to a query replaces what was known of the peer: the old position goes, and only an
  // expiry counted from now remains. The event is raised in any case, also without a peer or
  // session block.
  if (pdu->type == LOCATION_PDU_QUERY && peer && location_lock(e)) {
    clear_peer_location(peer);
    peer->loc_expiry = now_s() + pdu->expiry;
    location_unlock(e);
  }
  raise_for(e, pdu, peer, 0);
  return 0;
}

int on_query(CAPI* e, const LocationPdu* pdu, PeerEntry* peer) {
  if (!location_lock(e)) return -1;
  // The position is stored before the subscription check, so it stays stored even when the check
  // fails and the application gets no event. The distance just computed is what the check
  // receives.
  uint32_t distance = location_apply_peer(e, peer, pdu, 0);
  location_unlock(e);
  if (pdu->flags & LOCATION_FLAG_SUBSCRIBE &&
      e->subscribe_location(kSubscribeCheck, peer_text(peer), distance, 0, e->config.feature.loc_39) < 0)
    return -1;
  raise_for(e, pdu, peer, 0);
  return 0;
}

// A location request: the service's own asks for a fresh update; a peer's
// is accepted at most once per 1800 s of message time, counted from the
// latest request accepted (an earlier message time falls within it).
int on_request(CAPI* e, const MessageParams* params, const LocationPdu* pdu, PeerEntry* peer, int service) {
  SessionState* s = location_lock(e);
  if (!s) return -1;
  // A request from the service that names the system uid, or for which no peer was found, is about
  // the own location: the next update is forced and the application is asked for a fix. One that
  // names a peer is handled below like that peer's own request.
  if (service && (pdu->uid == e->get_system_uid() || !peer)) {
    e->location.force = 1;
    location_unlock(e);
    raise_event(e, 0, LOCATION_EVENT_FIX_WANTED, 0, 0, nullptr, 0);
    return 0;
  }
  if (!peer) {
    location_unlock(e);
    return -1;
  }
  if (pdu->address.len) {
    // Message time arrives in milliseconds. With the last request accepted at 10000 s, one at
    // 11799 s is refused and one at 11800 s accepted. The test t < last comes first because the
    // unsigned difference would wrap to a huge value and pass. loc_request_seen lets the first
    // request through whatever its time.
    uint32_t t = (uint32_t)(params->when / 1000);
    uint32_t last = peer->loc_last_request_time;
    if (peer->loc_request_seen && (t < last || t - last < kRequestSpacingS)) {
      location_unlock(e);
      return -1;
    }
    peer->loc_last_request_time = t;
    peer->loc_request_seen = 1;
  }
  location_unlock(e);
  raise_for(e, pdu, peer, pdu->duration);
  return 0;
}

int on_share(CAPI* e, const LocationPdu* pdu, PeerEntry* peer) {
  // In a share the accuracy field carries the distance of the share, not the precision of a fix.
  // No position is stored here.
  e->subscribe_location(kSubscribeShare, peer_text(peer), pdu->accuracy, pdu->duration, e->config.feature.loc_39);
  raise_for(e, pdu, peer, pdu->duration);
  return 0;
}

int on_cancel(CAPI* e, PeerEntry* peer) {
  if (!location_lock(e)) return -1;
  // Only the expiry is zeroed; the coordinates stay in the record. The lock is released before the
  // engine is called to end the subscription.
  peer->loc_expiry = 0;
  location_unlock(e);
  e->subscribe_location(kSubscribeCancel, peer_text(peer), 0, 0, 0);
  return 0;
}

int on_results(CAPI* e, const LocationPdu* pdu) {
  if (!location_lock(e)) return -1;
  LocationState* L = &e->location;
  // The start time of the running search doubles as its id, so results of an earlier search are
  // refused. Results with a non-zero duration are taken whatever their id.
  int current = pdu->search_id == L->search_time_s || pdu->duration != 0;
  if (current) L->results_time_s = now_s();
  location_unlock(e);
  if (!current) return -1;
  // The list is passed on as raw bytes borrowed from the received packet, with the lock already
  // released.
  INotify* l = e->get_listener(0);
  if (l) l->on_profile_list(pdu->id, pdu->results.data, (int32_t)pdu->results.len);
  return 0;
}

int on_hold(CAPI* e, const LocationPdu* pdu) {
  if (!location_lock(e)) return -1;
  // A new hold replaces the previous one, so it can also shorten it; a duration of 0 ends it at
  // once. The cast keeps the product in 64 bits: 5000 s is already 5,000,000,000 us, more than 32
  // bits hold.
  e->location.hold_until_us = engine_clock_us() + (uint64_t)pdu->duration * 1000000;
  location_unlock(e);
  return 0;
}

// The service opens a location window: updates for smaller moves until it ends.
int on_window(CAPI* e, const LocationPdu* pdu) {
  SessionState* s = location_lock(e);
  if (!s) return -1;
  uint64_t now = engine_clock_us();
  // A window that has run out is cleared first; otherwise its distance would still limit the new
  // window in the minimum taken below.
  if (s->loc_request_end_us && s->loc_request_end_us < now) {
    s->loc_request_end_us = 0;
    s->loc_request_value = 0;
  }
  uint64_t end = now + (uint64_t)pdu->duration * 1000000;
  // Overlapping windows merge into the later end and the smaller distance. If 100 m is in force, a
  // window with 50 m lowers it to 50, and one with 80 m after that leaves it at 50. A stored 0
  // means no distance is set yet.
  if (s->loc_request_end_us < end) s->loc_request_end_us = end;
  if (s->loc_request_value == 0 || s->loc_request_value > pdu->extra_distance)
    s->loc_request_value = pdu->extra_distance;
  e->location.force = 1;
  location_unlock(e);
  // The window is part of the session state, so it is saved, and only after the unlock, since
  // saving must not happen under the lock.
  save_settings(e);
  return 0;
}

// The service's answer to a nearby search carries its results: they go
// where results go, not to the application as a bare answer.
int is_results(const LocationPdu* pdu) { return pdu->type == LOCATION_PDU_NEARBY && pdu->results.len; }

// Answers are sorted out first, so an answered query or share never reaches the handler of its
// type. Handlers that dereference the peer are guarded here with -1. Types without a case, such as
// an update or an unsubscribe, are ignored with 0.
int dispatch(CAPI* e, const MessageParams* params, const LocationPdu* pdu, PeerEntry* peer, int service) {
  if (pdu->answer && !is_results(pdu)) return on_answer(e, pdu, peer);
  switch (pdu->type) {
    case LOCATION_PDU_CANCEL: return peer ? on_cancel(e, peer) : -1;
    case LOCATION_PDU_QUERY: return peer ? on_query(e, pdu, peer) : -1;
    case LOCATION_PDU_NOTICE:
      if (!peer) return -1;
      raise_for(e, pdu, peer, 0);
      return 0;
    case LOCATION_PDU_REQUEST: return on_request(e, params, pdu, peer, service);
    case LOCATION_PDU_SHARE: return peer ? on_share(e, pdu, peer) : -1;
    case LOCATION_PDU_NEARBY: return on_results(e, pdu);
    case LOCATION_PDU_HOLD: return on_hold(e, pdu);
    case LOCATION_PDU_WINDOW: return on_window(e, pdu);
    default: return 0;
  }
}

}  // namespace

// ---- Codec -------------------------------------------------------------------

int location_pdu_encode(const LocationPdu* p, Blob* out, uint8_t* buf, uint32_t size) {
  const uint8_t end_value = 0;
  const uint32_t end_room = 2;  // the end item: header and one byte
  // The output is set to an empty blob before the checks, so a caller that gets -1 does not see a
  // stale length.
  if (out) *out = Blob{0, 0, buf};
  if (!p || !buf || size < end_room) return -1;
  TlvCursor c;
  // The cursor is told the buffer is two bytes shorter than it is: with 512 bytes the fields may
  // use 510. Restoring the full size just before the end item guarantees it a place even when
  // fields had to be left out.
  tlv_init(&c, buf, size - end_room);
  put_uint(&c, 3, p->type, 1);
  put_uint(&c, 4, p->id, 8);
  put_uint(&c, 5, p->search_id, 4);
  put_uint(&c, 9, p->flags, 4);
  put_uint(&c, 6, p->group_id, 4);
  put_uint(&c, 7, p->uid, 4);
  put_blob(&c, 8, &p->address);
  put_blob(&c, 53, &p->exclude);
  put_blob(&c, 54, &p->results);
  put_uint(&c, 52, p->duration, 4);
  put_uint(&c, 10, p->expiry, 4);
  put_uint(&c, 22, p->extra_distance, 4);
  put_uint(&c, 23, p->speed, 4);
  put_uint(&c, 21, p->visibility, 2);
  put_uint(&c, 51, p->answer, 2);
  put_uint(&c, 11, p->latitude, 4);
  put_uint(&c, 12, p->longitude, 4);
  put_uint(&c, 13, p->accuracy, 4);
  put_uint(&c, 14, p->age, 4);
  put_uint(&c, 15, p->point_latitude, 4);
  put_uint(&c, 16, p->point_longitude, 4);
  put_uint(&c, 17, p->distance, 4);
  put_uint(&c, 18, p->box_lat_delta, 4);
  put_uint(&c, 19, p->box_lon_delta, 4);
  put_uint(&c, 20, p->box_distance, 4);
  c.size = size;
  tlv_add(&c, kTagEnd, 1, &end_value, 0);
  if (out) out->len = (uint32_t)c.pos;
  return 0;
}

int location_pdu_decode(const void* data, int32_t len, LocationPdu* pdu) {
  memset(pdu, 0, sizeof *pdu);
  // Returns after the clearing, so the caller can read the record as all zeros even when there was
  // no data.
  if (len < 1) return len;
  if (!data) return -1;
  TlvCursor c;
  tlv_init(&c, const_cast<void*>(data), (uint32_t)len);
  uint16_t tag;
  uint32_t l;
  const uint8_t* v;
  // Stops at the end item and ignores bytes after it. If reading fails first, the cursor position
  // tells the cases apart: at the end of the data the end item was absent (-2), before it an item
  // was malformed (-1).
  while (tlv_get(&c, &tag, &l, &v) == 0) {
    if (tag == kTagEnd) return 2;
    read_item(pdu, tag, l, v);
  }
  return (uint32_t)c.pos >= (uint32_t)len ? -2 : -1;
}

// ---- Sending -------------------------------------------------------------------

int location_send_pdu(CAPI* e, const char* address, uint32_t gid, uint8_t type, LocationPdu* pdu) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = e->new_message_id();
  p.groupid = gid;
  p.type = kMessageType;
  p.channel = 0;
  p.expiry = (int32_t)0xFFFFFFFFu;
  p.flags = MSG_FLAG_SYSTEM;
  // A blank address is treated as none, so that together with group id 0 it selects the service as
  // the receiver.
  if (str_is_blank(address)) address = nullptr;
  if (!address && gid == 0) p.uid = e->get_system_uid();
  // Writes into the caller's record, so a received record passed on from here loses its type and
  // answer.
  pdu->type = type;
  pdu->answer = 0;
  uint8_t buf[LOCATION_PDU_MAX];
  Blob out;
  if (location_pdu_encode(pdu, &out, buf, sizeof buf) != 0) return -1;
  // Takes the session lock itself, so the caller must not hold it. The time is noted before the
  // message is handed over and stays even if that fails; without a session block the PDU is still
  // sent.
  if (location_lock(e)) {
    e->location.pdu_sent_s = now_s();
    location_unlock(e);
  }
  return e->message(&p, address, out.data, (int32_t)out.len);
}

// ---- Receiving -------------------------------------------------------------------

int location_process_pdu(CAPI* e, MessageParams* params, const char* sender, const void* data, int32_t len) {
  LocationPdu pdu;
  location_pdu_decode(data, len, &pdu);  // a malformed tail leaves what came before
  // The time of reception is noted before any check, so refused and typeless packets count as
  // well.
  if (location_lock(e)) {
    e->location.pdu_received_s = now_s();
    location_unlock(e);
  }
  if (!params || pdu.type == 0) return 0;
  int service = from_service(e, params);
  // A peer's PDU must pass both tests before any record is looked up, and names_sender also
  // rewrites it to name the sender. The service's PDUs skip this, since they legitimately name
  // other peers.
  if (!service && (service_only(&pdu) || !names_sender(&pdu, params, sender))) return -1;
  // The record is the installed account's while the hold lasts.
  return account_call_held(e, "location", 0, [&](const AccountHold* account) {
    PeerEntry* peer = nullptr;
    // The lookup runs inside the account hold and the peer is used only within this call, as is
    // the decoded record, whose blobs point into data and sender.
    if (needs_peer(pdu.type)) peer = get_peer_or_group_counted(e, account, pdu.uid, &pdu.address, pdu.group_id, 1);
    return dispatch(e, params, &pdu, peer, service);
  });
}

uint32_t location_apply_peer(CAPI* e, PeerEntry* peer, const LocationPdu* pdu, int collect) {
  if (!peer) return 0;
  // Clearing comes first, so a PDU without a position erases the one known before, along with its
  // expiry. A coordinate of 0 cannot be told from an absent field and counts as missing.
  clear_peer_location(peer);
  if (!pdu->latitude || !pdu->longitude) return 0;
  uint32_t now = now_s();
  peer->loc_latitude = pdu->latitude;
  peer->loc_longitude = pdu->longitude;
  peer->loc_accuracy = pdu->accuracy;
  peer->loc_speed = pdu->speed;
  peer->loc_flags = pdu->flags;
  // The age is turned into a time on the own clock: an age of 60 s received at 5000 gives 4940.
  // Without an age the fix time stays 0, meaning unknown. The expiry falls back to 900 s, here
  // 5900.
  if (pdu->age) peer->loc_fix_time = now - pdu->age;
  peer->loc_expiry = now + (pdu->expiry ? pdu->expiry : kPeerValidityS);
  const LocationFix* current = &e->session->loc_reported;
  LocationFix own = *current, there;
  GeoResult r;
  // The distance is measured from the last accepted own fix. If there is none, or the peer's point
  // cannot be unpacked, the distance and its time keep the 0 set by the clearing, but the position
  // is stored all the same.
  if (current->valid && geo_unpack(pdu->latitude, pdu->longitude, &there) == 0 && geo_distance(&own, &there, &r) == 0) {
    peer->loc_distance = (uint32_t)lroundf(r.distance);
    peer->loc_distance_time = now;
  }
  // Reached only with a position present, so a peer without one never enters the results; a peer
  // whose distance could not be computed does.
  if (collect && e->location.search_started) collect_result(&e->location, peer);
  return peer->loc_distance;
}

int location_restore_peer(CAPI* e, PeerEntry* peer, const Blob* stored) {
  if (!stored || !stored->len) return -1;
  LocationPdu pdu;
  // The result is not checked: whatever could be read is applied, and a blob without a position
  // clears the peer's location while still returning 0. Age and expiry in the stored packet are
  // counted from now, not from when it was stored.
  location_pdu_decode(stored->data, (int32_t)stored->len, &pdu);
  if (!location_lock(e)) return -1;
  location_apply_peer(e, peer, &pdu, 1);
  location_unlock(e);
  return 0;
}
