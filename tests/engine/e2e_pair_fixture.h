// Two end-to-end contexts that talk to each other without an engine: what
// one side's e2e_send produces is handed to the other side's e2e_recv, and
// control headers go back the same way. Shared by the control-message and
// protection tests. Also a clock the tests move.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_protect.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace e2e_pair {

constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kLong = E2E_LONG_EXPIRY_S;  // full headers from this expiry on

// The engine clock, manual for the scope of a ClockScope; advance moves it.
inline uint64_t test_clock() { return engine_clock_us(); }
inline void advance(uint64_t seconds) { engine_clock_advance(seconds * kSecond); }
typedef ManualClockScope ClockScope;

inline std::vector<uint8_t> bytes_of(const Blob& b) {
  return b.data && b.len ? std::vector<uint8_t>(b.data, b.data + b.len) : std::vector<uint8_t>();
}

// The items of a header, in order (the loopback service's own TLV reader).
inline TsItems items_of(const std::vector<uint8_t>& header) {
  TsItems items;
  ts_items_decode(header.data(), header.size(), &items);
  return items;
}
inline std::vector<uint16_t> tags_of(const std::vector<uint8_t>& header) {
  std::vector<uint16_t> tags;
  for (const TsItem& i : items_of(header)) tags.push_back(i.tag);
  return tags;
}
inline uint64_t item_uint(const std::vector<uint8_t>& header, uint16_t tag) {
  uint64_t v = 0;
  ts_items_uint(items_of(header), tag, &v);
  return v;
}
inline bool has_item(const std::vector<uint8_t>& header, uint16_t tag) {
  return ts_items_find(items_of(header), tag) != nullptr;
}

// What went over the wire for one message.
struct Wire {
  int result = 0;  // e2e_send's
  uint64_t id = 0;
  bool encrypted = false;
  std::vector<uint8_t> header;
  std::string data;
};

// What the receiver made of it.
struct Got {
  int result = 0;  // e2e_recv's
  std::string data;
  bool delivered = false;  // data left to deliver
  std::vector<uint8_t> reply;
  uint64_t resend_id = 0;
};

struct Side {
  const char* name;
  e2e_fixture::Context ctx;
  e2e_fixture::Peer peer;  // this side's state of the other side
  Side(const char* own, const char* other, int level) : name(own) {
    ctx = e2e_fixture::new_context(own, level);
    e2e_engine_defaults(ctx.get());
    peer.reset(e2e_peer_state_new(other));
  }
  E2eContext* c() { return ctx.get(); }
  E2ePeerState* p() { return peer.get(); }
  uint8_t status() { return peer->status; }
};

// One message through e2e_send. With a job, the sealing may be left to it
// (*deferred): the wire's data is then the plaintext and room for the tag,
// to be sealed in place.
inline Wire send(Side& from, const std::string& data, uint64_t id, uint32_t expiry = kLong, E2eCryptJob* job = nullptr,
                 bool* deferred = nullptr) {
  E2eMessageInfo i;
  memset(&i, 0, sizeof i);
  i.address = from.peer->address;
  i.message_id = id;
  i.expiry = expiry;
  i.data = reinterpret_cast<const uint8_t*>(data.data());
  i.data_len = uint32_t(data.size());
  i.job = job;
  e2e_lock(from.c());
  Wire w;
  w.id = id;
  w.result = e2e_send(from.c(), from.p(), &i);
  w.encrypted = w.result == 0;
  w.header = bytes_of(i.header);
  if (deferred) *deferred = i.deferred != 0;
  if (i.deferred) w.data = data + std::string(i.data_len - data.size(), '\0');
  else if (i.data && i.data_len) w.data.assign(reinterpret_cast<const char*>(i.data), i.data_len);
  e2e_unlock(from.c());
  return w;
}

// Hands a message (or, without data, a control header) to the receiver; the
// receiver reads the data where it is (decryption made ahead knows a record
// by where its bytes are).
inline Got recv(Side& to, const std::vector<uint8_t>& header, const std::string& data, uint64_t id, bool encrypted,
                uint32_t age = 0) {
  std::vector<uint8_t> h = header;
  E2eMessageInfo i;
  memset(&i, 0, sizeof i);
  i.address = to.peer->address;
  i.message_id = id;
  i.age = age;
  i.data = reinterpret_cast<const uint8_t*>(data.data());
  i.data_len = uint32_t(data.size());
  i.header.data = h.empty() ? nullptr : h.data();
  i.header.len = uint32_t(h.size());
  i.encrypted = encrypted ? 1 : 0;
  e2e_lock(to.c());
  Got g;
  g.result = e2e_recv(to.c(), to.p(), &i);
  g.delivered = i.data_len != 0;
  if (i.data && i.data_len) g.data.assign(reinterpret_cast<const char*>(i.data), i.data_len);
  g.reply = bytes_of(i.header);
  g.resend_id = i.resend_id;
  e2e_unlock(to.c());
  return g;
}
inline Got deliver(Side& to, const Wire& w) { return recv(to, w.header, w.data, w.id, w.encrypted); }
inline Got control(Side& to, const std::vector<uint8_t>& header, uint32_t age = 0) {
  return recv(to, header, std::string(), 0, false, age);
}

// Alice and Bob. up() runs first contact: Alice's first message carries her
// announcement, Bob asks for keys, Alice answers with hers.
struct Pair {
  Side a, b;
  explicit Pair(int level = 1) : a("alice", "bob", level), b("bob", "alice", level) {}
  bool up() {
    Wire first = send(a, "hello", 1);
    Got g = deliver(b, first);
    if (g.reply.empty()) return false;
    Got reply = control(a, g.reply);  // Bob's request: Alice answers with her keys
    if (reply.reply.empty()) return false;
    control(b, reply.reply);
    return a.status() == E2E_STATUS_ACTIVE && b.status() == E2E_STATUS_ACTIVE;
  }
  // One message each way that must arrive in clear text on the other side.
  bool round_trip(uint64_t id, uint32_t expiry = kLong) {
    Wire ab = send(a, "to bob " + std::to_string(id), id, expiry);
    Got gb = deliver(b, ab);
    if (!gb.reply.empty()) control(a, gb.reply);
    Wire ba = send(b, "to alice " + std::to_string(id), id, expiry);
    Got ga = deliver(a, ba);
    if (!ga.reply.empty()) control(b, ga.reply);
    return ab.encrypted && ba.encrypted && gb.data == "to bob " + std::to_string(id) &&
           ga.data == "to alice " + std::to_string(id);
  }
};

}  // namespace e2e_pair
