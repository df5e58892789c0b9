// The login exchange: request, challenge, response, redirects, and the
// retry delays of the worker's connection attempts.
#include "engine/login.h"

#include <errno.h>
#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/dispatch.h"
#include "engine/frames.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/upcalls.h"
#include "engine/worker.h"
#include "runtime/binutil.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"

namespace {

// Delays in this file are in microseconds and the stored wall-clock times in whole seconds, so
// values cross over by multiplying or dividing by this constant. Mixing the two puts a delay out
// by a factor of a million.
constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kResponseMinUs = 10 * kSecondUs;
constexpr uint64_t kResponseMaxUs = 30 * kSecondUs;
// Compared inclusively in login_response_decode: clocks 4.999999 s apart still count as agreeing,
// while a difference of exactly 5 s does not.
constexpr uint32_t kServerTimeSlackUs = 4999999;
constexpr uint32_t kOnpremQuietS = 900;  // an on-premise server that redirects within 15 minutes
constexpr uint32_t kOnpremShortS = 300;
constexpr uint32_t kOnpremSettleS = 60;
constexpr size_t kHostTextMax = 253;  // longest DNS name a redirect may name

// Request items.
enum : uint16_t {
  R_TID = 3,
  R_INSTALLATION = 4,
  R_BATCH_ARG = 5,
  R_FEATURE_BYTE = 6,
  R_NETWORK = 7,
  R_PLATFORM = 8,
  R_FEATURE_WORD = 9,
  R_FLAGS = 10,
  R_DIGEST = 11,
  R_LINKED_UID = 13,
  R_PROTOCOL = 14,
  R_API = 15,
  R_ONPREM_COOKIE = 16,
  R_AID = 17,
  R_SESSION_LENGTH = 18,
  R_SERVER_TIME = 19,
  R_LOGIN_MODE = 23,
  R_LOGIN_TIME = 24,
  R_PRESENCE = 25,
  R_OS = 26,
  R_OPERATOR = 27,
  R_BUILD = 29,
  R_SUM = 30,
  R_PREV_UID = 33,
  R_PREV_AID = 34,
  R_PREV_INSTALLATION = 35,
  R_VALUE_30 = 36,
  R_SYNC = 37,
  R_PROFILE_TIME = 38,
  R_FAILED = 42,
  R_SINCE_REDIRECT = 43,
  R_GATEWAY = 46,
  R_LOCATION_AGES = 47,
  R_PREV_PROTOCOL = 49,
  R_EXTRA_0 = 50,
  R_ECHO = 60,
  R_LOGIN_MODE_TEXT = 65,
};

// Client flag bits.
enum : uint32_t {
  F_ONLINE = 0x1,
  F_NO_CONFIG = 0x8,
  F_REDIRECTED = 0x100,
  F_DATABASE = 0x400,
  F_NEW_ADDRESS = 0x800,
  F_ONPREM = 0x1000,
  F_E2E = 0x2000,
  F_B_BASE = 0x50000,
  F_FRESH = 0x80000,
  F_DEVICE = 0x1000000,
};

// These are bit positions, not masks like the client flags above. They are used as a shift,
// (server_flags >> 12) & 1, so testing server_flags & SERVER_FLAG_SYNC would read bits 2 and 3
// instead.
enum : uint32_t {
  SERVER_FLAG_KEEPALIVE_DOUBLE = 8,
  SERVER_FLAG_SYNC = 12,
  SERVER_FLAG_LINKED = 14,
  SERVER_FLAG_SFU = 16
};

int stopping(CAPI* e) { return e->stop_reason.load() != 0; }
uint32_t wall_s() { return (uint32_t)engine_clock_s(); }

// A cursor that remembers the first item that did not fit.
struct Writer {
  TlvCursor c;
  int bad = 0;
  // A failure is sticky: bad is never reset, so one item that does not fit makes
  // login_request_encode return -1 for the whole body and a truncated request is never sent.
  void u(uint16_t tag, uint64_t v, uint32_t width) {
    if (tlv_add(&c, tag, width, &v, 1) != 0) bad = 1;
  }
  void bytes(uint16_t tag, const void* data, uint32_t len) {
    if (tlv_add(&c, tag, len, data, 0) != 0) bad = 1;
  }
};

INotify* default_notify(CAPI* e) { return e->default_listener >= 0 ? e->listeners[e->default_listener] : nullptr; }

// A delay, capped so that no single answer parks the worker for long: it
// looks again after the cap.
int64_t capped(uint64_t us) {
  uint64_t cap = (uint64_t)LOGIN_RETRY_CAP_S * kSecondUs;
  // Zero becomes 1 because start_login returns 0 for a completed login and negative numbers for
  // its stops; a retry delay therefore has to stay positive.
  return (int64_t)(us > cap ? cap : (us ? us : 1));
}

// The parts of a host text a redirect may name: a DNS name or an address
// text, nothing that could change what it is compared or logged as.
int host_text_usable(const char* text, size_t n) {
  // The upper limit also means that an accepted redirect host, at most 253 characters, fits with
  // its terminator into the 254-byte copy that apply_redirect makes of the answering host.
  if (n == 0 || n > kHostTextMax) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':' || c == '_'))
      return 0;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries and small state changes
// ---------------------------------------------------------------------------

int has_linked_uid(CAPI* e) { return e->linked_uid != 0; }

int server_sync_enabled(CAPI* e) {
  // Until a login response has been recorded there are no server flags to judge by, so sync counts
  // as enabled. Afterwards bit 12 of the flags decides.
  if (!e->session || !e->session->login_response_s) return 1;
  return (__atomic_load_n(&e->server_flags, __ATOMIC_RELAXED) >> SERVER_FLAG_SYNC) & 1;
}

// The conditional binds more loosely than ||, so either a non-empty address or a non-zero gid
// gives 1.
int has_destination(const char* address, uint32_t gid) { return (address && address[0]) || gid ? 1 : 0; }

// True for refusal types 0xC0 to 0xFF, the range start_login treats as an authentication failure.
// The mask alone would also accept 0x1C0, which has both bits set, hence the separate upper bound.
int login_refused_by_auth(CAPI* e) {
  return e->session && (e->session->refusal_type & 0xC0) == 0xC0 && e->session->refusal_type <= 0xFF;
}

// Forgets failures counted against the old address. With address_logins back at 0 the next request
// again carries F_NEW_ADDRESS, the sync position and the profile time. Only the saved counter is
// changed under the session lock, because save_settings reads it from other threads.
void login_address_changed(CAPI* e) {
  session_lock(e);
  if (e->session) e->session->failed_logins = 0;
  session_unlock(e);
  e->login.failed_run = 0;
  e->login.address_logins = 0;
}

void login_state_clear(CAPI* e) {
  LoginState* l = &e->login;
  // The worker owns the run's failure count; it clears it before its next
  // attempt.
  e->worker.clear_failed_run = 1;
  l->address_logins = 0;
  l->ttl_end_s = 0;
  l->notice = 0;
  l->has_acked_seq = 0;
  l->challenge_flags = 0;
  l->onprem_down = 0;
  l->redirect_wait_s = 0;
  l->redirect_from_onprem = 0;
}

// ---------------------------------------------------------------------------
// Digest
// ---------------------------------------------------------------------------

void login_digest(CAPI* e, uint32_t uid, uint32_t word, const uint8_t* token_cookie, uint32_t cookie_len,
                  const uint8_t* server, uint32_t server_len, const char* app_id, uint8_t out[LOGIN_DIGEST_SIZE]) {
  // Zeroed up front so that the early return leaves defined bytes in out; the function has no
  // return value to report that case.
  memset(out, 0, LOGIN_DIGEST_SIZE);
  if (ensure_tls_object(e) != 0) return;
  uint8_t uid_le[4], word_le[4];
  // Shifting fixes the byte order as least significant first on every host: 0x01020304 is hashed
  // as 04 03 02 01.
  for (int i = 0; i < 4; i++) {
    uid_le[i] = (uint8_t)(uid >> (8 * i));
    word_le[i] = (uint8_t)(word >> (8 * i));
  }
  // The pieces are hashed in this order, so moving one or changing its width changes every digest.
  // The word is the login time on a first attempt and the challenge's argument on the second. A
  // null app_id adds no bytes.
  SslPiece pieces[5] = {
      {uid_le, 4},
      {word_le, 4},
      {token_cookie, cookie_len},
      {server, server_len},
      {app_id, app_id ? strlen(app_id) : 0},
  };
  e->tls->sha256(0, pieces, 5, out);
}

// ---------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------

int login_request_encode(CAPI* e, uint8_t* body, uint32_t size, const uint8_t* digest, uint32_t digest_len,
                         int redirect_count, int attempt) {
  // The body has two halves. The first is written only on attempt 0, the second only when there is
  // a digest. So a first request without a held cookie carries the first half, one with a cookie
  // carries both, and the answer to a challenge carries the second alone. A body with both halves
  // contains R_FLAGS twice, with different values.
  SessionState* st = e->session;
  ServerState* sv = &e->servers;
  LoginState* l = &e->login;
  const FeatureConfig* fc = &e->config.feature;
  const SessionConfig* sc = &e->config.session;
  Writer w;
  tlv_init(&w.c, body, size);

  uint32_t common = 0;
  if (__atomic_load_n(&e->storage_enabled, __ATOMIC_RELAXED)) common |= F_DATABASE;
  if (onprem_in_use(e)) common |= F_ONPREM;
  if (e->fresh_state || l->first_login) common |= F_FRESH;
  if (e->worker.device_flag) common |= F_DEVICE;
  int online = is_presence_online(e, 0);

  if (attempt == 0) {
    uint32_t flags_a = common;
    if (online) flags_a |= F_ONLINE;
    if (e->e2e_level) flags_a |= F_E2E;
    w.u(R_TID, e->token_id, 8);
    w.u(R_AID, e->app_account_id, 4);
    w.u(R_PLATFORM, e->platform, 1);
    w.u(R_BUILD, LOGIN_BUILD_TIME, 4);
    w.u(R_PROTOCOL, e->protocol_version, 4);
    w.u(R_API, e->api_version, 4);
    w.u(R_OS, e->os_version, 4);
    if (st && st->prev_protocol_version && st->prev_protocol_version != e->protocol_version)
      w.u(R_PREV_PROTOCOL, st->prev_protocol_version, 4);
    if (fc->value_3) w.u(R_FEATURE_BYTE, fc->value_3, 1);
    if (fc->value_4) w.u(R_FEATURE_WORD, fc->value_4, 4);
    uint64_t server_time = st ? st->server_time_us : 0;
    // The stored time may be in seconds or microseconds. A value above 4294967295 is taken as
    // microseconds: 1700000000000000 is sent as 1700000000, while 1700000000 goes out unchanged.
    if (server_time > UINT32_MAX) server_time /= kSecondUs;
    w.u(R_SERVER_TIME, server_time, 8);
    if (st && st->failed_logins) w.u(R_FAILED, st->failed_logins, 2);
    uint32_t login_s = st ? st->login_response_s : 0;
    // Reported only while the redirect is newer than the last accepted login and the server in use
    // is not on-premise; after a later login the age no longer matters.
    if (!onprem_in_use(e) && sv->redirect_time_s && sv->redirect_time_s > login_s)
      w.u(R_SINCE_REDIRECT, (uint32_t)(wall_s() - sv->redirect_time_s), 4);
    uint32_t activity_s = st ? st->last_activity_s : 0;
    // Length of the previous session: login at 1000 and last activity at 1600 give 600. The
    // comparison also keeps the unsigned subtraction from wrapping when no activity followed the
    // login.
    if (login_s && activity_s > login_s) w.u(R_SESSION_LENGTH, activity_s - login_s, 4);
    // Sum of the values sent as R_TID, R_BUILD, R_AID and R_PLATFORM. Whoever changes the source
    // of one of those items has to change it here as well.
    w.u(R_SUM, e->token_id + LOGIN_BUILD_TIME + e->app_account_id + e->platform, 8);
    if (onprem_strict(e) && sv->redirect.echo_value && sv->redirect.onprem_cookie)
      w.u(R_ECHO, sv->redirect.echo_value, 4);
    w.u(R_FLAGS, flags_a, 4);
    // The previous owner's identifiers are sent only when both the old and the current one are
    // known and they differ, so their presence in the request signals a change of owner.
    if (st && e->app_account_id && st->owner_account_id && e->app_account_id != st->owner_account_id)
      w.u(R_PREV_AID, st->owner_account_id, 4);
    if (st && e->uid && st->owner_uid && e->uid != st->owner_uid) w.u(R_PREV_UID, st->owner_uid, 4);
    if (e->linked_uid) w.u(R_LINKED_UID, e->linked_uid, 4);
  }

  if (digest && digest_len) {
    uint32_t flags_b = F_B_BASE | common;
    if (redirect_count > 0 && attempt == 0) flags_b |= F_REDIRECTED;
    // address_logins is 0 until a login succeeds after an address change, a cleared login state or
    // an applied redirect. login_response_decode raises it, which ends the extra items below for
    // later logins.
    if (l->address_logins == 0) {
      flags_b |= F_NEW_ADDRESS;
      if (!sc->value_3 || !sc->own_address.data) flags_b |= F_NO_CONFIG;
    }
    if (e->worker.login_flags & 0x4) flags_b |= 0x4;
    if (online) flags_b |= F_ONLINE;
    l->presence_announced = (online && e->presence_setting) ? 1 : 0;

    w.u(R_LOGIN_TIME, l->digest_time, 4);
    w.bytes(R_DIGEST, digest, digest_len);
    w.u(R_INSTALLATION, e->installation_id, 4);
    w.u(R_NETWORK, e->network_type, 1);
    // Left out when it equals the gateway stored at the last accepted login, so an unchanged
    // network adds nothing to the request.
    if (e->gateway_mac && (!st || e->gateway_mac != st->login_gateway)) w.u(R_GATEWAY, e->gateway_mac, 8);
    if (st && e->installation_id && st->owner_installation_id && e->installation_id != st->owner_installation_id)
      w.u(R_PREV_INSTALLATION, st->owner_installation_id, 4);
    // On attempt 0 the first half has already written the platform; the second attempt lacks that
    // half and needs it here.
    if (attempt != 0) w.u(R_PLATFORM, e->platform, 1);
    // The acknowledgement travels only in this half. That is why send_loginrequest forgets the
    // debt only if a digest was sent and the login was accepted; otherwise it stays owed and goes
    // out again.
    if (queue_ack_owed(e)) w.u(R_BATCH_ARG, queue_ack_owed(e), 4);
    if (l->address_logins == 0) {
      const uint64_t position = st ? __atomic_load_n(&st->sync_position, __ATOMIC_RELAXED) : 0;
      if (position) w.u(R_SYNC, position, 8);
      uint32_t profile_time = e->get_contact_profile_time(0);
      if (profile_time) w.u(R_PROFILE_TIME, profile_time, 4);
    }
    if (e->presence_setting) w.u(R_PRESENCE, e->presence_setting, 4);
    w.u(R_FLAGS, flags_b, 4);
    // Two numbers share one item, the first in the upper 16 bits: 262 and 1 become 0x01060001. If
    // either is zero the item is omitted.
    if (e->worker.mcc && e->worker.mnc) w.u(R_OPERATOR, ((uint32_t)e->worker.mcc << 16) | e->worker.mnc, 4);
    if (st && st->login_value_30) w.u(R_VALUE_30, st->login_value_30, 4);
    for (int i = 0; i < 3; i++)
      if (st && st->login_extra[i]) w.u((uint16_t)(R_EXTRA_0 + i), st->login_extra[i], 4);
    uint32_t pending_age = e->areas.location->take_pending_age(e, 1);
    // The age of the last sent location fills the upper 32 bits and the pending age the lower: 120
    // and 30 become 0x780000001E. The cast has to come before the shift, or the upper half would
    // be lost.
    if (pending_age) w.u(R_LOCATION_AGES, ((uint64_t)e->areas.location->last_sent_age(e) << 32) | pending_age, 8);
    if (e->login_mode) {
      w.u(R_LOGIN_MODE, (uint32_t)e->login_mode, 4);
      if (e->login_mode_text) w.bytes(R_LOGIN_MODE_TEXT, e->login_mode_text, (uint32_t)strlen(e->login_mode_text));
    }
    // login_protocol zeroes challenge_flags before the first attempt, so this cookie leaves the
    // client only after a challenge has asked for it with bit 0.
    if ((l->challenge_flags & 1) && sv->redirect.onprem_cookie && sv->redirect.onprem_cookie_len)
      w.bytes(R_ONPREM_COOKIE, sv->redirect.onprem_cookie, sv->redirect.onprem_cookie_len);
  }
  return w.bad ? -1 : w.c.pos;
}

int send_loginrequest(CAPI* e, uint32_t argument, uint8_t* frame, uint32_t size, const uint8_t* digest,
                      uint32_t digest_len, int redirect_count, int attempt) {
  // Without this check the subtraction below would wrap to a huge room. The room is then held to
  // 0xFFFF because the header takes the body length as 16 bits.
  if (size < FRAME_HEADER_SIZE) return LOGIN_RESULT_FAILED;
  uint32_t room = size - FRAME_HEADER_SIZE;
  if (room > 0xFFFF) room = 0xFFFF;
  int body = login_request_encode(e, frame + FRAME_HEADER_SIZE, room, digest, digest_len, redirect_count, attempt);
  if (body < 0) {
    LOG_BUG("send_loginrequest", "login request does not fit\n");
    return LOGIN_RESULT_FAILED;
  }
  PacketHeader* h = reinterpret_cast<PacketHeader*>(frame);
  frame_header_set(h, FRAME_KIND_LOGIN, 1, (uint16_t)body, argument);
  int len = (int)frame_send_length(h);
  int sent = frame_send(e, frame, len);
  // The frame holds the digest and possibly the on-premise cookie. It is wiped before the send
  // result is looked at, so a failed send does not leave them on the caller's stack either.
  OPENSSL_cleanse(frame, (size_t)len);
  if (sent != len) return LOGIN_RESULT_FAILED;

  // One answer is awaited, for at most the response time-out: a server that
  // accepted the request and stays silent must not hold the worker.
  uint64_t limit = response_timeout(e);
  uint64_t began = engine_clock_us();
  int r;
  for (;;) {
    // The limit covers the whole wait, not each read: with 10 s allowed and 4 s spent, the next
    // read gets 6 s. Returning once spent reaches the limit also keeps limit - spent from
    // wrapping.
    uint64_t spent = engine_clock_us() - began;
    if (spent >= limit) return LOGIN_RESULT_FAILED;
    r = frame_read(e, limit - spent);
    if (r == 8) break;
    if (r < 0) return LOGIN_RESULT_FAILED;
  }
  PacketHeader* answer = frame_last(e);
  int result = answer->type;
  if (digest && result == LOGIN_RESULT_OK) {
    session_lock(e);
    queue_ack_forget(e);
    session_unlock(e);
  }
  // Handed on as an ordinary failure, so start_login picks a retry delay. The count of such
  // answers lasts until a redirect arrives or the login state is cleared.
  if (result == LOGIN_RESULT_ONPREM_DOWN) {
    e->set_connection_status(CONN_ONPREM_DOWN, 0);
    e->login.onprem_down++;
    LOG_E("kestro - onpremise server is not running: attempts %u\n", (unsigned)e->login.onprem_down);
    return LOGIN_RESULT_FAILED;
  }
  if (result == LOGIN_RESULT_REDIRECT) {
    e->login.onprem_down = 0;
    tls_session_drop(e, 0);
    if (onprem_strict(e)) {
      session_lock(e);
      // An expiry equal to the current second already counts as run out, in redirect_restore as in
      // connect_and_login. If the redirect has a body, apply_redirect sets a new expiry right
      // after.
      e->servers.redirect_expiry_s = wall_s();
      session_unlock(e);
    }
    apply_redirect(e, e->recv_buffer + FRAME_HEADER_SIZE, e->worker.recv_len, 1);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Response
// ---------------------------------------------------------------------------

namespace {

// The returned pointer refers into the received body and nothing is copied, so it must be used
// before another frame is read. If item 10 is missing, the result is a null pointer with length 0.
int decode_challenge(CAPI* e, const uint8_t* body, uint32_t len, const uint8_t** value, uint32_t* value_len) {
  *value = nullptr;
  *value_len = 0;
  // Items in order; the bytes (10) end the reading, so flags count only
  // before them.
  tlv_walk(body, len, 0, [&](uint16_t type, const uint8_t* v, uint32_t n) {
    if (type == 8) {
      // Kept in two places: login_request_encode tests bit 0 of the login copy for the on-premise
      // cookie, while server_flags serves the general flag queries.
      tlv_take_uint(&e->login.challenge_flags, v, n);
      session_lock(e);
      __atomic_store_n(&e->server_flags, e->login.challenge_flags, __ATOMIC_RELAXED);
      session_unlock(e);
    } else if (type == 10) {
      *value = v;
      *value_len = n;
      return 1;
    }
    return 0;
  });
  return 0;
}

void set_linked_address(CAPI* e, const uint8_t* v, uint32_t n) {
  linked_address_set(e, reinterpret_cast<const char*>(v), (int)n);
}

}  // namespace

int login_response_decode(CAPI* e, int mode, const uint8_t* body, uint32_t len, const uint8_t** value,
                          uint32_t* value_len) {
  const uint8_t* dummy_v = nullptr;
  uint32_t dummy_n = 0;
  if (!value) value = &dummy_v;
  if (!value_len) value_len = &dummy_n;
  if (mode == LOGIN_RESULT_CHALLENGE) return decode_challenge(e, body, len, value, value_len);

  SessionState* st = e->session;
  LoginState* l = &e->login;
  // A response names only what applies to it, so values of an earlier login are reset first.
  // Otherwise an omitted item would leave the old restriction, notice or sequence number in force.
  l->notice = 0;
  session_lock(e);
  __atomic_store_n(&e->server_flags, 0u, __ATOMIC_RELAXED);
  session_unlock(e);
  l->call_restrictions = 0;
  l->has_acked_seq = 0;
  l->acked_seq = 0;
  e->server_extra_s = 0;
  dispatch_forget_sender(e);

  // The two got_ flags postpone applying a config block until the walk is over and the lock
  // released. mark records that something worth writing at once has changed.
  int got_session = 0, got_feature = 0, mark = 0;
  // Each item is applied under the session lock (save_settings reads the
  // saved fields on application threads); listeners are called after it is
  // released.
  tlv_walk(body, len, 0, [&](uint16_t type, const uint8_t* v, uint32_t n) {
    int uid_mapping = 0;
    session_lock(e);
    switch (type) {
      case 3: tlv_take_uint(&e->login_response_id, v, n); break;
      case 8: {
        uint32_t flags = 0;
        tlv_take_uint(&flags, v, n);
        __atomic_store_n(&e->server_flags, flags, __ATOMIC_RELAXED);
        break;
      }
      case 9:
        if (st) {
          tlv_take_uint(&st->server_time_us, v, n);
          st->server_time_local_us = engine_clock_us();
        }
        break;
      case 10:
        if (n <= COOKIE_MAX) cookie_store(e, e->servers.host, v, n, 0);
        break;
      case 11: {
        uint32_t ttl = 0;
        tlv_take_uint(&ttl, v, n);
        // The server sends a duration; storing the end time lets later code compare it directly
        // with the clock. At 1000, a duration of 600 is stored as 1600.
        l->ttl_end_s = wall_s() + ttl;
        break;
      }
      case 15:
        tlv_take_uint(&l->acked_seq, v, n);
        l->has_acked_seq = n <= 2;
        break;
      case 17: tlv_take_uint(&l->call_restrictions, v, n); break;
      case 23: tlv_take_uint(&e->server_extra_s, v, n); break;
      case 24:
        e->call_area->reset_ice_provider(e);
        if (st) state_set_text(e, &st->ice_url, reinterpret_cast<const char*>(v), (int)n);
        mark = 1;
        break;
      case 30:
        if (st) {
          uint32_t x = 0;
          tlv_take_uint(&x, v, n);
          // Only a different value asks for a save, so a server that repeats the same number at
          // each login causes no extra write.
          if (x != st->login_value_30) mark = 1;
          st->login_value_30 = x;
        }
        break;
      case 31:
        if (st) tlv_take_uint(&st->turn_transport, v, n);
        mark = 1;
        break;
      case 39: tlv_take_uint(&l->notice, v, n); break;
      case 40: {
        uint32_t linked = 0;
        tlv_take_uint(&linked, v, n);
        e->linked_uid.store(linked);
        break;
      }
      case 41:
        set_linked_address(e, v, n);
        uid_mapping = 1;
        mark = 1;
        break;
      case 42:
        if (st) {
          tlv_take_uint(&st->msgid_bits, v, n);
          // One byte holds two sets of four bits: 0x53 gives forced 5 and values 3. Both are
          // cleared further down if the response lacks the linked flag.
          st->msgid_forced = (uint8_t)(st->msgid_bits >> 4);
          st->msgid_values = (uint8_t)(st->msgid_bits & 0x0F);
        }
        break;
      case 45:
        if (st) tlv_take_uint(&st->contact_permission, v, n);
        break;
      case 48:
      case 49:
        // The raw block is swapped, and decoded, under the lock the
        // session-state writer and the readers of its views take (held here).
        config_block_take(e, type == 49, v, n);
        (type == 48 ? got_session : got_feature) = 1;
        mark = 1;
        break;
      case 51:
      // The text in the item need not end in a zero byte, so the precision bounds what is printed
      // to the item's length.
      case 52: log_printf(0, nullptr, "I%s: %.*s\n", log_time_text(), (int)n, reinterpret_cast<const char*>(v)); break;
      default: break;
    }
    session_unlock(e);
    if (uid_mapping) {
      INotify* nl = default_notify(e);
      if (nl) nl->on_uid_mapping(e->get_linked_uid(), e->linked_address.load(), nullptr);
    }
    return 0;
  });

  if (got_session) session_config_apply(e, 1);
  if (got_feature) feature_config_apply(e, 1);

  session_lock(e);
  if (st && st->server_time_us) {
    uint64_t local = wallclock_us();
    // The smaller time is taken from the larger because an unsigned difference cannot be negative.
    // A clock 3 s ahead and one 3 s behind both give 3000000, which is within the slack and clears
    // the local reference time.
    uint64_t diff = local > st->server_time_us ? local - st->server_time_us : st->server_time_us - local;
    if (diff <= kServerTimeSlackUs) st->server_time_local_us = 0;
  }

  config_call_limit_apply(e);

  uint32_t now = wall_s();
  e->login_time_s = now;
  if (st) {
    st->login_response_s = now;
    st->last_activity_s = now;
  }
  // From here the login counts as done: connect_and_login returns 0 on this flag whatever result
  // code it holds.
  e->logged_in = 1;
  l->failed_run = 0;
  l->address_logins++;

  // Tested after the walk because the flags item may follow the linked items in the body. Without
  // bit 14, a linked uid, address or id setting is dropped, even one that came in this same
  // response.
  if (!((e->server_flags >> SERVER_FLAG_LINKED) & 1)) {
    e->linked_uid.store(0);
    if (st && st->linked_address) set_linked_address(e, nullptr, 0);
    if (st) {
      st->msgid_forced = 0;
      st->msgid_values = 0;
    }
  }

  if (st) {
    // Traces of earlier refusals and failures are removed together, and only if there are any, so
    // a plain repeated login does not force a save through mark.
    if (e->worker.hold_until_us.load() || st->refusal_type || st->refused_token_id || st->authfail_clears ||
        st->failed_logins || st->login_token_id != e->token_id) {
      e->worker.hold_until_us.store(0);
      st->refusal_type = 0;
      st->refused_token_id = 0;
      st->authfail_clears = 0;
      st->failed_logins = 0;
      st->login_token_id = e->token_id;
      mark = 1;
    }
    st->login_gateway = e->gateway_mac;
  }
  session_unlock(e);
  l->sfu_mode = (uint8_t)((e->server_flags >> SERVER_FLAG_SFU) & 1);

  if (st) {
    session_lock(e);
    // If only times changed, the write is put off and a flag set. A later login that still finds
    // the flag set writes then.
    if (mark || st->save_pending) save_settings(e);
    else st->save_pending = 1;
    session_unlock(e);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Redirects
// ---------------------------------------------------------------------------

namespace {

// The record's on-premise cookie becomes a copy of the item; a cookie taken
// from an earlier item of the same body is wiped and released first.
void take_onprem_cookie(RedirectRecord* r, const uint8_t* v, uint32_t n) {
  if (r->onprem_cookie) {
    OPENSSL_cleanse(r->onprem_cookie, r->onprem_cookie_len);
    free(r->onprem_cookie);
  }
  r->onprem_cookie = static_cast<uint8_t*>(malloc(n));
  // If the allocation fails the length becomes 0 too, so pointer and length always agree for the
  // wiping above and for login_request_encode, which checks both.
  r->onprem_cookie_len = r->onprem_cookie ? n : 0;
  if (r->onprem_cookie) memcpy(r->onprem_cookie, v, n);
}

}  // namespace

// With apply set, body is a redirect just received, and waits, counters, cookies and expiry follow
// from it. With apply 0, redirect_restore replays the stored body to rebuild the record without
// changing its saved expiry. Returns 0, or -1 if a host name was unusable.
int apply_redirect(CAPI* e, const uint8_t* body, uint32_t len, int apply) {
  ServerState* sv = &e->servers;
  LoginState* l = &e->login;
  RedirectRecord* r = &sv->redirect;

  // The origin has to be read before the record is cleared below, since onprem_in_use depends on
  // the host and mode of that record.
  if (apply) {
    // The server answering was on-premise when the host in use came from a
    // record of mode 10 or 11.
    l->redirect_from_onprem = onprem_in_use(e) ? 1 : 0;
    l->failed_run = 0;
    l->address_logins = 0;
  }
  // The host that answered may be the record's own text, which the clearing
  // frees: a cookie meant for it is filed under a copy.
  char answering[kHostTextMax + 1] = "";
  if (apply && sv->host) safe_strncpy(answering, sv->host, sizeof answering);
  session_lock(e);
  if (apply && e->session) e->session->failed_logins = 0;
  // This clearing has to leave redirect_body in place: redirect_restore passes that very buffer as
  // body, and it is still to be read.
  redirect_record_clear(e, 1);

  if (!body || len == 0) {
    // No body: the record is dropped and the argument is the wait.
    redirect_record_clear(e, 0);
    uint32_t wait = apply ? frame_last(e)->argument : 0;
    // An argument above the maximum counts as no wait at all, whereas the wait item of a body is
    // cut down to the maximum.
    l->redirect_wait_s = wait > LOGIN_REDIRECT_WAIT_MAX_S ? 0 : wait;
    session_unlock(e);
    save_settings(e);
    return 0;
  }

  const uint8_t* cookie = nullptr;
  uint32_t cookie_len = 0;
  int bad = 0;
  // The default for a body without item 10, which otherwise overwrites it.
  r->mode = REDIRECT_MODE_ONPREM;
  tlv_walk(body, len, 0, [&](uint16_t type, const uint8_t* v, uint32_t n) {
    switch (type) {
      case 3: tlv_take_uint(&r->validity_s, v, n); break;
      case 4:
        if (apply && n) take_onprem_cookie(r, v, n);
        break;
      case 5: tlv_take_uint(&r->wait_s, v, n); break;
      case 6:
        if (n <= COOKIE_MAX) {
          // Only noted here, because the host it belongs to may come in a later item; it is stored
          // after the walk.
          cookie = v;
          cookie_len = n;
        }
        break;
      case 7: {
        // The name may or may not carry a terminator; the length stops at the first zero byte or
        // at the end of the item, and strndup adds a terminator of its own.
        size_t tl = strnlen(reinterpret_cast<const char*>(v), n);
        if (!host_text_usable(reinterpret_cast<const char*>(v), tl)) {
          bad = 1;
          break;
        }
        free(r->host);
        r->host = strndup(reinterpret_cast<const char*>(v), tl);
        // Not stamped when an on-premise server sent the redirect, so start_login can measure how
        // soon after being sent there the client was sent away again.
        if (apply && !l->redirect_from_onprem) sv->redirect_time_s = wall_s();
        break;
      }
      case 9: tlv_take_uint(&r->max_failures, v, n); break;
      case 10: tlv_take_uint(&r->mode, v, n); break;
      case 11:
        if (r->port_count < PORTS_MAX) {
          uint16_t port = 0;
          tlv_take_uint(&port, v, n);
          if (port) r->ports[r->port_count++] = port;
        }
        break;
      case 12: tlv_take_uint(&r->per_failure_s, v, n); break;
      case 13: tlv_take_uint(&r->echo_value, v, n); break;
      case 14: tlv_take_uint(&r->ipv4, v, n); break;
      default: break;
    }
    return 0;
  });
  // One unusable name discards the entire redirect, including ports and modes already read, and
  // the body is not stored.
  if (bad) {
    LOG_E("redirect to an unusable host name ignored\n");
    redirect_record_clear(e, 0);
    session_unlock(e);
    return -1;
  }
  if (apply) {
    l->redirect_wait_s = r->wait_s > LOGIN_REDIRECT_WAIT_MAX_S ? LOGIN_REDIRECT_WAIT_MAX_S : r->wait_s;
    sv->redirect_expiry_s = wall_s() + r->validity_s;
    sv->redirect_failures = 0;
    // Ties the record to the current token; redirect_restore drops it if another token is in use
    // by then.
    sv->redirect_tid = e->token_id;
    if (e->session) e->session->refusal_type = 0;
    // A received body lies in the receive buffer, so it needs a copy of its own to outlast the
    // next frame. The copy is made before the old one is wiped and freed, and the comparison
    // prevents freeing a buffer that is itself the source.
    if (body != sv->redirect_body) {
      uint8_t* copy = static_cast<uint8_t*>(malloc(len));
      if (copy) {
        memcpy(copy, body, len);
        if (sv->redirect_body) {
          OPENSSL_cleanse(sv->redirect_body, sv->redirect_body_len);
          free(sv->redirect_body);
        }
        sv->redirect_body = copy;
        sv->redirect_body_len = len;
      }
    }
    // The cookie is meant for the server the redirect names, or without a
    // name for the one that answered.
    if (cookie) cookie_store(e, r->host && r->host[0] ? r->host : answering, cookie, cookie_len, 0);
  }
  session_unlock(e);
  if (apply) save_settings(e);
  return 0;
}

// Returns 1 if the stored redirect is in force again. It must be unexpired, belong to the current
// token and still decode; otherwise record and body are dropped and that is saved, so the next
// start does not try it again.
int redirect_restore(CAPI* e) {
  ServerState* sv = &e->servers;
  if (!sv->redirect_body || !sv->redirect_body_len) return 0;
  if (sv->redirect_expiry_s > wall_s() && sv->redirect_tid == e->token_id) {
    uint8_t* body = sv->redirect_body;
    if (apply_redirect(e, body, sv->redirect_body_len, 0) == 0) return 1;
  }
  redirect_record_clear(e, 0);
  save_settings(e);
  return 0;
}

// ---------------------------------------------------------------------------
// The exchange
// ---------------------------------------------------------------------------

int login_protocol(CAPI* e, int redirect_count) {
  LoginState* l = &e->login;
  ServerState* sv = &e->servers;
  l->challenge_flags = 0;
  // The round trip is the network's: measured in real time.
  uint64_t started = now_us();
  // Taken once, because the same number enters the first digest and is sent as R_LOGIN_TIME.
  l->digest_time = wall_s();

  uint8_t frame[LOGIN_FRAME_SIZE];
  uint8_t digest[LOGIN_DIGEST_SIZE];
  const uint8_t* cookie = e->cookie.data;
  uint32_t cookie_len = e->cookie.data ? e->cookie.len : 0;

  // A held cookie allows the login to finish in one round trip. Without one the first request has
  // no digest, and the bytes for it have to come from a challenge.
  if (sv->held_cookie_len <= 0) cookie_restore(e, sv->host);
  int have_digest = sv->held_cookie_len > 0;
  if (have_digest)
    login_digest(e, e->uid, l->digest_time, cookie, cookie_len, sv->held_cookie, (uint32_t)sv->held_cookie_len,
                 e->app_id, digest);

  int r = send_loginrequest(e, LOGIN_FIRST_ARG, frame, sizeof frame, have_digest ? digest : nullptr,
                            have_digest ? (uint32_t)LOGIN_DIGEST_SIZE : 0u, redirect_count, 0);
  int challenged = 0;
  if (r == LOGIN_RESULT_CHALLENGE) {
    challenged = 1;
    cookie_drop(e);
    PacketHeader* h = frame_last(e);
    // Argument and bytes both come from the last received frame, so the digest must be finished
    // before the second request is sent and its answer read. The word also goes back as that
    // request's argument. Only one challenge is answered; a second is returned to the caller as
    // the result.
    uint32_t word = h->argument;
    const uint8_t* bytes = nullptr;
    uint32_t bytes_len = 0;
    login_response_decode(e, LOGIN_RESULT_CHALLENGE, e->recv_buffer + FRAME_HEADER_SIZE, e->worker.recv_len, &bytes,
                          &bytes_len);
    login_digest(e, e->uid, word, cookie, cookie_len, bytes, bytes_len, e->app_id, digest);
    r = send_loginrequest(e, word, frame, sizeof frame, digest, LOGIN_DIGEST_SIZE, 0, 1);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  if (r != LOGIN_RESULT_OK) return r;

  // A stop that arrived during the exchange closes the connection before the response is decoded,
  // so logged_in and the saved state remain untouched.
  if (stopping(e)) {
    close_connection(e);
    return -1;
  }
  login_response_decode(e, 0, e->recv_buffer + FRAME_HEADER_SIZE, e->worker.recv_len, nullptr, nullptr);
  // Everything was copied out; the login cookie does not stay behind.
  OPENSSL_cleanse(e->recv_buffer + FRAME_HEADER_SIZE, e->worker.recv_len);
  if (sv->current) host_entry_clear_failures(&sv->cache, sv->current);

  l->completed_us = engine_clock_us();
  l->round_trip_us = now_us() - started;
  SessionConfig* sc = &e->config.session;
  if (sc->keepalive_s == 0) sc->keepalive_s = LOGIN_KEEPALIVE_DEFAULT_S;
  schedule_keepalive(e, (e->server_flags >> SERVER_FLAG_KEEPALIVE_DOUBLE) & 1);

  // Allows five round trips. A login without a challenge made only one exchange, so its figure is
  // doubled. Challenged in 3 s gives 15 s; unchallenged in 0.4 s gives 4 s, raised to 10 s;
  // unchallenged in 4 s gives 40 s, cut to 30 s.
  uint64_t timeout = 5 * l->round_trip_us;
  if (!challenged) timeout *= 2;
  if (timeout < kResponseMinUs) timeout = kResponseMinUs;
  if (timeout > kResponseMaxUs) timeout = kResponseMaxUs;
  e->response_timeout_base_us = timeout;

  if (sc->sock_idle_s && e->server_fd >= 0)
    socket_keepalive(e->server_fd, sc->sock_idle_s, sc->sock_interval_s, sc->sock_count);
  l->network_at_login = e->network_type;
  return 0;
}

int connect_and_login(CAPI* e, int redirect_count) {
  if (e->logged_in) return 0;
  e->logged_in = 0;
  ServerState* sv = &e->servers;
  if (connect(e) != 0) {
    // A second attempt makes sense only if a live redirect record chose the host that could not be
    // reached.
    if (!sv->redirect.host || !sv->redirect.host[0] || sv->redirect_expiry_s <= wall_s()) return LOGIN_RESULT_FAILED;
    session_lock(e);
    sv->redirect_failures++;
    // Each failure shortens the record's life: with 1000 s left and a cut of 600, the second
    // failure ends it. A cut larger than the expiry gives 0 instead of wrapping into the far
    // future.
    uint32_t cut = sv->redirect.per_failure_s;
    sv->redirect_expiry_s = sv->redirect_expiry_s > cut ? sv->redirect_expiry_s - cut : 0;
    session_unlock(e);
    save_settings(e);
    if (sv->redirect.mode == REDIRECT_MODE_ONPREM) e->set_connection_status(CONN_ONPREM_DOWN, 0);
    if (onprem_active(e)) return LOGIN_RESULT_FAILED;
    // The record ran out: once more with the built-in host.
    if (connect(e) != 0) return LOGIN_RESULT_FAILED;
  }
  int r = login_protocol(e, redirect_count);
  if (e->logged_in) return 0;
  uint8_t last = frame_last(e)->type;
  // A server that answers with later or held is treated as a failure, which leads start_login to
  // its hold check and retry delays.
  if (r == LOGIN_RESULT_FAILED || last == LOGIN_RESULT_LATER || last == LOGIN_RESULT_HELD) return LOGIN_RESULT_FAILED;
  return r;
}

// Runs attempts and follows redirects until one ends otherwise. Returns 0 when logged in, a
// positive number of microseconds to wait before the next attempt, or -1, -3 or -4 for outcomes
// that carry no delay.
int64_t start_login(CAPI* e) {
  LoginState* l = &e->login;
  int count = 0;
  int r = -2;  // stopped before an attempt: an unlisted refusal
  for (;;) {
    if (stopping(e)) {
      r = -2;
      break;
    }
    r = connect_and_login(e, count);
    if (r != LOGIN_RESULT_REDIRECT) break;
    close_connection(e);
    if (l->redirect_wait_s && sleep_unless_stopped(e, (uint64_t)l->redirect_wait_s * kSecondUs) != 0) {
      r = -2;
      break;
    }
    uint32_t now = wall_s();
    uint32_t d = now - e->servers.redirect_time_s;
    if (l->redirect_from_onprem && d < kOnpremQuietS) {
      // Creation time on the wall clock, to compare with the redirect time.
      uint32_t created_wall = now - (uint32_t)(engine_clock_mono_s() - e->created_s);
      uint64_t pause_s;
      // Example with the redirect 120 s old: if it came during this object's life, or redirects
      // were already followed, the pause is 900 - 120 = 780 s. Otherwise it is 300 - 120 = 180 s,
      // and from 300 s on a flat 60 s.
      if (e->servers.redirect_time_s > created_wall || count != 0) {
        LOG_BUG("start_login", "Onpremise server maybe misbehaving or user deleted too quickly..sleeping\n");
        pause_s = kOnpremQuietS - d;
      } else {
        pause_s = d >= kOnpremShortS ? kOnpremSettleS : kOnpremShortS - d;
      }
      if (sleep_unless_stopped(e, pause_s * kSecondUs) != 0) {
        r = -2;
        break;
      }
    }
    if (count > 4) {
      LOG_BUG("start_login", "too many redirection - MUST not happen\n");
      // Starts once five redirects have been followed: 10 s plus up to 32.767 s of random time, so
      // that clients caught in the same loop do not return in step.
      uint64_t ms = (uint64_t)count * 2000 + (random32() & 0x7fff);
      if (sleep_unless_stopped(e, ms * 1000) != 0) {
        r = -2;
        break;
      }
    }
    if (++count >= (int)LOGIN_REDIRECTS_MAX) {
      r = LOGIN_RESULT_REDIRECT;
      break;
    }
  }
  if (r == 0) return 0;

  close_connection(e);
  uint64_t left = 0;
  if (r == LOGIN_RESULT_FAILED) {
    // The order matters: a refused service ends the retries, a hold dictates its own delay, and
    // only then do the reported outage and the refused connection choose theirs.
    if (e->service_refused.load()) return -4;
    if (is_held(e, &left) && left) return capped(left);
    if (e->servers.outage_reported) return (int64_t)pm_random_step1000(5 * kSecondUs, 10 * kSecondUs);
    if (e->worker.last_error == ECONNREFUSED) return (int64_t)pm_random_step1000(10 * kSecondUs, 60 * kSecondUs);
    uint16_t failed = e->session ? e->session->failed_logins : 0;
    // The first failures in a run are retried quickly, after 1, 2 and 3 s, unless the saved count
    // across runs has passed 15.
    if (l->failed_run <= 2 && failed <= 15) return (int64_t)((l->failed_run + 1) * kSecondUs);
    uint64_t since = engine_clock_us() - e->worker.recv_time_us;
    // Data received 5 s ago gives extra = 15 s and an upper bound of 18 s; after 20 s of silence
    // extra is 0. The added 1 keeps the upper bound above the lower one even then.
    uint64_t extra = since < 20 * kSecondUs ? 20 * kSecondUs - since : 0;
    return (int64_t)pm_random_step1000(3 * kSecondUs, 3 * kSecondUs + extra + 1);
  }
  if (r == -1) return -1;
  // Authentication refusals are final for this worker: the status carries the code and no delay is
  // returned.
  if (r >= 0xC0 && r <= 0xFF) {
    e->set_connection_status(CONN_AUTH_FAILED, r);
    LOG_E("kestro api has stopped due to an authentication failure.\n");
    return -1;
  }
  if (r == LOGIN_RESULT_DENIED || r == LOGIN_RESULT_REFUSED) return -3;
  if (e->service_refused.load()) return -4;
  if (is_held(e, &left) && left) return capped(left);
  // Reached by the remaining results, such as too many redirects or the -2 of an interrupted wait.
  return (int64_t)pm_random_step1000(10 * kSecondUs, 60 * kSecondUs);
}
