/*
 * Runs a messaging server inside the test process on the loopback address, with or without TLS.
 * accept_loop starts one thread per connection; serve_conn cuts the incoming bytes into frames and
 * handle_frame turns logins, batches and keep-alives into changes of the shared state. A record
 * from a client goes through route_record into the recipient account's pending buffer, and
 * flush_pending later packs it into push frames, at once for an account online and at login
 * otherwise. One mutex, TestServiceImpl::mu, guards accounts, configuration, recordings and output
 * queues. The public functions take it themselves, so code that already holds it must not call
 * them.
 */
#include "support/test_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

// ---- TLV helpers -------------------------------------------------------------

namespace {

// Grows the buffer by the largest possible item, encodes in place and then shrinks it to what was
// written. When tlv_encode reports nothing written the buffer returns to its old size, so a failed
// item leaves no bytes behind.
void append_item(std::vector<uint8_t>* out, uint32_t type, uint32_t len, const void* value, int trim) {
  size_t old = out->size();
  out->resize(old + len + TLV_MAX_HEADER);
  int n = tlv_encode(out->data() + old, len + TLV_MAX_HEADER, type, len, value, trim, 0);
  out->resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
}

// Hands over all eight little-endian bytes with trim set, so the width on the wire is left to
// tlv_encode. The value 300 goes in as 2C 01 and six zero bytes.
void append_uint(std::vector<uint8_t>* out, uint32_t type, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  append_item(out, type, 8, bytes, 1);
}

// Little-endian: 2C 01 gives 0x012C = 300. An empty value gives 0 without touching p, and bytes
// after the eighth are ignored, so callers that care about the width check it first.
uint64_t le_value(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// A numeric item into a field of width bytes: longer values leave 0.
uint64_t field_value(const uint8_t* p, uint32_t n, uint32_t width) { return n > width ? 0 : le_value(p, n); }

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Frame header: kind | length bits 16-19 << 4, type, length bits 0-15, arg.
void write_header(uint8_t* h, uint8_t kind, uint8_t type, uint32_t arg, size_t len) {
  // The length has 20 bits, split over three bytes. Kind 3 with length 0x12345 gives h[0] = 0x13,
  // h[2] = 0x45 and h[3] = 0x23. Higher bits of len would be lost, so a caller must keep the body
  // within 0xFFFFF bytes.
  h[0] = static_cast<uint8_t>((kind & 0x0F) | ((len >> 16) & 0x0F) << 4);
  h[1] = type;
  h[2] = static_cast<uint8_t>(len);
  h[3] = static_cast<uint8_t>(len >> 8);
  put_le32(h + 4, arg);
}

}  // namespace

// The value is trimmed here because ts_items_encode later writes every item exactly as stored. An
// item added by ts_items_add_bytes keeps its high zero bytes, which lets a test send an integer
// wider than needed.
void ts_items_add_uint(TsItems* items, uint16_t tag, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  uint32_t n = tlv_trim_zeros(bytes, 8);
  items->push_back(TsItem{tag, std::vector<uint8_t>(bytes, bytes + n)});
}

// A null pointer does not mean an empty item: it stands for len zero bytes.
void ts_items_add_bytes(TsItems* items, uint16_t tag, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  items->push_back(TsItem{tag, p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>(len, 0)});
}

// With with_nul the string's own terminator is taken along, so reading n + 1 bytes stays inside
// the C string. A null text counts as empty; with with_nul it gives an item of one zero byte.
void ts_items_add_text(TsItems* items, uint16_t tag, const char* text, int with_nul) {
  size_t n = text ? strlen(text) : 0;
  ts_items_add_bytes(items, tag, text ? text : "", n + (with_nul ? 1 : 0));
}

// nth counts from 0 and goes down only at items with the tag, since the right side of && runs only
// after a match. The pointer returned leads into items and goes stale once that vector changes.
const TsItem* ts_items_find(const TsItems& items, uint16_t tag, int nth) {
  for (const TsItem& it : items) {
    if (it.tag == tag && nth-- == 0) return &it;
  }
  return nullptr;
}

int ts_items_count(const TsItems& items, uint16_t tag) {
  int n = 0;
  for (const TsItem& it : items) n += it.tag == tag;
  return n;
}

// The result is zeroed before the search, so callers such as check_sum_ok and field_uint may
// ignore the return value and read 0 for an absent item. A value longer than eight bytes counts as
// a failure; an empty one is a success with 0.
int ts_items_uint(const TsItems& items, uint16_t tag, uint64_t* out, int nth) {
  *out = 0;
  const TsItem* it = ts_items_find(items, tag, nth);
  if (!it || it->value.size() > 8) return -1;
  *out = le_value(it->value.data(), it->value.size());
  return 0;
}

// At most one closing zero byte is dropped, so text sent with or without a terminator reads the
// same. Zeros elsewhere stay in the string.
std::string ts_items_text(const TsItems& items, uint16_t tag, int nth) {
  const TsItem* it = ts_items_find(items, tag, nth);
  if (!it) return std::string();
  size_t n = it->value.size();
  if (n && it->value[n - 1] == 0) n--;
  return std::string(reinterpret_cast<const char*>(it->value.data()), n);
}

void ts_items_encode(const TsItems& items, std::vector<uint8_t>* out) {
  for (const TsItem& it : items) {
    append_item(out, it.tag, static_cast<uint32_t>(it.value.size()), it.value.data(), 0);
  }
}

// Appends to *out and does not clear it. At a broken item it returns -1 but keeps the items read
// so far, which callers such as route_record and handle_login go on to use. Stopping at r == 0
// also keeps the loop from standing still.
int ts_items_decode(const uint8_t* data, size_t len, TsItems* out) {
  size_t pos = 0;
  while (pos < len) {
    uint16_t type;
    uint32_t n;
    const uint8_t* v = nullptr;
    int r = tlv_decode(data + pos, static_cast<uint32_t>(len - pos), &type, &n, &v);
    if (r <= 0) return -1;
    out->push_back(TsItem{type, std::vector<uint8_t>(v, v + n)});
    pos += static_cast<size_t>(r);
  }
  return 0;
}

// A body over TS_MAX_BODY is cut to that size, so header and body still agree. A null body with a
// length gives that many zero bytes, because resize fills the new space.
void ts_frame_encode(uint8_t kind, uint8_t type, uint32_t arg, const void* body, size_t len,
                     std::vector<uint8_t>* out) {
  if (len > TS_MAX_BODY) len = TS_MAX_BODY;
  size_t old = out->size();
  out->resize(old + TS_HEADER_SIZE + len);
  write_header(out->data() + old, kind, type, arg, len);
  if (len && body) memcpy(out->data() + old + TS_HEADER_SIZE, body, len);
}

// ---- Message records ----------------------------------------------------------

namespace {

// Every field but the start item and the sender (tags 5 and 4).
void encode_message_fields(const TsMessage* m, std::vector<uint8_t>* out) {
  // Most fields are written only when set, so a receiver cannot tell an absent field from a zero
  // one. The exceptions are expiry, the sync count and the status below, where zero has to reach
  // the client.
  if (m->id) append_uint(out, 3, m->id);
  if (m->type) append_uint(out, 11, m->type);
  if (m->flags) append_uint(out, 9, m->flags);
  if (m->channel) append_uint(out, 10, m->channel);
  if (m->groupid) append_uint(out, 6, m->groupid);
  if (m->member_count) append_uint(out, 14, m->member_count);
  // The cast to 32 bits matters for negative values: -1 becomes FF FF FF FF. Widened straight to
  // 64 bits it would take eight bytes, and a reader with a four-byte field, such as
  // ts_message_from_items, would turn it into 0.
  append_uint(out, 8, static_cast<uint32_t>(m->expiry));
  if (m->age_sent) append_uint(out, 25, m->age_sent);
  if (m->age_recv) append_uint(out, 26, m->age_recv);
  if (m->age_read) append_uint(out, 27, m->age_read);
  if (m->tid) append_uint(out, 40, m->tid);
  if (m->userdata) append_uint(out, 41, m->userdata);
  if (m->sensitivity) append_uint(out, 42, m->sensitivity);
  if (m->refid) append_uint(out, 13, m->refid);
  if (m->version) append_uint(out, 50, m->version);
  if (m->ackid) append_uint(out, 15, m->ackid);
  // The count belongs to the sync id and goes out with it even when it is 0; without an id it is
  // dropped.
  if (m->syncid) {
    append_uint(out, 29, m->syncid);
    append_uint(out, 30, m->sync_left);
  }
  if (m->syncref) append_uint(out, 28, m->syncref);
  // Zero is a status of its own, so a negative number marks a message that carries none.
  if (m->status >= 0) append_uint(out, 12, static_cast<uint16_t>(m->status));
  if (m->age_s) append_uint(out, 16, m->age_s);
  if (m->age_ms) append_uint(out, 43, m->age_ms);
  if (m->activity) append_uint(out, 20, m->activity);
  if (m->aux_uid) append_uint(out, 21, m->aux_uid);
  if (m->to_uid) append_uint(out, 22, m->to_uid);
  if (m->profile_time) append_uint(out, 23, m->profile_time);
  if (!m->e2e.empty()) append_item(out, 18, static_cast<uint32_t>(m->e2e.size()), m->e2e.data(), 0);
  if (!m->data.empty()) append_item(out, 7, static_cast<uint32_t>(m->data.size()), m->data.data(), 0);
  // The extra items come last. If one repeats a tag written above, a reader that lets the last
  // item win, as ts_message_from_items does, sees the extra value.
  for (const TsItem& it : m->extra)
    append_item(out, it.tag, static_cast<uint32_t>(it.value.size()), it.value.data(), 0);
}

void encode_sender(uint32_t uid, const uint8_t* addr, uint32_t addr_len, int with_uid, int with_address,
                   std::vector<uint8_t>* out) {
  if (with_uid && uid) append_uint(out, 5, uid);
  if (with_address && addr_len) append_item(out, 4, addr_len, addr, 0);
}

}  // namespace

// The empty type-1 item opens the record, and the sender's uid and address come before any other
// field. Without with_sender the record names nobody.
void ts_message_encode(const TsMessage* m, int with_sender, std::vector<uint8_t>* out) {
  append_item(out, 1, 0, nullptr, 0);
  if (with_sender) {
    encode_sender(m->uid, reinterpret_cast<const uint8_t*>(m->address.data()), static_cast<uint32_t>(m->address.size()),
                  1, 1, out);
  }
  encode_message_fields(m, out);
}

// Starts from a default message, so fields without an item keep their defaults and nothing
// survives from earlier use of *out. When a tag comes twice the last one wins, unknown tags are
// passed over, and a number too wide for its field reads as 0.
void ts_message_from_items(const TsItems& items, TsMessage* out) {
  *out = TsMessage();
  for (const TsItem& it : items) {
    const uint8_t* v = it.value.data();
    uint32_t n = static_cast<uint32_t>(it.value.size());
    switch (it.tag) {
      case 3: out->id = field_value(v, n, 8); break;
      case 4: out->address.assign(reinterpret_cast<const char*>(v), n); break;
      case 5: out->uid = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 6: out->groupid = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 7: out->data.assign(v, v + n); break;
      case 8: out->expiry = static_cast<int32_t>(field_value(v, n, 4)); break;
      case 9: out->flags = field_value(v, n, 8); break;
      case 10: out->channel = static_cast<uint16_t>(field_value(v, n, 2)); break;
      case 11: out->type = static_cast<uint16_t>(field_value(v, n, 2)); break;
      case 12: out->status = static_cast<int>(field_value(v, n, 2)); break;
      case 13: out->refid = field_value(v, n, 8); break;
      case 14: out->member_count = static_cast<uint16_t>(field_value(v, n, 2)); break;
      case 15: out->ackid = field_value(v, n, 8); break;
      case 16: out->age_s = field_value(v, n, 8); break;
      case 18: out->e2e.assign(v, v + n); break;
      case 20: out->activity = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 21: out->aux_uid = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 22: out->to_uid = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 23: out->profile_time = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 25: out->age_sent = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 26: out->age_recv = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 27: out->age_read = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 28: out->syncref = field_value(v, n, 8); break;
      case 29: out->syncid = field_value(v, n, 8); break;
      case 30: out->sync_left = static_cast<uint16_t>(field_value(v, n, 2)); break;
      case 40: out->tid = field_value(v, n, 8); break;
      case 41: out->userdata = field_value(v, n, 8); break;
      case 42: out->sensitivity = static_cast<uint32_t>(field_value(v, n, 4)); break;
      case 43: out->age_ms = field_value(v, n, 8); break;
      case 50: out->version = static_cast<uint32_t>(field_value(v, n, 4)); break;
      default: break;
    }
  }
}

void ts_redirect_body(const TsRedirect* r, std::vector<uint8_t>* out) {
  if (r->validity_s) append_uint(out, 3, r->validity_s);
  if (!r->onprem_cookie.empty()) {
    append_item(out, 4, static_cast<uint32_t>(r->onprem_cookie.size()), r->onprem_cookie.data(), 0);
  }
  if (r->wait_s) append_uint(out, 5, r->wait_s);
  if (!r->login_cookie.empty()) {
    append_item(out, 6, static_cast<uint32_t>(r->login_cookie.size()), r->login_cookie.data(), 0);
  }
  // The host goes out with its terminating zero, hence size() + 1 and c_str(); the two cookies are
  // plain byte strings without one.
  if (!r->host.empty()) append_item(out, 7, static_cast<uint32_t>(r->host.size() + 1), r->host.c_str(), 0);
  if (r->max_failures) append_uint(out, 9, r->max_failures);
  // Mode 0 is sent, a negative mode is left out.
  if (r->mode >= 0) append_uint(out, 10, static_cast<uint16_t>(r->mode));
  // One item per port under the same tag, in the order of the vector.
  for (uint16_t p : r->ports) append_uint(out, 11, p);
  if (r->per_failure_s) append_uint(out, 12, r->per_failure_s);
  if (r->echo_value) append_uint(out, 13, r->echo_value);
  if (r->ipv4) {
    // Network byte order: the address's bytes as they stand, untrimmed.
    append_item(out, 14, 4, &r->ipv4, 0);
  }
}

// ---- Profiles ------------------------------------------------------------------

void ts_profile_encode(const TsProfile& profile, std::vector<uint8_t>* out) {
  uint8_t zero = 0;
  // A profile's start and end items each hold one zero byte, unlike the start item of a message
  // record, which is empty. The list goes before the other fields whatever order the caller filled
  // them in.
  append_item(out, 1, 1, &zero, 0);
  for (const std::string& a : profile.list) append_item(out, 6, static_cast<uint32_t>(a.size()), a.data(), 0);
  ts_items_encode(profile.fields, out);
  append_item(out, 2, 1, &zero, 0);
}

// Profiles completed before an error stay in *out. The result is -1 both for a broken item and for
// data that stops inside a profile: the items 1, 6, 2, 1, 6 give one profile and -1, because the
// second was never closed.
int ts_profiles_decode(const uint8_t* data, size_t len, std::vector<TsProfile>* out) {
  TsItems items;
  int r = ts_items_decode(data, len, &items);
  TsProfile p;
  bool open = false;
  for (const TsItem& it : items) {
    if (it.tag == 2) {
      out->push_back(std::move(p));
      // A moved-from profile has unspecified content, so a fresh one replaces it before the next
      // items arrive.
      p = TsProfile();
      open = false;
    } else if (it.tag == 1) {
      open = true;
    } else if (it.tag == 6) {
      open = true;
      p.list.emplace_back(reinterpret_cast<const char*>(it.value.data()), it.value.size());
    } else {
      open = true;
      p.fields.push_back(it);
    }
  }
  return r != 0 || open ? -1 : 0;
}

// No profiles give an empty body, which queue_control then sends as a single space.
std::vector<uint8_t> ts_profiles_body(const std::vector<TsProfile>& profiles) {
  std::vector<uint8_t> out;
  for (const TsProfile& p : profiles) ts_profile_encode(p, &out);
  return out;
}

// ---- The service ------------------------------------------------------------------

namespace {

// One record waiting to be pushed: its fields in Account::pending, its sender's
// address in Account::pending_addr.
struct PendingMark {
  // Places in the buffers are kept as offsets, not pointers, because both vectors move when they
  // grow. The range off, len covers the record without its start item and sender; those are added
  // when the frame is packed.
  uint32_t off;
  uint32_t len;
  uint32_t sender_uid;
  uint32_t addr_off;
  uint32_t addr_len;
  // The TsSenderForm value that decides how flush_pending names the sender.
  uint8_t form;
  // Non-zero makes flush_pending add how long the record has waited since queued_ms.
  uint8_t auto_age;
  uint64_t queued_ms;
  int32_t routed;  // index in TestServiceImpl::routed of the message whose delivery is reported, -1 none
};

// The whole frame with its header, so that login_success can send it again byte for byte under the
// same argument.
struct SentPush {
  uint32_t arg;
  std::vector<uint8_t> frame;
};

// A push frame carrying messages whose delivery is reported to their senders
// once the frame is acknowledged.
struct Carried {
  uint32_t arg;                 // the frame's argument
  int kept;                     // kept for redelivery; else lost with its connection
  std::vector<int32_t> routed;  // indices in TestServiceImpl::routed
};

// A message routed from a client, remembered for the status records its
// sender may be sent.
struct Routed {
  // Entries are addressed by their index from pending marks, carried frames and routed_by_id. The
  // vector that holds them therefore only grows; removing one would shift the others under those
  // indices.
  uint32_t from_uid;
  uint64_t id;  // tag 3 as the sender wrote it
  uint32_t groupid;
  uint16_t channel;
  uint16_t type;
  std::vector<uint32_t> to;  // the accounts it was queued for
};

// A record moves through an account in stages: pending and marks until a frame is packed, then
// unacked and carried until the client acknowledges it. Accounts stay allocated until the service
// is deleted, which is why plain pointers to them are kept in maps, connections and held searches.
struct Account {
  TsAccount a;
  std::vector<uint8_t> login_cookie;  // given at the last login (response tag 10)
  // The connection logged in for this account, or null. A newer login replaces it before the older
  // connection's thread has ended.
  TsConn* online = nullptr;
  // Tells an account that has sent no batch from one whose last batch had sequence 0.
  int have_seq = 0;
  uint16_t last_seq = 0;
  uint32_t push_arg = 0;
  std::deque<SentPush> unacked;
  std::deque<Carried> carried;  // oldest first
  std::vector<uint8_t> pending;
  std::vector<uint8_t> pending_addr;
  std::vector<PendingMark> marks;
  // Set while the account is in the service's touched list.
  int touched = 0;
  Account* linked_to = nullptr;   // the account this device belongs to (none: an account of its own)
  std::vector<Account*> devices;  // the further devices of this account
  uint64_t offline_ms = 0;        // wall-clock ms when its last connection ended (0: not yet)
};

// The account that a connection's account speaks for: itself, or the account
// it is a device of.
Account* identity(Account* a) { return a->linked_to ? a->linked_to : a; }

struct Contact {
  std::string address;
  uint32_t flags;
  uint64_t change;
};

struct ContactList {
  std::vector<Contact> contacts;  // in change order
  uint64_t last_change = 0;
};

// A nearby search that waits for test_service_answer_nearby.
struct HeldSearch {
  Account* from;
  uint32_t number;  // TsNearbySearch::number
  TsPdu pdu;
};

// Bytes held back until due_us, on the clock of mono_us; serve_conn moves them to the output when
// their time has come.
struct Timed {
  uint64_t due_us;
  std::vector<uint8_t> bytes;
  int close_after;
};

uint64_t mono_us() { return now_us(); }

}  // namespace

// The connection's own thread is the one that uses the socket and the TLS object. Other threads
// change just the guarded part and call wake so that the thread looks at it.
struct TsConn {
  TestServiceImpl* svc = nullptr;
  int id = 0;
  int fd = -1;
  int wake_fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  // Guarded by the service's lock.
  std::vector<uint8_t> out;
  std::vector<Timed> timed;
  // Close once everything queued has been written.
  int close_after = 0;
  // End at once and drop what is still queued.
  int kill = 0;
  // Set by the thread as it finishes; from then on queueing functions ignore the connection, and
  // accept_loop may join and free it.
  int done = 0;
  // Already set when a challenge is sent, before the login has succeeded, so code that needs a
  // logged-in client must test logged_in too.
  Account* account = nullptr;
  int logged_in = 0;
  int challenged = 0;
  // The argument that the answer to the challenge has to repeat.
  uint32_t challenge_arg = 0;
  std::vector<uint8_t> challenge;
  // Item 4 of the login, used to decide whether an older connection is told that the account
  // logged in elsewhere.
  uint32_t unique_id = 0;
};

// mu guards the changing members. The listening socket, the stop descriptor and the TLS context
// are set before the accept thread starts and stay as they are until test_service_stop has joined
// the threads, so these are read without the lock.
struct TestServiceImpl {
  std::mutex mu;
  // Notified when recorded state changes; test_service_wait sleeps on it.
  std::condition_variable cv;
  TestServiceConfig cfg;
  TestCerts certs{};
  int have_certs = 0;
  TlsContext* tls_ctx = nullptr;
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread accept_thread;
  std::atomic<int> stopping{0};
  // Held by pointer so that a TsConn keeps its address while the vector grows or is reordered; its
  // thread, the hooks and the withheld list all refer to it.
  std::vector<std::unique_ptr<TsConn>> conns;
  int next_conn_id = 1;
  std::vector<std::unique_ptr<Account>> accounts;
  std::unordered_map<uint32_t, Account*> by_uid;
  // The transparent comparison lets route_record look an address up by string_view, without
  // building a string for every record.
  std::map<std::string, Account*, std::less<>> by_address;
  std::unordered_map<uint64_t, Account*> by_tid;
  std::unordered_map<uint32_t, std::vector<uint32_t>> groups;
  std::deque<TsLoginAction> script;
  // Shared so that handle_frame can take its own reference and call the hook unlocked even while a
  // test is replacing it.
  std::shared_ptr<TsFrameHook> hook;
  TsRecordHook record_hook;  // called under mu
  std::vector<std::pair<TsConn*, std::vector<uint8_t>>> withheld;
  std::vector<Account*> touched;
  std::vector<Routed> routed;
  std::map<std::pair<uint32_t, uint64_t>, int32_t> routed_by_id;                  // (sender uid, id) -> index in routed
  std::unordered_map<uint32_t, std::deque<std::vector<TsMessage>>> sync_scripts;  // by asking uid, oldest first
  std::map<std::pair<uint32_t, uint32_t>, int> failures;  // (sender, recipient or 0) -> records left to fail
  std::map<uint32_t, TsItems> group_fields;               // by group id: the fields its 40 and 44 requests gave
  uint32_t next_gid = TS_GROUP_FIRST_ID;
  uint64_t next_control_id = 1;                             // ids (tag 3) of the control records the service sends
  std::unordered_map<uint32_t, ContactList> contact_lists;  // by account uid
  std::unordered_map<uint32_t, std::deque<std::vector<uint8_t>>> contact_scripts;  // by asking uid, oldest first
  std::unordered_map<uint32_t, TsPresence> presence;  // by uid: answers fixed by test_service_set_presence
  std::vector<TsNearbyResult> nearby;                 // what nearby searches are answered with
  std::vector<HeldSearch> held_searches;              // oldest first
  uint32_t nearby_number = 0;                         // number of the last nearby search
  TsState state{};
  uint64_t next_tid = 5000000;
};

namespace {

// The connection the calling thread serves, if any: what that thread
// queues for its own connection is written at the top of its loop, with no
// wake-up needed.
thread_local const TsConn* t_serving = nullptr;

// An eventfd stays readable until it is drained, so a wake-up sent before the thread reaches poll
// is not lost, and several of them merge into one.
void wake(TsConn* c) {
  uint64_t one = 1;
  if (c->wake_fd >= 0 && c != t_serving) {
    ssize_t r = write(c->wake_fd, &one, sizeof(one));
    (void)r;
  }
}

// Queues bytes for a connection (service lock held).
void conn_queue(TsConn* c, const uint8_t* bytes, size_t len) {
  // A finished connection swallows the bytes silently; the caller gets no sign of it.
  if (c->done) return;
  c->out.insert(c->out.end(), bytes, bytes + len);
  wake(c);
}

void conn_queue_frame(TsConn* c, uint8_t kind, uint8_t type, uint32_t arg, const void* body, size_t len) {
  if (c->done) return;
  ts_frame_encode(kind, type, arg, body, len, &c->out);
  wake(c);
}

uint32_t next_push_arg(Account* a) {
  // Skips 0 when the counter wraps, going from 0xFFFFFFFF to 1, because push_acked reads 0 as no
  // acknowledgement at all.
  if (++a->push_arg == 0) a->push_arg = 1;
  return a->push_arg;
}

// Packs the account's waiting records into push frames at dst.
void flush_pending(TestServiceImpl* s, Account* a, std::vector<uint8_t>* dst) {
  if (a->marks.empty()) return;
  const TestServiceConfig& cfg = s->cfg;
  uint64_t now = wallclock_ms();
  size_t i = 0;
  while (i < a->marks.size()) {
    size_t start = dst->size();
    // Leaves room for the header, which is filled in below once the length of the payload is
    // known.
    dst->resize(start + TS_HEADER_SIZE);
    uint32_t count = 0;
    uint32_t prev_sender = 0;
    std::vector<int32_t> routed;
    while (i < a->marks.size()) {
      const PendingMark& m = a->marks[i];
      size_t payload = dst->size() - start - TS_HEADER_SIZE;
      size_t estimate = 1 + 6 + (TLV_MAX_HEADER + m.addr_len) + m.len + 2 * (TLV_MAX_HEADER + 8);
      // The test for count > 0 lets a record larger than the limit travel alone in its frame;
      // without it the loop would never get past that record. With a limit of 1000, a payload of
      // 600 and a next record estimated at 600, the second one opens a new frame.
      if (count > 0 && payload + estimate > cfg.push_max_payload) break;
      append_item(dst, 1, 0, nullptr, 0);
      const uint8_t* addr = a->pending_addr.data() + m.addr_off;
      switch (m.form) {
        case TS_SENDER_UID_ADDRESS: encode_sender(m.sender_uid, addr, m.addr_len, 1, 1, dst); break;
        case TS_SENDER_UID: encode_sender(m.sender_uid, addr, m.addr_len, 1, 0, dst); break;
        case TS_SENDER_ADDRESS: encode_sender(m.sender_uid, addr, m.addr_len, 0, 1, dst); break;
        // The sender is named again only when it changes within the frame. Senders 7, 7, 8, 7 are
        // named at the first, third and fourth record. Testing count == 0 makes each frame
        // understandable without the one before it.
        case TS_SENDER_FIRST_FULL:
          if (count == 0 || m.sender_uid != prev_sender) encode_sender(m.sender_uid, addr, m.addr_len, 1, 1, dst);
          break;
        default: break;
      }
      prev_sender = m.sender_uid;
      if (m.routed >= 0) routed.push_back(m.routed);
      // The fields were encoded when the record was queued; the sender goes in front of them and
      // the age behind.
      dst->insert(dst->end(), a->pending.begin() + m.off, a->pending.begin() + m.off + m.len);
      if (m.auto_age) {
        // The wait is written as whole seconds and a remainder: 2345 ms gives tag 16 = 2 and tag
        // 43 = 345. Tag 16 is written even for 0, and a clock that was set back gives an age of 0
        // instead of a huge number.
        uint64_t age = now > m.queued_ms ? now - m.queued_ms : 0;
        append_uint(dst, 16, age / 1000);
        if (age % 1000) append_uint(dst, 43, age % 1000);
      }
      count++;
      i++;
    }
    size_t len = dst->size() - start - TS_HEADER_SIZE;
    uint32_t arg = next_push_arg(a);
    write_header(dst->data() + start, cfg.push_kind, TS_TYPE_PUSH, arg, len);
    // The copy is taken after the header is written and before the next frame is appended, so it
    // runs from this frame's start to the end of the buffer.
    if (cfg.keep_unacked) {
      a->unacked.push_back(SentPush{arg, std::vector<uint8_t>(dst->begin() + start, dst->end())});
    }
    // Kept apart from unacked, because delivery is reported for frames that are not kept as well.
    if (!routed.empty()) a->carried.push_back(Carried{arg, cfg.keep_unacked, std::move(routed)});
    s->state.stats.push_frames++;
    s->state.stats.push_records += count;
  }
  // The marks hold offsets into both buffers, so the three are emptied together.
  a->pending.clear();
  a->pending_addr.clear();
  a->marks.clear();
}

// For an account that is offline nothing happens here: the records stay pending and login_success
// sends them behind its response.
void flush_to_conn(TestServiceImpl* s, Account* a) {
  if (!a->online || a->online->done || a->marks.empty()) return;
  flush_pending(s, a, &a->online->out);
  wake(a->online);
}

// The record's fields must already stand at the end of pending, from off onwards, since its length
// is taken from the buffer's present size. Anything appended before this call would become part of
// the record.
void add_mark(Account* a, size_t off, uint32_t sender_uid, const void* addr, size_t addr_len, uint8_t form,
              uint8_t auto_age) {
  PendingMark m;
  m.off = static_cast<uint32_t>(off);
  m.len = static_cast<uint32_t>(a->pending.size() - off);
  m.sender_uid = sender_uid;
  m.addr_off = static_cast<uint32_t>(a->pending_addr.size());
  m.addr_len = static_cast<uint32_t>(addr_len);
  const uint8_t* p = static_cast<const uint8_t*>(addr);
  a->pending_addr.insert(a->pending_addr.end(), p, p + addr_len);
  m.form = form;
  m.auto_age = auto_age;
  m.queued_ms = wallclock_ms();
  m.routed = -1;
  a->marks.push_back(m);
}

// The flag keeps an account from being listed twice, so all records queued for it in one step are
// packed together by flush_touched.
void touch(TestServiceImpl* s, Account* a) {
  if (!a->touched) {
    a->touched = 1;
    s->touched.push_back(a);
  }
}

// Queues records for an account, each naming its sender (the record's uid
// and address) in that form; records without an age take the time they were
// queued (the caller flushes the touched accounts).
void queue_records(TestServiceImpl* s, Account* a, const std::vector<TsMessage>& records, uint8_t form) {
  for (const TsMessage& m : records) {
    size_t off = a->pending.size();
    encode_message_fields(&m, &a->pending);
    add_mark(a, off, m.uid, m.address.data(), m.address.size(), form, m.age_s == 0 && m.age_ms == 0);
  }
  touch(s, a);
}

// Sends what was queued for the accounts touched since the last call.
void flush_touched(TestServiceImpl* s) {
  // The flag is cleared for offline accounts too; their records need no further touch, as the next
  // login picks them up.
  for (Account* a : s->touched) {
    a->touched = 0;
    flush_to_conn(s, a);
  }
  s->touched.clear();
}

// Queues for the message's sender a status record in which reader reports
// status for it (the caller flushes the touched accounts).
void queue_status(TestServiceImpl* s, const Routed& r, const Account* reader, uint16_t status) {
  auto t = s->by_uid.find(r.from_uid);
  if (t == s->by_uid.end()) return;
  Account* to = t->second;
  // The record repeats the message's id as its sender wrote it, with the type, channel and group,
  // so that the sender can match the status to the message.
  size_t off = to->pending.size();
  append_uint(&to->pending, 3, r.id);
  if (r.type) append_uint(&to->pending, 11, r.type);
  if (r.channel) append_uint(&to->pending, 10, r.channel);
  if (r.groupid) append_uint(&to->pending, 6, r.groupid);
  append_uint(&to->pending, 12, status);
  append_uint(&to->pending, 22, to->a.uid);
  // It is sent in the name of the reader, and its age counts from now.
  add_mark(to, off, reader->a.uid, reader->a.address.data(), reader->a.address.size(),
           static_cast<uint8_t>(s->cfg.sender_form), 1);
  touch(s, to);
  s->state.stats.status_records++;
}

// The client acknowledged pushed frames up to arg: they are no longer kept,
// and the messages they carried are reported delivered to their senders.
void push_acked(TestServiceImpl* s, Account* a, uint32_t arg) {
  if (!arg) return;
  s->state.stats.client_acks++;
  while (!a->unacked.empty() && static_cast<int32_t>(arg - a->unacked.front().arg) >= 0) a->unacked.pop_front();
  // An acknowledgement covers its frame and all earlier ones, here and in the loop above. The
  // signed difference keeps that true over a wrap: argument 2 against frame 0xFFFFFFFE gives 4, so
  // the frame is covered, while 5 against 7 gives -2 and the frame stays.
  while (!a->carried.empty() && static_cast<int32_t>(arg - a->carried.front().arg) >= 0) {
    // The status records are queued for other accounts and go out with the caller's next
    // flush_touched.
    for (int32_t i : a->carried.front().routed) queue_status(s, s->routed[i], a, TS_MSG_STATUS_DELIVERED);
    a->carried.pop_front();
  }
}

// Frames that were not kept went with the connection that carried them.
void drop_unkept(Account* a) {
  // Entries marked kept stay, since their frames are sent again at the next login and can still be
  // acknowledged. The index stands still after an erase because the next entry has moved into its
  // place.
  for (size_t i = 0; i < a->carried.size();) {
    if (a->carried[i].kept) {
      i++;
    } else {
      a->carried.erase(a->carried.begin() + static_cast<long>(i));
    }
  }
}

// What routing needs of a client record (its items after the start item).
struct RecordHead {
  // In a record from a client tags 4 and 5 name the recipient; in a pushed record the same tags
  // name the sender.
  uint32_t to_uid = 0;            // tag 5
  uint32_t gid = 0;               // tag 6
  // Points into the record itself, so the head is usable only while the frame's bytes stay where
  // they are.
  const uint8_t* addr = nullptr;  // tag 4
  uint32_t addr_len = 0;
  uint64_t id = 0;  // tag 3 as written
  uint64_t flags = 0;
  uint16_t channel = 0;
  uint16_t type = 0;
  int has_status = 0;  // carries tag 12
};

// Reads the few routing fields without copying any item. A broken item ends the scan and what was
// read before it stands; of a repeated tag the last one counts.
void read_head(const uint8_t* rec, uint32_t n, RecordHead* h) {
  uint32_t pos = 0;
  while (pos < n) {
    uint16_t type;
    uint32_t len;
    const uint8_t* v = nullptr;
    int r = tlv_decode(rec + pos, n - pos, &type, &len, &v);
    if (r <= 0) break;
    switch (type) {
      case 3: h->id = field_value(v, len, 8); break;
      case 4:
        h->addr = v;
        h->addr_len = len;
        break;
      case 5: h->to_uid = static_cast<uint32_t>(field_value(v, len, 4)); break;
      case 6: h->gid = static_cast<uint32_t>(field_value(v, len, 4)); break;
      case 9: h->flags = field_value(v, len, 8); break;
      case 10: h->channel = static_cast<uint16_t>(field_value(v, len, 2)); break;
      case 11: h->type = static_cast<uint16_t>(field_value(v, len, 2)); break;
      case 12: h->has_status = 1; break;
      default: break;
    }
    pos += static_cast<uint32_t>(r);
  }
}

// A message whose delivery is reported (and may be failed): one with an id
// that is no system message and no status record.
bool reported_message(const RecordHead& h) { return h.id && !(h.flags & TS_MSG_FLAG_SYSTEM) && !h.has_status; }

// The index in s->routed under which a client record that is being routed is
// remembered, or -1: nothing is remembered (neither recording nor reporting),
// or the record is no message reported on.
int32_t remember_routed(TestServiceImpl* s, const Account* from, const RecordHead& h) {
  // Recording alone is reason enough to remember a message: test_service_send_status looks it up
  // later even when automatic delivery reports are off.
  if ((!s->cfg.record && !s->cfg.delivery_status) || !reported_message(h)) return -1;
  s->routed.push_back(Routed{from->a.uid, h.id, h.gid, h.channel, h.type, {}});
  int32_t i = static_cast<int32_t>(s->routed.size() - 1);
  // A sender that uses an id again redirects the lookup to the newer message. The older entry
  // stays in routed, where marks and carried frames still reach it by index.
  s->routed_by_id[{from->a.uid, h.id}] = i;
  return i;
}

// Takes one record from the failure rule of (from, to): 1 when there was one.
int take_failure(TestServiceImpl* s, uint32_t from, uint32_t to) {
  // The key is matched exactly. The rule for any recipient is stored under recipient 0, and
  // callers ask for it separately. A rule disappears with its last use.
  auto f = s->failures.find({from, to});
  if (f == s->failures.end()) return 0;
  if (--f->second <= 0) s->failures.erase(f);
  return 1;
}

// Instead of routing the record to reader: a failure status for its sender.
void fail_delivery(TestServiceImpl* s, const Account* from, const RecordHead& h, const Account* reader) {
  // A temporary Routed will do, as queue_status copies what it needs into the sender's pending
  // buffer straight away.
  queue_status(s, Routed{from->a.uid, h.id, h.gid, h.channel, h.type, {}}, reader, TS_MSG_STATUS_FAILED);
  s->state.stats.failed_deliveries++;
}

// One client record (its items after the start item) to a recipient: the
// sender's items as they came, without 4, 5, 14 and without what the service
// writes itself (16, 22, 43), then 22 = recipient. routed: the record's index
// from remember_routed.
void enqueue_one(TestServiceImpl* s, Account* to, uint32_t to_uid, const Account* from, const uint8_t* rec,
                 uint32_t n) {
  size_t off = to->pending.size();
  uint32_t pos = 0;
  while (pos < n) {
    uint16_t type;
    uint32_t len;
    int r = tlv_decode(rec + pos, n - pos, &type, &len, nullptr);
    if (r <= 0) break;
    // Items are copied as raw bytes, so unknown tags and unusual integer widths reach the
    // recipient as the client wrote them. The tags left out are the ones that name the recipient
    // here and the sender in a push, and the ones the service fills in.
    if (type != 4 && type != 5 && type != 14 && type != 16 && type != 22 && type != 43) {
      to->pending.insert(to->pending.end(), rec + pos, rec + pos + r);
    }
    pos += static_cast<uint32_t>(r);
  }
  append_uint(&to->pending, 22, to_uid);
  add_mark(to, off, from->a.uid, from->a.address.data(), from->a.address.size(),
           static_cast<uint8_t>(s->cfg.sender_form), 1);
  touch(s, to);
}

// One client record to a recipient account and its devices, named as sent by
// the account the sender speaks for.
void enqueue_routed(TestServiceImpl* s, Account* to, Account* from, const uint8_t* rec, uint32_t n, int32_t routed) {
  // Device copies carry the account's uid in tag 22, not the device's own.
  enqueue_one(s, to, to->a.uid, identity(from), rec, n);
  for (Account* d : to->devices) {
    // A device that writes to its own account does not get its own message back.
    if (d != from) enqueue_one(s, d, to->a.uid, identity(from), rec, n);
  }
  if (routed >= 0) {
    s->routed[routed].to.push_back(to->a.uid);
    // The mark just added for the account itself carries the index; the copies for devices do not.
    // Delivery is thus reported when the account's own connection acknowledges the frame, not when
    // a device does.
    if (s->cfg.delivery_status) to->marks.back().routed = routed;
  }
  touch(s, to);
  s->state.stats.routed++;
}

// Unit 0 means no position. Unpacking it would give the lower end of the scale, -90 or -180
// degrees, so it is shown as 0.0.
double degrees(uint32_t unit, double (*unpack)(uint32_t)) { return unit ? unpack(unit) : 0.0; }

// Records the location PDU of a system message of type 63.
void record_location(TestServiceImpl* s, TsConn* c, Account* from, const TsMessage& m) {
  if (!(m.flags & TS_MSG_FLAG_SYSTEM) || m.type != TS_MSG_TYPE_LOCATION) return;
  TsLocation l;
  l.conn = c->id;
  l.from_uid = from->a.uid;
  l.from_address = from->a.address;
  l.msg = m;
  // The decoder's result is stored, not acted on: a PDU that was cut or has no end item is
  // recorded with the fields read up to there.
  l.result = ts_pdu_decode(m.data.data(), m.data.size(), &l.pdu);
  l.lat = degrees(l.pdu.lat, ts_geo_unpack_lat);
  l.lon = degrees(l.pdu.lon, ts_geo_unpack_lon);
  l.point_lat = degrees(l.pdu.point_lat, ts_geo_unpack_lat);
  l.point_lon = degrees(l.pdu.point_lon, ts_geo_unpack_lon);
  s->state.locations.push_back(std::move(l));
  // Reached only while recording is on, so this counter stands still without it.
  s->state.stats.location_pdus++;
}

bool is_sync_request(const RecordHead& h) {
  return (h.flags & TS_MSG_FLAG_SYSTEM) && h.channel == TS_CONTROL_CHANNEL &&
         (h.type == TS_CODE_SYNC || h.type == TS_CODE_SYNC_SUMMARY);
}

// A sync request: recorded, then answered with the account's oldest script,
// if it has one (the caller flushes the touched accounts).
void answer_sync(TestServiceImpl* s, TsConn* c, Account* from, const uint8_t* rec, uint32_t n) {
  s->state.stats.sync_requests++;
  TsItems items;
  ts_items_decode(rec, n, &items);
  TsMessage m;
  ts_message_from_items(items, &m);
  if (s->cfg.record) {
    TsSyncRequest q;
    q.conn = c->id;
    q.from_uid = from->a.uid;
    q.code = m.type;
    q.address = m.address;
    auto named = s->by_uid.find(m.uid);
    // A request may name its peer by uid instead of address. The address is then looked up, so
    // tests can compare it either way; for an unknown uid it stays empty.
    if (q.address.empty() && m.uid && named != s->by_uid.end()) q.address = named->second->a.address;
    q.groupid = m.groupid;
    q.syncid = m.syncid;
    q.count = m.sync_left;
    q.msg = m;
    s->state.sync_requests.push_back(std::move(q));
  }
  auto script = s->sync_scripts.find(from->a.uid);
  // Without a script the client gets no answer to its request, just the acknowledgement of the
  // batch.
  if (script == s->sync_scripts.end()) return;
  std::vector<TsMessage> rows = std::move(script->second.front());
  script->second.pop_front();
  // A queue that has run empty is removed, so an entry that find returns has a front element to
  // take.
  if (script->second.empty()) s->sync_scripts.erase(script);
  for (TsMessage& row : rows) {
    // Rows that leave the sync id open take the one of this request, which a test cannot know when
    // it writes the script.
    if (!row.syncid) row.syncid = m.syncid;
  }
  // The last row is flagged to mark the end of the answer. An empty script uses up its turn and
  // sends nothing.
  if (!rows.empty()) rows.back().flags |= TS_MSG_FLAG_SYNC_LAST;
  queue_records(s, from, rows, static_cast<uint8_t>(s->cfg.sender_form));
}

// ---- Profile requests and the service's control records ------------------------------

const int32_t kControlExpiry = 62208000;  // s, as clients write control records

// A record addressed to the service itself: the system uid or "1".
bool to_service(const TestServiceImpl* s, const RecordHead& h) {
  // The most specific target decides: a group is not the service, then a uid settles the question,
  // and the address is looked at only when there is no uid.
  if (h.gid) return false;
  if (h.to_uid) return h.to_uid == s->cfg.system_uid;
  return h.addr_len == 1 && h.addr[0] == '1';
}

bool is_profile_request(const TestServiceImpl* s, const RecordHead& h) {
  // The type alone does not make a profile request: the record must also be a system message on
  // the control channel and be addressed to the service. The same code sent to another user is
  // routed like any message.
  static const uint16_t codes[] = {TS_CODE_CONTACT_SYNC, TS_CODE_CONTACT_REPLY, TS_CODE_PRESENCE,     TS_CODE_GROUP,
                                   TS_CODE_MEMBERS,      TS_CODE_GROUP_MEMBERS, TS_CODE_GROUP_UPDATE, TS_CODE_GROUPS};
  if (!(h.flags & TS_MSG_FLAG_SYSTEM) || h.channel != TS_CONTROL_CHANNEL || !to_service(s, h)) return false;
  return std::find(std::begin(codes), std::end(codes), h.type) != std::end(codes);
}

// Queues a control record for an account; m names the sender (0 and "": the
// system sender) and may carry other fields (the caller flushes).
void queue_control(TestServiceImpl* s, Account* to, TsMessage m, uint16_t code, uint64_t arg,
                   const std::vector<uint8_t>& body) {
  // Values already in m win over the defaults filled in here, except code, channel, argument and
  // data, which come from the parameters. The system flag is added to whatever flags m has.
  if (!m.uid) m.uid = s->cfg.system_uid;
  if (m.address.empty()) m.address = s->cfg.system_address;
  if (!m.id) m.id = s->next_control_id++;
  m.type = code;
  m.flags |= TS_MSG_FLAG_SYSTEM;
  m.channel = TS_CONTROL_CHANNEL;
  // The argument travels in tag 15, which is left out when it is 0.
  m.ackid = arg;
  if (!m.expiry) m.expiry = kControlExpiry;
  if (!m.to_uid) m.to_uid = to->a.uid;
  // encode_message_fields drops an empty body altogether, so a single space stands in for it and
  // tag 7 is present in every control record.
  m.data = body.empty() ? std::vector<uint8_t>{' '} : body;
  // Control records name their sender by uid and address whatever sender_form says.
  queue_records(s, to, {m}, TS_SENDER_UID_ADDRESS);
  s->state.stats.control_sent++;
}

void queue_profile(TestServiceImpl* s, Account* to, uint16_t code, const TsProfile& p) {
  // The argument is the number of addresses in the profile's list.
  queue_control(s, to, TsMessage(), code, p.list.size(), ts_profiles_body({p}));
}

// Absent, empty and over-long items all read as 0, so callers treat 0 as not given.
uint64_t field_uint(const TsItems& items, uint16_t tag) {
  uint64_t v = 0;
  ts_items_uint(items, tag, &v);
  return v;
}

// Stores a request's fields as the group's: every item but the ones that
// name the request (7, 14, 15); a tag given again replaces the old value.
void store_group_fields(TsItems* dst, const TsItems& src) {
  for (const TsItem& it : src) {
    if (it.tag == 7 || it.tag == 14 || it.tag == 15) continue;
    auto old = std::find_if(dst->begin(), dst->end(), [&](const TsItem& d) { return d.tag == it.tag; });
    if (old != dst->end()) {
      old->value = it.value;
    } else {
      dst->push_back(it);
    }
  }
}

bool group_has(const TestServiceImpl* s, uint32_t gid, uint32_t uid) {
  auto g = s->groups.find(gid);
  return g != s->groups.end() && std::find(g->second.begin(), g->second.end(), uid) != g->second.end();
}

// A uid without an account is left out, so the result can be shorter than the member list.
std::vector<std::string> addresses_of(const TestServiceImpl* s, const std::vector<uint32_t>& uids) {
  std::vector<std::string> out;
  for (uint32_t uid : uids) {
    auto a = s->by_uid.find(uid);
    if (a != s->by_uid.end()) out.push_back(a->second->a.address);
  }
  return out;
}

// A member list or notice of a group: 7, 14 (when set), 15 (when set), 17
// (when set), then the group's name (8) and byte string (80).
TsProfile group_profile(TestServiceImpl* s, uint32_t gid, const TsProfileRequest& q, uint32_t flags,
                        std::vector<std::string> list) {
  TsProfile p;
  p.list = std::move(list);
  ts_items_add_uint(&p.fields, 7, gid);
  if (q.ref) ts_items_add_uint(&p.fields, 14, q.ref);
  if (flags) ts_items_add_uint(&p.fields, 15, flags);
  // Tag 17 of the request is handed back unchanged.
  uint64_t tag17 = field_uint(q.profile.fields, 17);
  if (tag17) ts_items_add_uint(&p.fields, 17, tag17);
  // The lookup creates an empty entry for a group that test_service_add_group made, since that
  // function stores no fields.
  const TsItems& fields = s->group_fields[gid];
  for (uint16_t tag : {8, 80}) {
    const TsItem* it = ts_items_find(fields, tag);
    if (it) p.fields.push_back(*it);
  }
  return p;
}

// To each of the accounts and their devices.
void send_to_uids(TestServiceImpl* s, const std::vector<uint32_t>& uids, uint16_t code, const TsProfile& p) {
  for (uint32_t uid : uids) {
    auto a = s->by_uid.find(uid);
    if (a == s->by_uid.end()) continue;
    queue_profile(s, a->second, code, p);
    // Devices get a record of their own, since each has its own pending buffer and its own push
    // arguments.
    for (Account* d : a->second->devices) queue_profile(s, d, code, p);
  }
}

// 42: the whole member list, or "removed" for a stranger.
void answer_members(TestServiceImpl* s, Account* from, const TsProfileRequest& q) {
  const Account* who = identity(from);
  // Membership is judged for the account, also when one of its devices asks. A group that does not
  // exist ends here as well and is answered in the same way.
  if (!group_has(s, q.groupid, who->a.uid)) {
    queue_profile(s, from, TS_CODE_MEMBERS, group_profile(s, q.groupid, q, TS_LIST_REMOVED, {who->a.address}));
    return;
  }
  std::vector<std::string> list = addresses_of(s, s->groups[q.groupid]);
  queue_profile(s, from, TS_CODE_MEMBERS, group_profile(s, q.groupid, q, TS_LIST_WHOLE, list));
}

// The groups of an account that pass a test, in id order, as profiles: 7,
// 14 (ref, when set) and the group's fields.
std::vector<TsProfile> group_profiles(TestServiceImpl* s, uint32_t uid, uint64_t ref,
                                      const std::function<bool(uint32_t)>& wanted) {
  std::vector<uint32_t> ids;
  for (const auto& g : s->groups) {
    if (wanted(g.first) && group_has(s, g.first, uid)) ids.push_back(g.first);
  }
  // The groups lie in an unordered map; sorting makes the order of the answer the same on every
  // run.
  std::sort(ids.begin(), ids.end());
  std::vector<TsProfile> out;
  for (uint32_t gid : ids) {
    TsProfile p;
    ts_items_add_uint(&p.fields, 7, gid);
    if (ref) ts_items_add_uint(&p.fields, 14, ref);
    const TsItems& fields = s->group_fields[gid];
    p.fields.insert(p.fields.end(), fields.begin(), fields.end());
    out.push_back(std::move(p));
  }
  return out;
}

// 45: one profile per group of the asker.
void answer_groups(TestServiceImpl* s, Account* from, const TsProfileRequest& q) {
  // Without a group id the asker gets all of its groups, otherwise just the one named, if it is a
  // member.
  std::vector<TsProfile> list = group_profiles(s, identity(from)->a.uid, q.ref,
                                               [&](uint32_t gid) { return !q.groupid || gid == q.groupid; });
  queue_control(s, from, TsMessage(), TS_CODE_GROUPS, 0, ts_profiles_body(list));
}

// 40: make a group, leave it, or change it.
void answer_group(TestServiceImpl* s, Account* from, const TsProfileRequest& q) {
  const Account* who = identity(from);
  uint32_t gid = q.groupid;
  // An id that is given but unknown creates the group under that very id. With id 0 the next free
  // number is taken, skipping ids that tests added by hand.
  if (!gid || !s->groups.count(gid)) {
    if (!gid) {
      while (s->groups.count(s->next_gid)) s->next_gid++;
      gid = s->next_gid++;
    }
    s->groups[gid] = {who->a.uid};
    TsItems& fields = s->group_fields[gid];
    fields.clear();
    store_group_fields(&fields, q.profile.fields);
    queue_profile(s, from, TS_CODE_MEMBERS, group_profile(s, gid, q, TS_LIST_WHOLE, {who->a.address}));
    return;
  }
  // A request from someone outside the group gets no answer.
  if (!group_has(s, gid, who->a.uid)) return;
  if (field_uint(q.profile.fields, 65) & TS_GROUP_LEAVE) {
    std::vector<uint32_t>& members = s->groups[gid];
    // Copied before the removal, so the account that leaves is told too.
    std::vector<uint32_t> told = members;
    // group_has has just found the uid, so find cannot return end() here. The group stays in the
    // map even when its last member has gone.
    members.erase(std::find(members.begin(), members.end(), who->a.uid));
    send_to_uids(s, told, TS_CODE_MEMBERS, group_profile(s, gid, q, TS_LIST_REMOVED, {who->a.address}));
    return;
  }
  store_group_fields(&s->group_fields[gid], q.profile.fields);
  // A change goes out as a notice without a list and without list flags, to the one who made it as
  // well.
  send_to_uids(s, s->groups[gid], TS_CODE_GROUP_NOTICE, group_profile(s, gid, q, 0, {}));
}

// 41: add the listed accounts, or remove them (tag 68 bit 31).
void answer_set_members(TestServiceImpl* s, Account* from, const TsProfileRequest& q) {
  const Account* who = identity(from);
  if (!group_has(s, q.groupid, who->a.uid)) return;
  bool remove = (field_uint(q.profile.fields, 68) & 0x80000000u) != 0;
  std::vector<uint32_t>& members = s->groups[q.groupid];
  // The copy keeps those about to be removed among the accounts told; new members are added to it
  // below.
  std::vector<uint32_t> told = members;
  std::vector<std::string> changed;
  for (const std::string& address : q.profile.list) {
    auto a = s->by_address.find(address);
    if (a == s->by_address.end()) continue;
    uint32_t uid = a->second->a.uid;
    auto at = std::find(members.begin(), members.end(), uid);
    // Skips entries that would change nothing: removing someone absent compares true with true,
    // adding a present member false with false. An address listed twice is therefore handled once.
    if (remove == (at == members.end())) continue;
    if (remove) {
      members.erase(at);
    } else {
      members.push_back(uid);
      told.push_back(uid);
    }
    changed.push_back(address);
  }
  // When nothing changed nobody hears anything, not even the asker.
  if (changed.empty()) return;
  send_to_uids(s, told, TS_CODE_MEMBERS,
               group_profile(s, q.groupid, q, remove ? uint32_t{TS_LIST_REMOVED} : 0u, changed));
}

// ---- Contact sync -------------------------------------------------------------------

// Stores a contact with the next change number of the list.
void store_contact(ContactList* list, const std::string& address, uint32_t flags) {
  // A contact stored again moves to the end with a new number, which keeps the list sorted by
  // change. With A at 1 and B at 2, storing A again gives B at 2 and A at 3, and a client that is
  // at position 2 is sent A alone.
  auto old = std::find_if(list->contacts.begin(), list->contacts.end(),
                          [&](const Contact& c) { return c.address == address; });
  if (old != list->contacts.end()) list->contacts.erase(old);
  list->contacts.push_back(Contact{address, flags, ++list->last_change});
}

uint32_t uid_of_address(const TestServiceImpl* s, const std::string& address) {
  auto a = s->by_address.find(address);
  return a == s->by_address.end() ? 0 : a->second->a.uid;
}

// The default answer: the contacts changed after the request's position A,
// then a positions entry; " " when there is nothing to say.
std::vector<TsProfile> contact_answer(TestServiceImpl* s, const ContactList& list, const TsProfileRequest& q,
                                      int rows) {
  std::vector<TsProfile> out;
  uint64_t pos_a = field_uint(q.profile.fields, 17);
  for (const Contact& c : list.contacts) {
    // The request's position is the last change the client has seen, so only later ones are sent.
    // Contacts from the request itself were stored just before and have the newest numbers.
    if (c.change <= pos_a) continue;
    TsProfile p;
    uint32_t uid = uid_of_address(s, c.address);
    if (uid) ts_items_add_uint(&p.fields, 5, uid);
    p.list.push_back(c.address);
    // The flags hold two 16-bit halves that travel in separate items: 0x00030001 gives tag 16 = 1
    // and tag 13 = 3. answer_contact_sync joins them the same way round.
    if (c.flags & 0xFFFF) ts_items_add_uint(&p.fields, 16, c.flags & 0xFFFF);
    if (c.flags >> 16) ts_items_add_uint(&p.fields, 13, c.flags >> 16);
    out.push_back(std::move(p));
  }
  // A request that listed addresses gets at least the positions entry, so the client learns the
  // new position. One that listed none and missed nothing gets the empty answer.
  if (out.empty() && !rows) return out;
  TsProfile positions;
  ts_items_add_uint(&positions.fields, 15, TS_SYNC_POSITIONS);
  if (list.last_change) ts_items_add_uint(&positions.fields, 17, list.last_change);
  uint64_t last_row = field_uint(q.profile.fields, 19);
  // Tag 19 is given back as the client sent it.
  if (last_row) ts_items_add_uint(&positions.fields, 19, last_row);
  out.push_back(std::move(positions));
  return out;
}

// 31: the listed addresses are stored, then answered with code 32.
void answer_contact_sync(TestServiceImpl* s, Account* from, const TsProfileRequest& q) {
  Account* who = identity(from);
  // The list belongs to the account, so all its devices share one; scripts, in contrast, are
  // looked up under the uid that asks.
  ContactList& list = s->contact_lists[who->a.uid];
  // The shift binds tighter than the |, so tag 16 fills the low half and tag 13 the high half.
  uint32_t flags = static_cast<uint32_t>(field_uint(q.profile.fields, 16) | field_uint(q.profile.fields, 13) << 16);
  for (const std::string& address : q.profile.list) store_contact(&list, address, flags);
  s->state.stats.contact_syncs++;
  std::vector<uint8_t> data;
  uint64_t count = 0;
  auto script = s->contact_scripts.find(from->a.uid);
  if (script != s->contact_scripts.end()) {
    // A scripted answer is sent as it stands, with argument 0. The addresses of the request have
    // been stored all the same.
    data = std::move(script->second.front());
    script->second.pop_front();
    if (script->second.empty()) s->contact_scripts.erase(script);
  } else {
    std::vector<TsProfile> answer;
    if (field_uint(q.profile.fields, 15) & TS_SYNC_POSITIONS_ONLY) {
      // In this kind of request tag 17 is a group id, not a contact position: the answer lists the
      // asker's groups with a higher id.
      uint64_t above = field_uint(q.profile.fields, 17);
      answer = group_profiles(s, who->a.uid, 0, [&](uint32_t gid) { return gid > above; });
    } else {
      answer = contact_answer(s, list, q, !q.profile.list.empty());
    }
    // The count includes the positions entry.
    count = answer.size();
    data = ts_profiles_body(answer);
  }
  queue_control(s, from, TsMessage(), TS_CODE_CONTACT_REPLY, count, data);
}

// ---- Presence --------------------------------------------------------------------------

// Code 38's argument: online duration << 32 | seconds since last seen.
uint64_t presence_arg(uint32_t seen_s, uint32_t duration_s) { return uint64_t{duration_s} << 32 | seen_s; }

// What a subscription of that duration is told about an account.
uint64_t presence_of(const TestServiceImpl* s, const Account* a, uint32_t duration_s) {
  // An answer fixed by a test wins over the real connection state. A negative duration in it means
  // that the subscription's own duration is used.
  auto fixed = s->presence.find(a->a.uid);
  if (fixed != s->presence.end()) {
    const TsPresence& p = fixed->second;
    return presence_arg(p.seen_s, p.duration_s < 0 ? duration_s : static_cast<uint32_t>(p.duration_s));
  }
  if (a->online && !a->online->done) return presence_arg(0, duration_s);
  // An account whose connections have not yet ended once has no last-seen time.
  if (!a->offline_ms) return presence_arg(TS_PRESENCE_UNKNOWN, duration_s);
  uint64_t now = wallclock_ms();
  uint64_t seen = now > a->offline_ms ? (now - a->offline_ms) / 1000 : 0;
  // At least one second is reported, since 0 means online: an account that left 400 ms ago would
  // otherwise look as if it were still there.
  return presence_arg(static_cast<uint32_t>(std::max<uint64_t>(seen, 1)), duration_s);
}

// The subscription that a code-39 request makes (nothing answered yet).
TsPresenceSub presence_sub(const TestServiceImpl* s, const TsConn* c, const Account* from, const TsProfileRequest& q) {
  TsPresenceSub sub;
  sub.conn = c->id;
  sub.from_uid = from->a.uid;
  sub.from_address = from->a.address;
  sub.addresses = q.profile.list;
  sub.groupid = q.groupid;
  sub.flags = static_cast<uint32_t>(field_uint(q.profile.fields, 15));
  sub.duration_s = static_cast<uint32_t>(field_uint(q.profile.fields, 58));
  sub.value59 = static_cast<uint16_t>(field_uint(q.profile.fields, 59));
  sub.value60 = static_cast<uint32_t>(field_uint(q.profile.fields, 60));
  sub.arg = q.arg;
  sub.received_ms = wallclock_ms();
  sub.answered = 0;
  // uids runs parallel to addresses, with 0 for an address nobody has.
  for (const std::string& address : sub.addresses) sub.uids.push_back(uid_of_address(s, address));
  return sub;
}

// 39: recorded, then each listed account's presence to the subscriber,
// unless the subscription is cancelled (the caller flushes).
void answer_presence(TestServiceImpl* s, TsConn* c, Account* from, const TsProfileRequest& q) {
  s->state.stats.presence_subs++;
  TsPresenceSub sub = presence_sub(s, c, from, q);
  // A duration of zero cancels just as the flag does. Such a subscription is still counted and
  // recorded, with no answers.
  bool cancel = (sub.flags & TS_PRESENCE_CANCEL) || !sub.duration_s;
  for (const std::string& address : sub.addresses) {
    auto about = s->by_address.find(address);
    if (cancel || !s->cfg.answer_presence || about == s->by_address.end()) continue;
    std::vector<uint8_t> body(address.begin(), address.end());
    // The body is the bare address of the account reported on; the presence itself is in the
    // argument.
    queue_control(s, from, TsMessage(), TS_CODE_PRESENCE_INFO, presence_of(s, about->second, sub.duration_s), body);
    s->state.stats.presence_sent++;
    sub.answered++;
  }
  // Stored after the loop so that the recorded answered count is final.
  if (s->cfg.record) s->state.presence_subs.push_back(std::move(sub));
}

// ---- Nearby search ---------------------------------------------------------------------

// A location PDU carried as the service sends it: a system message of type
// 63 on channel 0 (expiry 0 becomes -1); m names the sender.
TsMessage location_message(TsMessage m, std::vector<uint8_t> pdu) {
  m.type = TS_MSG_TYPE_LOCATION;
  m.flags |= TS_MSG_FLAG_SYSTEM;
  m.channel = 0;
  if (!m.expiry) m.expiry = -1;
  m.data = std::move(pdu);
  return m;
}

void nearby_result_encode(const TsNearbyResult& r, std::vector<uint8_t>* out) {
  TsProfile p;
  if (r.profile_time) ts_items_add_uint(&p.fields, 4, r.profile_time);
  if (r.uid) ts_items_add_uint(&p.fields, 5, r.uid);
  if (r.groupid) ts_items_add_uint(&p.fields, 7, r.groupid);
  if (r.flags) ts_items_add_uint(&p.fields, 15, r.flags);
  if (r.sync_flags) ts_items_add_uint(&p.fields, 16, r.sync_flags);
  if (!r.name.empty()) ts_items_add_bytes(&p.fields, 8, r.name.data(), r.name.size());
  // Put among the fields and not into p.list, because ts_profile_encode writes the list first and
  // the address would then come before the uid and name.
  if (!r.address.empty()) ts_items_add_bytes(&p.fields, 6, r.address.data(), r.address.size());
  p.fields.insert(p.fields.end(), r.extra.begin(), r.extra.end());
  std::vector<uint8_t> location;
  ts_pdu_encode(&r.location, &location);
  // A PDU with no field set is just the two-byte end item, 22 00; in that case the result carries
  // no location.
  if (location.size() > 2) ts_items_add_bytes(&p.fields, 22, location.data(), location.size());
  ts_profile_encode(p, out);
}

// The ids a search says it has: a result's group id, or its uid without one.
bool already_received(const TsPdu& search, const TsNearbyResult& r) {
  uint32_t id = r.groupid ? r.groupid : r.uid;
  return std::find(search.exclude.begin(), search.exclude.end(), id) != search.exclude.end();
}

// Queues the answer to a search for its account (the caller flushes).
void answer_nearby(TestServiceImpl* s, Account* to, uint32_t number, const TsPdu& search) {
  TsPdu answer;
  answer.type = TS_PDU_NEARBY;
  // Both ids of the search are repeated, so the client can tell which search is answered.
  answer.id = search.id;
  answer.search_id = search.search_id;
  answer.answer = 1;
  uint32_t results = 0;
  for (const TsNearbyResult& r : s->nearby) {
    if (already_received(search, r)) continue;
    // All results are encoded one after another into the same byte string.
    nearby_result_encode(r, &answer.results);
    results++;
  }
  TsMessage m;
  m.uid = s->cfg.system_uid;
  m.address = s->cfg.system_address;
  m.to_uid = to->a.uid;
  std::vector<uint8_t> pdu;
  ts_pdu_encode(&answer, &pdu);
  queue_records(s, to, {location_message(m, std::move(pdu))}, TS_SENDER_UID_ADDRESS);
  s->state.stats.nearby_answers++;
  // The recorded search is found by its number, not by a pointer, as the list may have been
  // cleared or recording switched off since. Then there is nothing to update and the answer goes
  // out regardless.
  for (TsNearbySearch& q : s->state.nearby_searches) {
    if (q.number != number) continue;
    q.answered = 1;
    q.results = results;
  }
}

bool is_location_to_service(const TestServiceImpl* s, const RecordHead& h) {
  return (h.flags & TS_MSG_FLAG_SYSTEM) && h.type == TS_MSG_TYPE_LOCATION && to_service(s, h);
}

// A location PDU to the service: a nearby search is recorded, then
// answered or held (the caller flushes).
void take_nearby_search(TestServiceImpl* s, TsConn* c, Account* from, const uint8_t* rec, uint32_t n) {
  TsItems items;
  ts_items_decode(rec, n, &items);
  const TsItem* data = ts_items_find(items, 7);
  TsPdu pdu;
  // A record without data, a PDU that did not reach its end item or one of another type is left to
  // ordinary routing.
  if (!data || ts_pdu_decode(data->value.data(), data->value.size(), &pdu) != TS_PDU_END) return;
  if (pdu.type != TS_PDU_NEARBY) return;
  s->state.stats.nearby_searches++;
  uint32_t number = ++s->nearby_number;
  if (s->cfg.record) {
    s->state.nearby_searches.push_back(TsNearbySearch{number, c->id, from->a.uid, pdu, wallclock_ms(), 0, 0});
  }
  if (s->cfg.answer_nearby) {
    answer_nearby(s, from, number, pdu);
  } else {
    // The held search has its own copy of the PDU, so clearing the recordings does not affect it.
    s->held_searches.push_back(HeldSearch{from, number, std::move(pdu)});
  }
}

// ---- Linked devices ------------------------------------------------------------------

// Appends a record that from sent (its items after the start item) to the
// copies for its account's other devices: every record but a history sync
// request.
void add_linked_copy(Account* from, const uint8_t* rec, uint32_t n, std::vector<uint8_t>* copies) {
  // An account without linked devices has nobody to copy to, so the work is saved.
  if (!from->linked_to && from->devices.empty()) return;
  RecordHead h;
  read_head(rec, n, &h);
  if (is_sync_request(h)) return;
  // rec begins behind the start item; it is put back so that the receiver can split the copies
  // into records again.
  append_item(copies, 1, 0, nullptr, 0);
  copies->insert(copies->end(), rec, rec + n);
}

// Sends the records copied from one batch of from to the other devices of
// its account as one code-14 record.
void send_linked_copies(TestServiceImpl* s, Account* from, const std::vector<uint8_t>& copies) {
  if (copies.empty()) return;
  Account* account = identity(from);
  // Everyone who shares the identity except the sender: the account itself when a device sent the
  // batch, and the other devices.
  std::vector<Account*> others;
  if (account != from) others.push_back(account);
  for (Account* d : account->devices) {
    if (d != from) others.push_back(d);
  }
  for (Account* to : others) {
    queue_control(s, to, TsMessage(), TS_CODE_LINKED_COPY, 0, copies);
    s->state.stats.linked_copies++;
  }
}

// A profile request: recorded, then answered (the caller flushes).
void answer_profile_request(TestServiceImpl* s, TsConn* c, Account* from, const uint8_t* rec, uint32_t n) {
  s->state.stats.profile_requests++;
  TsItems items;
  ts_items_decode(rec, n, &items);
  TsProfileRequest q;
  q.conn = c->id;
  q.from_uid = from->a.uid;
  q.address = from->a.address;
  ts_message_from_items(items, &q.msg);
  q.code = q.msg.type;
  q.arg = q.msg.ackid;
  std::vector<TsProfile> profiles;
  // Accepted means exactly one complete profile. Anything else is recorded with decoded = -1,
  // including the first profile if there was one, but gets no answer.
  q.decoded = ts_profiles_decode(q.msg.data.data(), q.msg.data.size(), &profiles) == 0 && profiles.size() == 1 ? 0 : -1;
  if (!profiles.empty()) q.profile = profiles[0];
  q.groupid = static_cast<uint32_t>(field_uint(q.profile.fields, 7));
  q.ref = field_uint(q.profile.fields, 14);
  if (s->cfg.answer_groups && q.decoded == 0) {
    switch (q.code) {
      case TS_CODE_GROUP_MEMBERS: answer_members(s, from, q); break;
      case TS_CODE_GROUPS: answer_groups(s, from, q); break;
      case TS_CODE_GROUP: answer_group(s, from, q); break;
      case TS_CODE_GROUP_UPDATE:
        // This code changes a group that exists and that the asker belongs to; unlike code 40 it
        // neither creates a group nor leaves one.
        if (group_has(s, q.groupid, identity(from)->a.uid)) {
          store_group_fields(&s->group_fields[q.groupid], q.profile.fields);
          send_to_uids(s, s->groups[q.groupid], TS_CODE_GROUP_NOTICE, group_profile(s, q.groupid, q, 0, {}));
        }
        break;
      case TS_CODE_MEMBERS: answer_set_members(s, from, q); break;
      default: break;
    }
  }
  if (q.code == TS_CODE_CONTACT_SYNC && q.decoded == 0) answer_contact_sync(s, from, q);
  if (q.code == TS_CODE_PRESENCE && q.decoded == 0) answer_presence(s, c, from, q);
  // q is moved away here, so the answers above have to come first.
  if (s->cfg.record) s->state.profile_requests.push_back(std::move(q));
}

// A group record to its members but the sender: members whose delivery is
// failed get none and report the failure.
void route_to_group(TestServiceImpl* s, Account* from, const uint8_t* rec, uint32_t n, const RecordHead& h) {
  auto g = s->groups.find(h.gid);
  if (g == s->groups.end()) {
    s->state.stats.undeliverable++;
    return;
  }
  std::vector<Account*> members, failed;
  for (uint32_t member : g->second) {
    auto t = s->by_uid.find(member);
    // The sender is left out by account, also when a device wrote the message. The rest of that
    // account receives it as a linked copy.
    if (member != identity(from)->a.uid && t != s->by_uid.end()) members.push_back(t->second);
  }
  // System messages, status records and records without an id use up no failure rule.
  if (reported_message(h)) {
    for (size_t i = 0; i < members.size();) {
      if (take_failure(s, from->a.uid, members[i]->a.uid)) {
        failed.push_back(members[i]);
        members.erase(members.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    // The rule for any recipient is tried only when no single member failed, and then the whole
    // group fails on one count. With such a rule for sender 5 and members 6 and 7, both report a
    // failure and the rule loses 1.
    if (failed.empty() && !members.empty() && take_failure(s, from->a.uid, 0)) failed.swap(members);
  }
  // All members share one remembered entry, which collects their uids; if nobody is left to
  // receive the message none is made.
  int32_t routed = members.empty() ? -1 : remember_routed(s, from, h);
  for (Account* to : members) enqueue_routed(s, to, from, rec, n, routed);
  for (Account* to : failed) fail_delivery(s, from, h, to);
}

void route_record(TestServiceImpl* s, TsConn* c, Account* from, uint16_t seq, const uint8_t* rec, uint32_t n) {
  RecordHead h;
  read_head(rec, n, &h);
  s->state.stats.records++;
  if (s->cfg.record || s->record_hook) {
    TsRecord r;
    r.conn = c->id;
    r.from_uid = from->a.uid;
    r.seq = seq;
    ts_items_decode(rec, n, &r.items);
    ts_message_from_items(r.items, &r.msg);
    // The hook runs with the service locked, so it must not call a function that takes the lock.
    // Its record is fully decoded even when recording is off.
    int consumed = s->record_hook ? s->record_hook(r) : 0;
    if (s->cfg.record) {
      record_location(s, c, from, r.msg);
      s->state.records.push_back(std::move(r));
    }
    // A consumed record is not routed, yet it has been recorded, and handle_batch still copies it
    // to linked devices.
    if (consumed) return;
  }
  if (is_sync_request(h)) {
    answer_sync(s, c, from, rec, n);
    return;
  }
  if (is_profile_request(s, h)) {
    answer_profile_request(s, c, from, rec, n);
    return;
  }
  // There is no return here: the record also runs through the routing below, where one for the
  // system address ends up counted as a message to the service.
  if (is_location_to_service(s, h)) take_nearby_search(s, c, from, rec, n);
  if (h.gid) {
    route_to_group(s, from, rec, n, h);
    return;
  }
  Account* to = nullptr;
  if (h.to_uid) {
    auto t = s->by_uid.find(h.to_uid);
    if (t != s->by_uid.end()) to = t->second;
    // Looked at after the accounts, so a test account that has the system's uid would receive
    // these messages.
    if (!to && h.to_uid == s->cfg.system_uid) {
      s->state.stats.server_messages++;
      return;
    }
  } else if (h.addr_len) {
    std::string_view text(reinterpret_cast<const char*>(h.addr), h.addr_len);
    if (text == "1") {
      s->state.stats.server_messages++;
      return;
    }
    auto t = s->by_address.find(text);
    if (t != s->by_address.end()) to = t->second;
  }
  if (!to) {
    s->state.stats.undeliverable++;
    return;
  }
  // The rule for this very recipient is used first. Because || stops at a hit, the general rule
  // then keeps its count.
  if (reported_message(h) && (take_failure(s, from->a.uid, to->a.uid) || take_failure(s, from->a.uid, 0))) {
    fail_delivery(s, from, h, to);
    return;
  }
  enqueue_routed(s, to, from, rec, n, remember_routed(s, from, h));
}

// Batches that were dropped, withheld or answered are all processed alike; just the
// acknowledgement differs. A withheld one is encoded now, with the type and argument configured at
// this moment, and waits for test_service_release_acks.
void send_ack(TestServiceImpl* s, TsConn* c) {
  const TestServiceConfig& cfg = s->cfg;
  if (cfg.ack_mode == TS_ACK_DROP) return;
  if (cfg.ack_mode == TS_ACK_WITHHOLD) {
    std::vector<uint8_t> f;
    ts_frame_encode(TS_KIND_BATCH, cfg.ack_type, cfg.ack_arg, nullptr, 0, &f);
    s->withheld.emplace_back(c, std::move(f));
    s->state.stats.acks_withheld++;
    return;
  }
  conn_queue_frame(c, TS_KIND_BATCH, cfg.ack_type, cfg.ack_arg, nullptr, 0);
  s->state.stats.acks_sent++;
}

// A client batch: tag 17 sequence, then records each opened by an empty
// type-1 item; a type-2 item ends the stream. Service lock held.
void handle_batch(TestServiceImpl* s, TsConn* c, uint32_t arg, const uint8_t* body, uint32_t len) {
  if (!c->logged_in || !c->account) return;
  Account* from = c->account;
  // Done before the sequence is looked at, so a repeated batch still acknowledges pushes.
  push_acked(s, from, arg);
  s->state.stats.batches++;
  uint16_t type;
  uint32_t n;
  const uint8_t* v = nullptr;
  int r = tlv_decode(body, len, &type, &n, &v);
  if (r <= 0 || type != 17 || n > 2) {
    // Not a batch: a real service drops such a client.
    c->close_after = 1;
    wake(c);
    return;
  }
  uint16_t seq = static_cast<uint16_t>(le_value(v, n));
  // Only the most recent sequence is compared. If batch 7 arrives again because its
  // acknowledgement was lost, it is acknowledged once more and its records are not routed a second
  // time.
  if (from->have_seq && from->last_seq == seq) {
    s->state.stats.duplicate_batches++;
    send_ack(s, c);
    return;
  }
  uint32_t pos = static_cast<uint32_t>(r);
  std::vector<uint8_t> copies;
  while (pos < len) {
    r = tlv_decode(body + pos, len - pos, &type, &n, nullptr);
    if (r <= 0 || type == 2) break;
    pos += static_cast<uint32_t>(r);
    if (type != 1) continue;  // stray item between records
    uint32_t start = pos;
    while (pos < len) {
      r = tlv_decode(body + pos, len - pos, &type, &n, nullptr);
      // Stops without stepping over the item, so the outer loop sees the next start or end item
      // itself. The items 17, 1, 3, 7, 1, 3 give two records: the first holds 3 and 7, the second
      // 3.
      if (r <= 0 || type == 1 || type == 2) break;
      pos += static_cast<uint32_t>(r);
    }
    route_record(s, c, from, seq, body + start, pos - start);
    add_linked_copy(from, body + start, pos - start, &copies);
    // A broken item ends the batch. The whole items before it have been routed as the last record,
    // and the batch is still acknowledged.
    if (r <= 0) break;
  }
  // Sent after the loop, so the other devices get all records of the batch together in one control
  // record.
  send_linked_copies(s, from, copies);
  from->have_seq = 1;
  from->last_seq = seq;
  // The acknowledgement comes before what the batch gave the sender itself
  // (sync answers, failure reports).
  send_ack(s, c);
  flush_touched(s);
}

void sha256_digest(const SslPiece* pieces, int count, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    memset(out, 0, 32);
  } else {
    // Feeding the pieces one after another gives the digest of their concatenation without
    // building it in memory. Empty pieces add nothing.
    for (int i = 0; i < count; i++) {
      if (pieces[i].data && pieces[i].len) EVP_DigestUpdate(ctx, pieces[i].data, pieces[i].len);
    }
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1) memset(out, 0, 32);
  }
  EVP_MD_CTX_free(ctx);
}

// Login digest: SHA-256(uid LE32, word LE32, token cookie, server bytes,
// lower-cased application id).
bool digest_ok(const Account* a, uint32_t word, const std::vector<uint8_t>& server_bytes, const TsItems& items) {
  // Serves both ways to log in: with a saved cookie, word is the login time the client sent and
  // server_bytes the cookie; after a challenge they are the challenge's argument and its random
  // bytes.
  const TsItem* d = ts_items_find(items, 11);
  if (!d || d->value.size() != 32) return false;
  uint8_t uid[4], w[4];
  put_le32(uid, a->a.uid);
  put_le32(w, word);
  std::string app = a->a.app_id;
  // tolower is undefined for negative values other than EOF, so the character goes through
  // unsigned char.
  for (char& ch : app) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  SslPiece pieces[5] = {{uid, 4},
                        {w, 4},
                        {a->a.cookie.data(), a->a.cookie.size()},
                        {server_bytes.data(), server_bytes.size()},
                        {app.data(), app.size()}};
  uint8_t expect[32];
  sha256_digest(pieces, 5, expect);
  // CRYPTO_memcmp takes the same time wherever the digests differ.
  return CRYPTO_memcmp(expect, d->value.data(), 32) == 0;
}

// Tag 30 of the first block: token id + build time + account id + platform.
bool check_sum_ok(const Account* a, const TsItems& items) {
  uint64_t sum, build, aid, platform;
  // Only tag 30 is required; an absent summand counts as 0. Token id 5000000, build time 100,
  // account id 7 and platform 2 must come with the sum 5000109.
  if (ts_items_uint(items, 30, &sum) != 0) return false;
  ts_items_uint(items, 29, &build);
  ts_items_uint(items, 17, &aid);
  ts_items_uint(items, 8, &platform);
  return sum == a->a.tid + build + aid + platform;
}

// A negative setting leaves its item out, so the client has to use its own default, while 0 is
// sent as a value.
void build_session_config(const TestServiceConfig& cfg, const Account* a, std::vector<uint8_t>* out) {
  append_uint(out, 3, a->a.uid);
  append_uint(out, 4, cfg.system_uid);
  if (cfg.send_own_address) {
    append_item(out, 32, static_cast<uint32_t>(a->a.address.size() + 1), a->a.address.c_str(), 0);
  }
  if (cfg.keepalive_s >= 0) append_uint(out, 6, static_cast<uint64_t>(cfg.keepalive_s));
  if (cfg.socket_idle_s >= 0) append_uint(out, 7, static_cast<uint64_t>(cfg.socket_idle_s));
  if (cfg.send_delay_units >= 0) append_uint(out, 10, static_cast<uint64_t>(cfg.send_delay_units));
  if (cfg.batch_max >= 0) append_uint(out, 11, static_cast<uint64_t>(cfg.batch_max));
  if (cfg.default_expiry_s >= 0) append_uint(out, 12, static_cast<uint64_t>(cfg.default_expiry_s));
  ts_items_encode(cfg.session_extra, out);
}

// Logs the account in on c: takes over from an older connection, gives a new
// login cookie and appends the response, then the unacknowledged and the
// waiting pushes, to reply.
void login_success(TestServiceImpl* s, TsConn* c, Account* a, const TsItems& items, std::vector<uint8_t>* reply) {
  const TestServiceConfig& cfg = s->cfg;
  uint64_t unique = 0;
  ts_items_uint(items, 4, &unique);
  if (a->online && a->online != c && !a->online->done) {
    TsConn* old = a->online;
    // The older connection is told only if its login had another value in item 4; with the same
    // value it is just closed.
    if (old->unique_id != static_cast<uint32_t>(unique)) conn_queue_frame(old, 0, TS_TYPE_ELSEWHERE, 0, nullptr, 0);
    // Batches that still arrive on the older connection are ignored from here on.
    old->logged_in = 0;
    old->close_after = 1;
    wake(old);
  }
  // Once this points to the new connection, the old one's thread sees at its end that it is no
  // longer the current one and leaves the account online.
  a->online = c;
  c->account = a;
  c->logged_in = 1;
  c->challenged = 0;
  c->unique_id = static_cast<uint32_t>(unique);
  s->state.online.insert(a->a.uid);
  s->state.stats.logins_ok++;
  uint64_t acked = 0;
  // Item 5 is the last push the client received. It is applied before drop_unkept, so that
  // delivery of frames that were not kept is still reported, and before the resend below, so that
  // frames already received are not sent again.
  if (ts_items_uint(items, 5, &acked) == 0) push_acked(s, a, static_cast<uint32_t>(acked));
  drop_unkept(a);

  std::vector<uint8_t> body;
  if (cfg.login_response_id) append_uint(&body, 3, cfg.login_response_id);
  append_uint(&body, 8, cfg.server_flags | (a->linked_to ? uint32_t{TS_SERVER_LINKED} : 0u));
  // The offset lets a test give the client a server clock that runs ahead or behind; the sum is
  // done in signed numbers so that the offset can be negative.
  append_uint(&body, 9, static_cast<uint64_t>(static_cast<int64_t>(wallclock_us()) + cfg.server_time_offset_us));
  if (cfg.send_login_cookie) {
    // Each login replaces the cookie, so a digest made with an earlier one leads to a challenge.
    a->login_cookie.assign(16, 0);
    random_secure(a->login_cookie.data(), a->login_cookie.size());
    append_item(&body, 10, 16, a->login_cookie.data(), 0);
  }
  append_uint(&body, 11, cfg.ttl_s);
  // Tells the client which of its batches arrived last. It is absent when the account has sent
  // none.
  if (a->have_seq) append_uint(&body, 15, a->last_seq);
  if (cfg.extra_timeout_s) append_uint(&body, 23, cfg.extra_timeout_s);
  if (cfg.notice) append_uint(&body, 39, cfg.notice);
  // A real link decides the two items; the configured values serve accounts that are not linked.
  if (a->linked_to) {
    append_uint(&body, 40, a->linked_to->a.uid);
    const std::string& linked = a->linked_to->a.address;
    append_item(&body, 41, static_cast<uint32_t>(linked.size()), linked.data(), 0);
  } else {
    if (cfg.linked_uid) append_uint(&body, 40, cfg.linked_uid);
    if (!cfg.linked_address.empty()) {
      append_item(&body, 41, static_cast<uint32_t>(cfg.linked_address.size()), cfg.linked_address.data(), 0);
    }
  }
  if (cfg.send_session_config) {
    std::vector<uint8_t> block;
    build_session_config(cfg, a, &block);
    append_item(&body, 48, static_cast<uint32_t>(block.size()), block.data(), 0);
  }
  if (!cfg.feature_items.empty()) {
    std::vector<uint8_t> block;
    ts_items_encode(cfg.feature_items, &block);
    append_item(&body, 49, static_cast<uint32_t>(block.size()), block.data(), 0);
  }
  if (!cfg.log_text.empty()) {
    append_item(&body, 51, static_cast<uint32_t>(cfg.log_text.size()), cfg.log_text.data(), 0);
  }
  ts_items_encode(cfg.response_extra, &body);
  ts_frame_encode(TS_KIND_LOGIN, TS_LOGIN_OK, 0, body.data(), body.size(), reply);
  // The order keeps push arguments rising: the response, then unacknowledged frames under their
  // old arguments, then new frames for what was waiting. All of it goes into reply, so a scripted
  // cut or delay applies to the pushes too.
  for (const SentPush& p : a->unacked) reply->insert(reply->end(), p.frame.begin(), p.frame.end());
  flush_pending(s, a, reply);
}

void challenge(TestServiceImpl* s, TsConn* c, Account* a, std::vector<uint8_t>* reply) {
  const TestServiceConfig& cfg = s->cfg;
  // The account is noted although the client is not logged in yet; handle_login takes it from here
  // when the answer comes.
  c->account = a;
  c->challenged = 1;
  // The client has to send this argument back and hash it together with the bytes drawn below. It
  // is drawn again until it is not 0.
  do {
    c->challenge_arg = random_secure32();
  } while (c->challenge_arg == 0);
  c->challenge.assign(cfg.challenge_len, 0);
  if (cfg.challenge_len) random_secure(c->challenge.data(), c->challenge.size());
  std::vector<uint8_t> body;
  append_uint(&body, 8, cfg.challenge_flags);
  if (cfg.challenge_len) append_item(&body, 10, cfg.challenge_len, c->challenge.data(), 0);
  ts_frame_encode(TS_KIND_LOGIN, TS_LOGIN_CHALLENGE, c->challenge_arg, body.data(), body.size(), reply);
  s->state.stats.challenges++;
}

int auth_fail(TestServiceImpl* s, TsConn* c, std::vector<uint8_t>* reply) {
  // The next login on this connection starts from the first step again. The connection itself is
  // left open.
  c->challenged = 0;
  ts_frame_encode(TS_KIND_LOGIN, s->cfg.auth_fail_type, s->cfg.auth_fail_arg, nullptr, 0, reply);
  s->state.stats.logins_refused++;
  return s->cfg.auth_fail_type;
}

// The default answer to a login request; returns its type.
int default_login(TestServiceImpl* s, TsConn* c, Account* a, int attempt, uint32_t arg, const TsItems& items,
                  int accept_any, std::string* verdict, std::vector<uint8_t>* reply) {
  if (!a) {
    *verdict = "unknown token";
    return auth_fail(s, c, reply);
  }
  // The first step identifies the client: account id and check value have to fit the token even
  // when accept_any is set, which skips the digests alone.
  if (attempt == 0) {
    uint64_t aid = 0;
    if (ts_items_uint(items, 17, &aid) != 0 || aid != a->a.aid) {
      *verdict = "account id mismatch";
      return auth_fail(s, c, reply);
    }
    if (!check_sum_ok(a, items)) {
      *verdict = "bad check value";
      return auth_fail(s, c, reply);
    }
    uint64_t login_time = 0;
    ts_items_uint(items, 24, &login_time);
    // A login without a challenge needs a cookie from an earlier login and a digest over it with
    // the login time as the word. Anything else, a wrong digest included, is answered with a
    // challenge and not a refusal.
    if (accept_any || (!a->login_cookie.empty() && ts_items_find(items, 11) &&
                       digest_ok(a, static_cast<uint32_t>(login_time), a->login_cookie, items))) {
      *verdict = accept_any ? "accepted" : "ok";
      login_success(s, c, a, items, reply);
      return TS_LOGIN_OK;
    }
    *verdict = ts_items_find(items, 11) ? "challenge (cookie digest mismatch)" : "challenge";
    challenge(s, c, a, reply);
    return TS_LOGIN_CHALLENGE;
  }
  // The second step expects the challenge's argument in the frame header and a digest over that
  // argument and the challenge bytes.
  if (!accept_any && arg != c->challenge_arg) {
    *verdict = "challenge argument mismatch";
    return auth_fail(s, c, reply);
  }
  if (!accept_any && !digest_ok(a, c->challenge_arg, c->challenge, items)) {
    *verdict = "bad digest";
    return auth_fail(s, c, reply);
  }
  *verdict = accept_any ? "accepted" : "ok";
  login_success(s, c, a, items, reply);
  return TS_LOGIN_OK;
}

void handle_login(TestServiceImpl* s, TsConn* c, uint32_t arg, const uint8_t* body, uint32_t len) {
  TsItems items;
  ts_items_decode(body, len, &items);
  // Whether this is a first request or the answer to a challenge follows from the connection's
  // state, not from the frame.
  int attempt = c->challenged ? 1 : 0;
  Account* a = nullptr;
  if (attempt) {
    a = c->account;
  } else {
    uint64_t tid = 0;
    if (ts_items_uint(items, 3, &tid) == 0) {
      auto t = s->by_tid.find(tid);
      if (t != s->by_tid.end()) a = t->second;
    }
  }
  TsLoginAction action;
  for (auto it = s->script.begin(); it != s->script.end(); ++it) {
    // The oldest action that fits is taken and removed. Uid 0 fits any login, even one with an
    // unknown token. As each login frame takes one action, the answer to a challenge can meet the
    // next one in the script.
    if (it->uid == 0 || (a && it->uid == a->a.uid)) {
      action = *it;
      s->script.erase(it);
      break;
    }
  }
  std::vector<uint8_t> reply;
  std::string verdict;
  int type = -1;
  int close_now = 0;
  switch (action.kind) {
    case TS_LOGIN_DEFAULT:
    case TS_LOGIN_ACCEPT:
      type = default_login(s, c, a, attempt, arg, items, action.kind == TS_LOGIN_ACCEPT, &verdict, &reply);
      break;
    case TS_LOGIN_CHALLENGE_STEP:
      verdict = "scripted challenge";
      if (!a) {
        type = auth_fail(s, c, &reply);
      } else {
        challenge(s, c, a, &reply);
        type = TS_LOGIN_CHALLENGE;
      }
      break;
    case TS_LOGIN_REDIRECT:
      verdict = "scripted redirect";
      c->challenged = 0;
      type = TS_STATUS_REDIRECT;
      ts_frame_encode(TS_KIND_LOGIN, TS_STATUS_REDIRECT, action.arg, action.body.data(), action.body.size(), &reply);
      break;
    case TS_LOGIN_RESULT:
      verdict = "scripted result";
      c->challenged = 0;
      type = action.code;
      ts_frame_encode(TS_KIND_LOGIN, action.code, action.arg, action.body.data(), action.body.size(), &reply);
      break;
    case TS_LOGIN_SILENCE: verdict = "scripted silence"; break;
    case TS_LOGIN_CLOSE:
      verdict = "scripted close";
      close_now = 1;
      break;
    case TS_LOGIN_CLOSE_MID_FRAME:
    case TS_LOGIN_STALL:
    case TS_LOGIN_HOLD:
      // The login is judged and carried out as usual, with its effect on the account; the script
      // changes only how the reply's bytes leave.
      type = default_login(s, c, a, attempt, arg, items, 0, &verdict, &reply);
      verdict = "scripted " + verdict;
      break;
  }
  if (s->cfg.record) {
    TsLogin l;
    l.conn = c->id;
    l.uid = a ? a->a.uid : 0;
    l.attempt = attempt;
    l.arg = arg;
    l.items = std::move(items);
    l.reply = type;
    l.verdict = verdict;
    s->state.logins.push_back(std::move(l));
  }
  if (close_now) {
    c->kill = 1;
    wake(c);
    return;
  }
  if (action.kind == TS_LOGIN_CLOSE_MID_FRAME || action.kind == TS_LOGIN_STALL) {
    // The cut counts bytes of the whole reply, pushes included, and is limited to its size. A
    // stall leaves the connection open with the rest unsent; the other kind closes it behind the
    // bytes queued.
    size_t cut = action.cut < reply.size() ? action.cut : reply.size();
    conn_queue(c, reply.data(), cut);
    if (action.kind == TS_LOGIN_CLOSE_MID_FRAME) c->close_after = 1;
    return;
  }
  if (action.kind == TS_LOGIN_HOLD) {
    // The delay is widened to 64 bits before it is multiplied into microseconds, so long delays do
    // not overflow.
    c->timed.push_back(Timed{mono_us() + uint64_t{action.delay_ms} * 1000, std::move(reply), 0});
    wake(c);
    return;
  }
  if (!reply.empty()) conn_queue(c, reply.data(), reply.size());
}

// One whole frame at p (header and body), on the connection's thread.
void handle_frame(TestServiceImpl* s, TsConn* c, const uint8_t* p, uint32_t body_len) {
  uint8_t kind = p[0] & 0x0F;
  uint8_t type = p[1];
  uint32_t arg = static_cast<uint32_t>(le_value(p + 4, 4));
  const uint8_t* body = p + TS_HEADER_SIZE;
  std::shared_ptr<TsFrameHook> hook;
  TsFrame frame;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    hook = s->hook;
    if (s->cfg.record || hook) {
      frame.conn = c->id;
      // Zero until the login has succeeded, also while a challenge is open.
      frame.uid = c->account && c->logged_in ? c->account->a.uid : 0;
      frame.kind = kind;
      frame.type = type;
      frame.arg = arg;
      frame.body.assign(body, body + body_len);
      if (s->cfg.record) {
        s->state.frames.push_back(frame);
        s->cv.notify_all();
      }
    }
  }
  // The hook runs unlocked on a copy of the frame, so it can use ts_conn_send and the test_service
  // functions. A true result means that the hook has dealt with the frame and the service does
  // nothing more with it.
  if (hook && (*hook)(c, frame)) return;
  std::lock_guard<std::mutex> lock(s->mu);
  switch (kind) {
    case TS_KIND_LOGIN: handle_login(s, c, arg, body, body_len); break;
    case TS_KIND_BATCH: handle_batch(s, c, arg, body, body_len); break;
    case TS_KIND_KEEPALIVE:
      s->state.stats.keepalives++;
      // A keep-alive acknowledges pushes through its argument just as a batch does, which matters
      // for a client that has nothing to send.
      if (c->logged_in && c->account) push_acked(s, c->account, arg);
      if (s->cfg.answer_keepalive) conn_queue_frame(c, TS_KIND_KEEPALIVE, 0, 0, nullptr, 0);
      break;
    case TS_KIND_REPORT:
      s->state.stats.reports++;
      if (s->cfg.record) s->state.reports.emplace_back(reinterpret_cast<const char*>(body), body_len);
      if (s->cfg.answer_report) conn_queue_frame(c, TS_KIND_REPORT, 0, 0, nullptr, 0);
      break;
    default: break;
  }
  // Status records that acknowledgements gave go out at once.
  flush_touched(s);
  s->cv.notify_all();
}

// ---- Connection I/O ------------------------------------------------------------

// Bytes read; 0 when nothing is there now; -1 closed or failed.
int io_read(TsConn* c, uint8_t* buf, size_t n, int* want_write) {
  if (c->ssl) {
    // SSL_get_error also looks at the thread's error queue; an old entry left there could make a
    // harmless wait look like a failure.
    ERR_clear_error();
    int r = SSL_read(c->ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    // TLS may have to send something before it can deliver more data. The flag makes serve_conn
    // poll for a writable socket and try the read again.
    if (e == SSL_ERROR_WANT_WRITE) {
      *want_write = 1;
      return 0;
    }
    return -1;
  }
  for (;;) {
    ssize_t r = recv(c->fd, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    // An orderly close by the peer ends the connection just like an error.
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Bytes written; 0 when the socket takes nothing now; -1 failed.
int io_write(TsConn* c, const uint8_t* buf, size_t n) {
  // SSL_write takes an int, and a partial result is fine: the caller goes on from where the write
  // stopped.
  if (n > (1u << 30)) n = 1u << 30;
  if (c->ssl) {
    ERR_clear_error();
    int r = SSL_write(c->ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    // Waiting to read needs no flag of its own, as serve_conn polls for input in any case.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    return -1;
  }
  for (;;) {
    ssize_t r = send(c->fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void drain_wake(TsConn* c) {
  // One read takes the whole count, so any number of wake-ups is cleared at once. The descriptor
  // does not block when there is none.
  uint64_t v;
  ssize_t r = read(c->wake_fd, &v, sizeof(v));
  (void)r;
}

bool killed(TestServiceImpl* s, TsConn* c) {
  // The atomic is looked at first, without the lock.
  if (s->stopping.load()) return true;
  std::lock_guard<std::mutex> lock(s->mu);
  return c->kill != 0;
}

int tls_accept(TestServiceImpl* s, TsConn* c) {
  c->ssl = SSL_new(s->tls_ctx->ctx);
  if (!c->ssl) return -1;
  SSL_set_fd(c->ssl, c->fd);
  // Partial writes let SSL_write return after some of the data, as io_write promises. The second
  // mode allows a repeated write to come from another address.
  SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Reads take whatever the socket holds: a record's header and body in one
  // call. What is left decrypted or not is seen by SSL_has_pending.
  SSL_set_read_ahead(c->ssl, 1);
  // Only a handshake that hangs ends here: a starved machine is slow.
  uint64_t deadline = mono_us() + 60000000;
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(c->ssl);
    if (r == 1) return 0;
    int e = SSL_get_error(c->ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
    uint64_t now = mono_us();
    if (now >= deadline || killed(s, c)) return -1;
    struct pollfd p[2] = {{c->fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                          {c->wake_fd, POLLIN, 0}};
    // The added millisecond makes up for the rounding, so the last fraction before the deadline
    // does not turn into a poll that returns at once over and over.
    int left = static_cast<int>((deadline - now) / 1000) + 1;
    if (poll(p, 2, left) < 0 && errno != EINTR) return -1;
    if (p[1].revents & POLLIN) drain_wake(c);
  }
}

// Runs for the life of one connection: handshake, then rounds of collecting output under the lock,
// writing it unlocked, sleeping in poll, and reading and handling frames. The lock is not held
// during socket calls, so a slow client does not hold up the service.
void serve_conn(TestServiceImpl* s, TsConn* c) {
  t_serving = c;
  socket_set_nonblocking(c->fd, 1);
  int one = 1;
  // Small frames go out at once instead of waiting to be joined with later ones.
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  bool ok = true;
  if (s->tls_ctx) {
    ok = tls_accept(s, c) == 0;
    std::lock_guard<std::mutex> lock(s->mu);
    if (ok) {
      s->state.stats.handshakes++;
    } else {
      s->state.stats.tls_failures++;
    }
    s->cv.notify_all();
  }
  std::vector<uint8_t> in(65536 + TS_HEADER_SIZE);
  size_t in_len = 0;
  std::vector<uint8_t> wbuf;
  size_t woff = 0;
  int want_write = 0;
  bool graceful = false;
  while (ok) {
    int timeout = -1;
    bool close_now = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (c->kill || s->stopping.load()) break;
      uint64_t now = mono_us();
      for (size_t i = 0; i < c->timed.size();) {
        // Bytes whose time has come join the output; the earliest of the others sets the poll
        // timeout, rounded up so that the thread does not wake just too early.
        if (c->timed[i].due_us <= now) {
          c->out.insert(c->out.end(), c->timed[i].bytes.begin(), c->timed[i].bytes.end());
          if (c->timed[i].close_after) c->close_after = 1;
          c->timed.erase(c->timed.begin() + static_cast<long>(i));
        } else {
          int ms = static_cast<int>((c->timed[i].due_us - now) / 1000) + 1;
          if (timeout < 0 || ms < timeout) timeout = ms;
          i++;
        }
      }
      // New output is taken over only after the previous buffer has been written in full, so
      // frames stay in order and wbuf can be written without the lock while others fill c->out.
      if (woff == wbuf.size()) {
        wbuf.clear();
        woff = 0;
        wbuf.swap(c->out);
      }
      // A requested close waits for everything queued, but not for held bytes that are not due
      // yet.
      close_now = c->close_after && woff == wbuf.size() && c->out.empty();
    }
    if (close_now) {
      graceful = true;
      break;
    }
    while (woff < wbuf.size()) {
      int n = io_write(c, wbuf.data() + woff, wbuf.size() - woff);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      woff += static_cast<size_t>(n);
    }
    if (!ok) break;
    if (woff == wbuf.size()) {
      // More may have been queued meanwhile: look again before sleeping.
      std::lock_guard<std::mutex> lock(s->mu);
      if (!c->out.empty() || (c->close_after && c->out.empty())) continue;
    }
    short events = POLLIN;
    if (woff < wbuf.size() || want_write) events |= POLLOUT;
    struct pollfd p[2] = {{c->fd, events, 0}, {c->wake_fd, POLLIN, 0}};
    // Bytes the TLS layer read ahead (with the handshake's last flight, or
    // behind a record handled) are not on the socket any more.
    const bool buffered = c->ssl && SSL_has_pending(c->ssl);
    // Poll knows nothing of bytes inside the TLS layer, so with some waiting there it must not
    // sleep.
    int r = poll(p, 2, buffered ? 0 : timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) drain_wake(c);
    // Just a wake-up or a timeout: back to the top, where new output, due bytes and the close
    // flags are looked at.
    if (!buffered && !(p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !want_write) continue;
    want_write = 0;
    for (;;) {
      if (in_len == in.size()) in.resize(in.size() * 2);
      int n = io_read(c, in.data() + in_len, in.size() - in_len, &want_write);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      in_len += static_cast<size_t>(n);
      size_t off = 0;
      while (in_len - off >= TS_HEADER_SIZE) {
        const uint8_t* h = in.data() + off;
        // The 20-bit length is put together from three bytes: 0x13, 0x45 and 0x23 in places 0, 2
        // and 3 give 0x12345, a body of 74565 bytes.
        uint32_t body = (static_cast<uint32_t>(h[0] >> 4) << 16) | h[2] | (static_cast<uint32_t>(h[3]) << 8);
        size_t total = TS_HEADER_SIZE + body;
        if (in_len - off < total) {
          // A frame larger than the buffer moves to the front and the buffer grows to hold it
          // exactly. This invalidates h, so the loop has to be left before h is used again.
          if (total > in.size()) {
            memmove(in.data(), in.data() + off, in_len - off);
            in_len -= off;
            off = 0;
            in.resize(total);
          }
          break;
        }
        handle_frame(s, c, h, body);
        off += total;
      }
      if (off) {
        // What is left is the beginning of the next frame; at the front of the buffer it leaves
        // room for the rest.
        memmove(in.data(), in.data() + off, in_len - off);
        in_len -= off;
      }
      if (killed(s, c)) break;
      // Answers go out before the next read: the client may be waiting for
      // them. What the socket still holds wakes the next poll at once; only
      // bytes the TLS layer already took must be read now.
      if (off && !(c->ssl && SSL_has_pending(c->ssl))) {
        std::lock_guard<std::mutex> lock(s->mu);
        if (!c->out.empty()) break;
      }
    }
  }
  if (c->ssl) {
    // A polite end sends the TLS close message. After a kill or an error the client just sees the
    // connection break off.
    if (graceful) SSL_shutdown(c->ssl);
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  socket_close(c->fd);
  std::lock_guard<std::mutex> lock(s->mu);
  c->fd = -1;
  c->done = 1;
  c->out.clear();
  c->timed.clear();
  // If a newer login has taken the account over, it stays online and its last-seen time is not
  // touched.
  if (c->account && c->account->online == c) {
    c->account->online = nullptr;
    c->account->offline_ms = wallclock_ms();
    s->state.online.erase(c->account->a.uid);
  }
  s->cv.notify_all();
}

void accept_loop(TestServiceImpl* s) {
  while (!s->stopping.load()) {
    struct pollfd p[2] = {{s->listen_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop descriptor is written by test_service_stop and wakes this thread from a poll
    // without timeout.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = socket_accept(s->listen_fd, nullptr);
    if (fd < 0) continue;
    std::unique_ptr<TsConn> c(new TsConn());
    c->svc = s;
    c->fd = fd;
    c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wake_fd < 0) {
      socket_close(fd);
      continue;
    }
    std::vector<std::unique_ptr<TsConn>> ended;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      // Connections that ended are joined here, so a long run keeps no
      // threads of clients that went away.
      for (size_t i = 0; i < s->conns.size();) {
        if (s->conns[i]->done) {
          TsConn* gone = s->conns[i].get();
          // Withheld acknowledgements point to their connection, so those of a connection about to
          // be freed are removed first.
          for (size_t w = 0; w < s->withheld.size();) {
            if (s->withheld[w].first == gone) {
              s->withheld.erase(s->withheld.begin() + static_cast<long>(w));
            } else {
              w++;
            }
          }
          ended.push_back(std::move(s->conns[i]));
          // The last connection fills the gap, so the vector is not in the order of connection.
          s->conns[i] = std::move(s->conns.back());
          s->conns.pop_back();
        } else {
          i++;
        }
      }
      c->id = s->next_conn_id++;
      s->state.stats.connections++;
      TsConn* raw = c.get();
      s->conns.push_back(std::move(c));
      // The connection is listed before its thread starts, and both happen under the lock, so
      // whoever sees it in the list can also join it. raw is used because c has given up its
      // pointer.
      raw->thread = std::thread(serve_conn, s, raw);
      s->cv.notify_all();
    }
    // Joined after the lock has been released, so the service goes on while an ended thread winds
    // up.
    for (auto& e : ended) {
      if (e->thread.joinable()) e->thread.join();
      if (e->wake_fd >= 0) close(e->wake_fd);
    }
  }
}

// Null for an unknown uid as well as for an account without a live connection; callers answer both
// with -1.
Account* find_online(TestServiceImpl* s, uint32_t uid) {
  auto t = s->by_uid.find(uid);
  if (t == s->by_uid.end() || !t->second->online || t->second->online->done) return nullptr;
  return t->second;
}

}  // namespace

// ---- Public functions --------------------------------------------------------------

int ts_conn_id(const TsConn* conn) { return conn->id; }

uint32_t ts_conn_uid(const TsConn* conn) {
  std::lock_guard<std::mutex> lock(conn->svc->mu);
  // After a challenge this is already the uid of the account that is logging in.
  return conn->account ? conn->account->a.uid : 0;
}

// Takes the service's lock, so it fits into a frame hook, which runs unlocked, but not into a
// record hook, which runs with the lock held.
void ts_conn_send(TsConn* conn, uint8_t kind, uint8_t type, uint32_t arg, const void* body, size_t len) {
  std::lock_guard<std::mutex> lock(conn->svc->mu);
  conn_queue_frame(conn, kind, type, arg, body, len);
}

void ts_conn_send_bytes(TsConn* conn, const void* bytes, size_t len) {
  std::lock_guard<std::mutex> lock(conn->svc->mu);
  conn_queue(conn, static_cast<const uint8_t*>(bytes), len);
}

void ts_conn_close(TsConn* conn) {
  std::lock_guard<std::mutex> lock(conn->svc->mu);
  // What is queued already is still written before the connection closes.
  conn->close_after = 1;
  wake(conn);
}

int test_service_start(TestService* ts, const TestServiceConfig* config) {
  if (!ts || ts->impl) return -1;
  // Writes to a client that went away must fail, not end the process.
  struct sigaction old;
  // Only the default action is replaced; a handler the test process installed stays. It is needed
  // for TLS, since SSL_write has no counterpart to the MSG_NOSIGNAL flag used for plain sockets.
  // The setting stays after the service stops.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  TestServiceImpl* s = new TestServiceImpl();
  if (config) s->cfg = *config;
  if (s->cfg.tls) {
    if (test_certs_make(&s->certs, s->cfg.cert_host.c_str()) != 0) {
      delete s;
      return -1;
    }
    s->have_certs = 1;
    s->tls_ctx = ssl_context_server(s->certs.dir, TEST_CERTS_CERT, TEST_CERTS_KEY, nullptr);
  }
  s->listen_fd = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), s->cfg.listen_port, 1);
  s->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // All failures are collected here and undone in one place, so each resource is checked for
  // whether it was obtained.
  if ((s->cfg.tls && !s->tls_ctx) || s->listen_fd < 0 || s->stop_fd < 0) {
    if (s->listen_fd >= 0) socket_close(s->listen_fd);
    if (s->stop_fd >= 0) close(s->stop_fd);
    tls_test_context_free(s->tls_ctx);
    if (s->have_certs) test_certs_remove(&s->certs);
    delete s;
    return -1;
  }
  ts->impl = s;
  // The port is read back from the socket, which gives the real number when the configuration left
  // the choice to the system.
  ts->port = socket_local_port(s->listen_fd, nullptr);
  ts->tls = s->cfg.tls;
  ts->ca_path[0] = 0;
  if (s->cfg.tls) snprintf(ts->ca_path, sizeof(ts->ca_path), "%s", s->certs.ca_path);
  // Started last, because the new thread reads the members set above without the lock.
  s->accept_thread = std::thread(accept_loop, s);
  return 0;
}

void test_service_stop(TestService* ts) {
  if (!ts || !ts->impl) return;
  TestServiceImpl* s = ts->impl;
  s->stopping = 1;
  uint64_t one = 1;
  ssize_t w = write(s->stop_fd, &one, sizeof(one));
  (void)w;
  // The accept thread ends first, so no connection can be added while the list is walked below.
  if (s->accept_thread.joinable()) s->accept_thread.join();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto& c : s->conns) {
      c->kill = 1;
      wake(c.get());
    }
  }
  // The threads need the lock to finish, so they are joined without it. Their wake descriptors are
  // closed only after that.
  for (auto& c : s->conns) {
    if (c->thread.joinable()) c->thread.join();
    if (c->wake_fd >= 0) close(c->wake_fd);
  }
  socket_close(s->listen_fd);
  close(s->stop_fd);
  tls_test_context_free(s->tls_ctx);
  if (s->have_certs) test_certs_remove(&s->certs);
  delete s;
  // With impl cleared, a second stop does nothing and the same object can be started again.
  ts->impl = nullptr;
  ts->port = 0;
  ts->ca_path[0] = 0;
}

void test_service_configure(TestService* ts, const std::function<void(TestServiceConfig*)>& change) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  TestServiceConfig* cfg = &ts->impl->cfg;
  int tls = cfg->tls;
  std::string host = cfg->cert_host;
  // The callback changes the live configuration under the lock, so it takes effect as a whole
  // between two frames; it must not call other test_service functions.
  change(cfg);
  cfg->tls = tls;  // fixed at start
  cfg->cert_host = host;
}

int test_service_add_account(TestService* ts, const TsAccount* account) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  // Uid, address and token id must each be new, as each is the key of its own map. Uid 0 is
  // refused because it means no uid elsewhere.
  if (!account->uid || account->address.empty() || s->by_uid.count(account->uid) ||
      s->by_address.count(account->address) || s->by_tid.count(account->tid)) {
    return -1;
  }
  std::unique_ptr<Account> a(new Account());
  a->a = *account;
  Account* raw = a.get();
  s->accounts.push_back(std::move(a));
  s->by_uid[raw->a.uid] = raw;
  s->by_address[raw->a.address] = raw;
  s->by_tid[raw->a.tid] = raw;
  return 0;
}

// A token made without an application id carries this flag; its holder
// runs as the default application id.
constexpr uint32_t kTokenFlagNoAppId = 0x4;
constexpr const char* kDefaultAppId = "com.kestro.default";

int test_service_add_user(TestService* ts, uint32_t uid, const char* address, TestToken* token) {
  TestServiceImpl* s = ts->impl;
  TsAccount a;
  TestTokenSpec spec = {};
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // The lock is held just to take what is needed from the service, since
    // test_service_add_account locks the same mutex again at the end.
    a.tid = s->next_tid++;
    a.aid = s->cfg.aid;
    a.app_id = s->cfg.tokens_without_app_id ? kDefaultAppId : s->cfg.app_id;
    spec.encrypted = s->cfg.encrypted_tokens;
    spec.flags = s->cfg.tokens_without_app_id ? kTokenFlagNoAppId : 0;
  }
  a.uid = uid;
  a.address = address ? address : "";
  spec.aid = a.aid;
  spec.uid = uid;
  spec.tid = a.tid;
  // A token without an application id leaves both fields of the spec empty. The account still gets
  // the default id, because the login digest is calculated with it.
  if (!spec.flags) {
    spec.app_id = a.app_id.c_str();
    spec.appid_hash = test_token_appid_hash(a.app_id.c_str());
  }
  TestToken local;
  TestToken* t = token ? token : &local;
  if (test_token_mint(&spec, t) != 0) return -1;
  // The account keeps the token's cookie; digest_ok hashes it, so client and service must hold the
  // same bytes.
  a.cookie.assign(t->cookie, t->cookie + t->cookie_len);
  return test_service_add_account(ts, &a);
}

int test_service_add_group(TestService* ts, uint32_t groupid, const std::vector<uint32_t>& members) {
  if (!groupid) return -1;
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  // An existing group gets the new member list in place of the old one and keeps its stored
  // fields.
  ts->impl->groups[groupid] = members;
  return 0;
}

void test_service_script_login(TestService* ts, const TsLoginAction& action) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  ts->impl->script.push_back(action);
}

void test_service_set_hook(TestService* ts, TsFrameHook hook) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  // A frame already being handled holds its own reference, so the old hook may still be running
  // for a moment after this returns.
  ts->impl->hook = hook ? std::make_shared<TsFrameHook>(std::move(hook)) : nullptr;
}

void test_service_set_record_hook(TestService* ts, TsRecordHook hook) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  ts->impl->record_hook = std::move(hook);
}

int test_service_release_acks(TestService* ts) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  int n = 0;
  for (auto& w : s->withheld) {
    // A connection that has ended is skipped and not counted, though its entry goes too.
    if (w.first->done) continue;
    conn_queue(w.first, w.second.data(), w.second.size());
    s->state.stats.acks_sent++;
    n++;
  }
  s->withheld.clear();
  return n;
}

int test_service_push(TestService* ts, uint32_t to_uid, const std::vector<TsMessage>& records, TsSenderForm form) {
  return test_service_push_numbered(ts, to_uid, records, form, nullptr);
}

int test_service_push_numbered(TestService* ts, uint32_t to_uid, const std::vector<TsMessage>& records,
                               TsSenderForm form, uint32_t* arg) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  if (arg) *arg = 0;
  auto t = s->by_uid.find(to_uid);
  if (t == s->by_uid.end()) return -1;
  Account* a = t->second;
  // Noted before the flush: the argument is reported only when the records really went out in a
  // frame. For an offline account it stays 0. When the records fill several frames it is the
  // argument of the last one.
  const bool online = a->online && !a->online->done;
  queue_records(s, a, records, static_cast<uint8_t>(form));
  flush_touched(s);
  if (arg && online) *arg = a->push_arg;
  return 0;
}

int test_service_push_location(TestService* ts, const TsLocationPush* push) {
  TsMessage m = push->msg;
  if (push->from_system) {
    // The lock covers the defaults alone, as test_service_push takes it again below.
    std::lock_guard<std::mutex> lock(ts->impl->mu);
    if (!m.uid) m.uid = ts->impl->cfg.system_uid;
    if (m.address.empty()) m.address = ts->impl->cfg.system_address;
  }
  std::vector<uint8_t> pdu;
  if (push->raw) {
    // Raw data replaces the encoded PDU entirely; the damage settings then have no effect.
    pdu = push->raw_data;
  } else {
    ts_pdu_encode_damaged(&push->pdu, &push->damage, &pdu);
  }
  return test_service_push(ts, push->to_uid, {location_message(m, std::move(pdu))}, TS_SENDER_UID_ADDRESS);
}

int test_service_send_status(TestService* ts, uint32_t sender_uid, uint64_t id, uint32_t reader_uid, uint16_t status) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  // Works for messages the service remembers, which means that recording or delivery reports were
  // on when they were routed, and for readers they were really queued for. A message that was
  // failed has no such reader.
  auto r = s->routed_by_id.find({sender_uid, id});
  auto reader = s->by_uid.find(reader_uid);
  if (r == s->routed_by_id.end() || reader == s->by_uid.end()) return -1;
  const Routed& m = s->routed[r->second];
  if (std::find(m.to.begin(), m.to.end(), reader_uid) == m.to.end()) return -1;
  queue_status(s, m, reader->second, status);
  flush_touched(s);
  s->cv.notify_all();
  return 0;
}

namespace {

// The records of one pushed frame whose id (tag 3) is id get data as their
// body (tag 7): the frame built again from its items. Records changed.
int rewrite_frame(std::vector<uint8_t>* frame, uint64_t id, const std::vector<uint8_t>& data) {
  if (frame->size() < TS_HEADER_SIZE) return 0;
  TsItems items;
  if (ts_items_decode(frame->data() + TS_HEADER_SIZE, frame->size() - TS_HEADER_SIZE, &items) != 0) return 0;
  int changed = 0;
  bool match = false;
  for (TsItem& it : items) {
    // Forgetting the match at each start item keeps an id from reaching into the next record. The
    // id must stand before the body for the body to be replaced, as it does in
    // encode_message_fields.
    if (it.tag == 1) match = false;  // a record starts
    if (it.tag == 3 && it.value.size() <= 8) match = le_value(it.value.data(), it.value.size()) == id;
    if (it.tag == 7 && match) {
      it.value = data;
      changed++;
    }
  }
  if (!changed) return 0;
  // Kind, type and argument are read before the frame is cleared and then used again, so the
  // client's acknowledgement still finds the frame; the length is worked out anew.
  const uint8_t kind = (*frame)[0] & 0x0F, type = (*frame)[1];
  const uint32_t arg = (uint32_t)le_value(frame->data() + 4, 4);
  std::vector<uint8_t> body;
  ts_items_encode(items, &body);
  frame->clear();
  ts_frame_encode(kind, type, arg, body.data(), body.size(), frame);
  return changed;
}

}  // namespace

int test_service_rewrite_unacked(TestService* ts, uint32_t uid, uint64_t id, const std::vector<uint8_t>& data) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  auto t = s->by_uid.find(uid);
  if (t == s->by_uid.end()) return -1;
  int changed = 0;
  // Alters what the next login sends again, not what a client has already received. A frame
  // without the id stays byte for byte the same.
  for (SentPush& push : t->second->unacked) changed += rewrite_frame(&push.frame, id, data);
  return changed;
}

// Applies the duplicate check of handle_batch to a body that came in by another way: 1 for a
// repeat of the last sequence, 0 for a new one, which is then remembered, -1 for no batch or an
// unknown uid. The records inside are not routed.
int test_service_note_batch(TestService* ts, uint32_t uid, const std::vector<uint8_t>& body) {
  TestServiceImpl* s = ts->impl;
  uint16_t type;
  uint32_t n;
  const uint8_t* v = nullptr;
  if (tlv_decode(body.data(), static_cast<uint32_t>(body.size()), &type, &n, &v) <= 0 || type != 17 || n > 2) return -1;
  const uint16_t seq = static_cast<uint16_t>(le_value(v, n));
  std::lock_guard<std::mutex> lock(s->mu);
  auto t = s->by_uid.find(uid);
  if (t == s->by_uid.end()) return -1;
  Account* from = t->second;
  if (from->have_seq && from->last_seq == seq) {
    s->state.stats.duplicate_batches++;
    return 1;
  }
  from->have_seq = 1;
  from->last_seq = seq;
  return 0;
}

int test_service_push_raw(TestService* ts, uint32_t to_uid, const std::vector<uint8_t>& payload, uint32_t arg) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  Account* a = find_online(s, to_uid);
  if (!a) return -1;
  // A given argument is used as it is and does not move the account's counter. The frame is not
  // kept, so a new login does not send it again.
  if (!arg) arg = next_push_arg(a);
  conn_queue_frame(a->online, s->cfg.push_kind, TS_TYPE_PUSH, arg, payload.data(), payload.size());
  s->state.stats.push_frames++;
  return 0;
}

int test_service_send_frame(TestService* ts, uint32_t uid, uint8_t kind, uint8_t type, uint32_t arg,
                            const std::vector<uint8_t>& body) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  Account* a = find_online(s, uid);
  if (!a) return -1;
  conn_queue_frame(a->online, kind, type, arg, body.data(), body.size());
  return 0;
}

int test_service_send_bytes(TestService* ts, uint32_t uid, const std::vector<uint8_t>& bytes, int close_after) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  Account* a = find_online(s, uid);
  if (!a) return -1;
  conn_queue(a->online, bytes.data(), bytes.size());
  // Set after the bytes were queued but under the same lock, so the thread sees both together and
  // closes behind them.
  if (close_after) a->online->close_after = 1;
  return 0;
}

void test_service_script_sync(TestService* ts, uint32_t uid, const std::vector<TsMessage>& rows) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  // Each request uses up one script, in the order they were added.
  ts->impl->sync_scripts[uid].push_back(rows);
}

std::vector<TsSyncRequest> test_service_sync_requests(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.sync_requests;
}

std::vector<TsProfileRequest> test_service_profile_requests(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.profile_requests;
}

std::vector<uint32_t> test_service_group_members(TestService* ts, uint32_t groupid) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  auto g = ts->impl->groups.find(groupid);
  return g == ts->impl->groups.end() ? std::vector<uint32_t>() : g->second;
}

int test_service_push_control(TestService* ts, const TsControlPush* push) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  auto t = s->by_uid.find(push->to_uid);
  if (t == s->by_uid.end()) return -1;
  queue_control(s, t->second, push->msg, push->code, push->arg, push->body);
  flush_touched(s);
  s->cv.notify_all();
  return 0;
}

int test_service_link_device(TestService* ts, uint32_t device_uid, uint32_t account_uid) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  auto d = s->by_uid.find(device_uid);
  auto a = s->by_uid.find(account_uid);
  if (d == s->by_uid.end() || a == s->by_uid.end() || device_uid == account_uid) return -1;
  Account* device = d->second;
  Account* account = a->second;
  // Links go one level deep: a device has no devices of its own, and an account that is a device
  // cannot take any. This is why identity needs a single step.
  if (device->linked_to || !device->devices.empty() || account->linked_to) return -1;
  device->linked_to = account;
  account->devices.push_back(device);
  return 0;
}

std::vector<TsContact> test_service_contacts(TestService* ts, uint32_t uid) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  std::vector<TsContact> out;
  auto a = s->by_uid.find(uid);
  if (a == s->by_uid.end()) return out;
  // Asking with a device's uid gives the list of its account.
  auto list = s->contact_lists.find(identity(a->second)->a.uid);
  if (list == s->contact_lists.end()) return out;
  for (const Contact& c : list->second.contacts) {
    out.push_back(TsContact{c.address, uid_of_address(s, c.address), c.flags, c.change});
  }
  return out;
}

int test_service_set_contact(TestService* ts, uint32_t uid, const std::string& address, uint32_t flags) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  auto a = s->by_uid.find(uid);
  if (a == s->by_uid.end()) return -1;
  // The contact gets a new change number, so the next contact sync brings it to the client;
  // nothing is pushed now.
  store_contact(&s->contact_lists[identity(a->second)->a.uid], address, flags);
  return 0;
}

void test_service_script_contact_reply(TestService* ts, uint32_t uid, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  ts->impl->contact_scripts[uid].push_back(data);
}

std::vector<uint8_t> ts_records_body(const std::vector<TsMessage>& records) {
  std::vector<uint8_t> out;
  for (const TsMessage& m : records) ts_message_encode(&m, 1, &out);
  return out;
}

void test_service_fail_delivery(TestService* ts, uint32_t from_uid, uint32_t to_uid, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  // Counts add up over several calls. Recipient 0 makes a rule for any recipient.
  ts->impl->failures[{from_uid, to_uid}] += count;
}

int test_service_set_presence(TestService* ts, uint32_t uid, const TsPresence* p) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->by_uid.count(uid)) return -1;
  if (p) {
    s->presence[uid] = *p;
  } else {
    // A null p returns the account to its real connection state.
    s->presence.erase(uid);
  }
  return 0;
}

std::vector<TsPresenceSub> test_service_presence_subscriptions(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.presence_subs;
}

int test_service_push_presence(TestService* ts, const TsPresencePush* push) {
  TsControlPush control;
  control.to_uid = push->to_uid;
  control.code = TS_CODE_PRESENCE_INFO;
  control.arg = presence_arg(push->seen_s, push->duration_s);
  control.body.assign(push->about.begin(), push->about.end());
  control.msg = push->msg;
  // test_service_push_control takes the lock itself, so the counter is raised under a second one,
  // and only when the push was accepted.
  int r = test_service_push_control(ts, &control);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(ts->impl->mu);
    ts->impl->state.stats.presence_sent++;
  }
  return r;
}

void test_service_set_nearby(TestService* ts, const std::vector<TsNearbyResult>& results) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  ts->impl->nearby = results;
}

std::vector<TsNearbySearch> test_service_nearby_searches(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.nearby_searches;
}

int test_service_answer_nearby(TestService* ts, uint32_t uid) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  if (uid && !s->by_uid.count(uid)) return -1;
  int answered = 0;
  std::vector<HeldSearch> left;
  for (HeldSearch& h : s->held_searches) {
    // With uid 0 all held searches are answered. The others keep their order in left. The results
    // are the ones set at this moment, not those from when the search came in.
    if (uid && h.from->a.uid != uid) {
      left.push_back(std::move(h));
      continue;
    }
    answer_nearby(s, h.from, h.number, h.pdu);
    answered++;
  }
  s->held_searches.swap(left);
  flush_touched(s);
  s->cv.notify_all();
  return answered;
}

std::vector<uint8_t> ts_nearby_results_body(const std::vector<TsNearbyResult>& results) {
  std::vector<uint8_t> out;
  for (const TsNearbyResult& r : results) nearby_result_encode(r, &out);
  return out;
}

int test_service_close(TestService* ts, uint32_t uid) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  Account* a = find_online(s, uid);
  if (!a) return -1;
  // Nothing queued is sent any more, unlike ts_conn_close, which writes it first.
  a->online->kill = 1;
  wake(a->online);
  return 0;
}

void test_service_close_all(TestService* ts) {
  TestServiceImpl* s = ts->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  for (auto& c : s->conns) {
    if (c->done) continue;
    c->kill = 1;
    wake(c.get());
  }
}

std::vector<TsFrame> test_service_frames(TestService* ts) {
  // A copy made under the lock, so the test can go through it while the service records more. The
  // other getters work the same way.
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.frames;
}

std::vector<TsLogin> test_service_logins(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.logins;
}

std::vector<TsRecord> test_service_records(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.records;
}

std::vector<TsLocation> test_service_locations(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.locations;
}

int test_service_wait_location(TestService* ts, const std::function<bool(const TsLocation&)>& pred, uint32_t timeout_ms,
                               TsLocation* out) {
  // Runs under the lock each time the state changes and looks through all recorded locations, so
  // one that came before the call counts too. *out gets the first match and is left alone on a
  // timeout.
  auto seen = [&](const TsState& st) {
    for (const TsLocation& l : st.locations) {
      if (!pred(l)) continue;
      if (out) *out = l;
      return true;
    }
    return false;
  };
  return test_service_wait(ts, seen, timeout_ms);
}

TsStats test_service_stats(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.stats;
}

int test_service_online(TestService* ts, uint32_t uid) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  return ts->impl->state.online.count(uid) ? 1 : 0;
}

void test_service_clear(TestService* ts) {
  std::lock_guard<std::mutex> lock(ts->impl->mu);
  // Empties the recordings only. Counters, online accounts, remembered messages and held searches
  // stay, so a test compares counters by their difference.
  TsState* st = &ts->impl->state;
  st->frames.clear();
  st->logins.clear();
  st->records.clear();
  st->reports.clear();
  st->locations.clear();
  st->sync_requests.clear();
  st->profile_requests.clear();
  st->presence_subs.clear();
  st->nearby_searches.clear();
}

int test_service_wait(TestService* ts, const std::function<bool(const TsState&)>& pred, uint32_t timeout_ms) {
  TestServiceImpl* s = ts->impl;
  std::unique_lock<std::mutex> lock(s->mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate is tried at once and after each notification, with the lock held, so it may read
  // the state but must not call a function that locks. The steady clock keeps changes of the
  // system time out of the limit; 0 means that the time ran out.
  return s->cv.wait_until(lock, deadline, [&] { return pred(s->state); }) ? 1 : 0;
}
