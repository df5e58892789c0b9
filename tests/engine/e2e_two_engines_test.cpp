// Two engines protect their messages end to end through the loopback
// service: first contact and the key exchange, crossed key requests,
// rotation and messages under the previous key, a restart in the middle of a
// session, a message lost on the way and asked for again, a password on one
// side only, exempt messages (groups, control messages, low system types)
// that always travel in clear while other system messages are encrypted,
// the verification code, a pinned certificate that blocks a swapped
// identity, a refused message whose new key still reaches the peer, and the
// key-request budget on a clock the test moves.
//
// The engines keep their stored state in memory (session state and peer
// states, per user), so a user can be restarted with what it saved; their
// "store" sends messages again when the peer asks for it (resend_from). One
// test runs Alice in child processes instead, with her state in files, and
// ends the first of them inside a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_pair_fixture.h"
#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_protect.h"
#include "engine/e2e_store.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "queue_fixture.h"
#include "support/app_process.h"
#include "support/file_settings.h"
#include "support/log_capture.h"
#include "support/mem_settings.h"
#include "support/temp_folder.h"
#include "support/test_service.h"

namespace {

using e2e_pair::has_item;
using e2e_pair::item_uint;
using qf::wait_until;

constexpr int32_t kExpiry = 2592000;  // long enough for full headers
constexpr uint16_t kSystemOther = 300;

// What one user keeps between runs.
struct Disk {
  MemSettings settings;
  std::mutex mu;
  std::map<std::string, std::string> states;  // peer address -> stored end-to-end state
};

struct Sent {
  uint32_t id;
  std::string to;
  std::string text;
  uint16_t type;
  uint64_t flags;
};

// An engine whose store keeps end-to-end states on a Disk and sends its
// messages again from an id on when a peer asks.
class StoreEngine : public CAPI {
 public:
  explicit StoreEngine(Disk* d) : CAPI(nullptr, 0), disk(d) {}
  Disk* disk;
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, uint64_t>> resend_requests;
  std::atomic<bool> resend_enabled{true};

  // A save may be held at a gate (the process "dies" there): the test sees
  // it entered, and a save after the death writes nothing.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::string gate_address;  // gate_mu; the next save of this address waits
  bool gate_entered = false, gate_open = false;
  std::map<std::string, int> saves;  // gate_mu; saves of each peer's state
  std::atomic<bool> dead{false};

  void hold_next_save(const std::string& address) {
    std::lock_guard<std::mutex> g(gate_mu);
    gate_address = address;
    gate_entered = gate_open = false;
  }
  bool wait_gate_entered(int ms) {
    std::unique_lock<std::mutex> g(gate_mu);
    return gate_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return gate_entered; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> g(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  }

  int saves_of(const std::string& address) {
    std::lock_guard<std::mutex> g(gate_mu);
    return saves[address];
  }

  int32_t save_e2e_state(uint32_t, const char* address, const void* bytes, int32_t len) override {
    {
      std::unique_lock<std::mutex> g(gate_mu);
      saves[address]++;
      if (!gate_address.empty() && gate_address == address) {
        gate_address.clear();
        gate_entered = true;
        gate_cv.notify_all();
        gate_cv.wait(g, [&] { return gate_open; });
      }
    }
    if (dead) return 1;
    std::lock_guard<std::mutex> g(disk->mu);
    disk->states[address] = std::string(static_cast<const char*>(bytes), size_t(len));
    return 1;
  }
  int32_t load_e2e_state(const char* address, Blob* state) override {
    std::lock_guard<std::mutex> g(disk->mu);
    auto it = disk->states.find(address);
    if (it == disk->states.end()) {
      state->len = 0;
      return 0;
    }
    return peer_state_answer(it->second, state);
  }
  int32_t resend_from(const char* address, uint64_t id) override {
    std::vector<Sent> again;
    {
      std::lock_guard<std::mutex> g(mu);
      resend_requests.push_back({address, id});
      if (!resend_enabled) return 0;
      bool from_here = false;
      for (const Sent& s : sent) {
        if (s.to != address) continue;
        if (s.id == uint32_t(id)) from_here = true;
        if (from_here) again.push_back(s);
      }
    }
    for (const Sent& s : again) send_text(s.to, s.text, s.id, s.type, s.flags, false);
    return again.empty() ? -1 : 0;
  }

  int send_text(const std::string& to, const std::string& text, uint32_t id, uint16_t type = 0, uint64_t flags = 0,
                bool log = true) {
    MessageParams p = qf::plain_message(id, kExpiry);
    p.type = type;
    p.flags = flags;
    if (log) {
      std::lock_guard<std::mutex> g(mu);
      sent.push_back({id, to, text, type, flags});
    }
    return message(&p, to.c_str(), text.data(), int32_t(text.size()));
  }
  bool was_asked_again(uint32_t id) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& r : resend_requests)
      if (uint32_t(r.second) == id) return true;
    return false;
  }
};

// Engines live for the process; kept reachable for the leak checker.
StoreEngine* keep(StoreEngine* e) {
  static StoreEngine* kept[64];
  static size_t count = 0;
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (count < sizeof kept / sizeof kept[0]) kept[count++] = e;
  return e;
}

struct User {
  uint32_t uid = 0;
  std::string name;
  TestToken token{};
  Disk disk;
  StoreEngine* e = nullptr;
  qf::Collector listener;
  qf::Network* net = nullptr;
  int level = 1;

  bool add(qf::Network* n, uint32_t user, const char* address) {
    net = n;
    uid = user;
    name = address;
    return test_service_add_user(&n->service, user, address, &token) == 0;
  }
  // A new engine run on this user's disk (and, with fresh, an empty disk).
  bool run(bool fresh = false) {
    if (e) stop();
    if (fresh) {
      std::lock_guard<std::mutex> g(disk.mu);
      disk.states.clear();
      std::lock_guard<std::mutex> g2(disk.settings.mu);
      disk.settings.values.clear();
    }
    listener.clear();
    e = keep(new StoreEngine(&disk));
    if (loopback_engine_setup(e, &net->service, net->config.app_id.c_str(), &net->port, &listener, &token) != 0)
      return false;
    session_set_store(e, &disk.settings);
    e->set_database_open(1);
    e->open_database(nullptr);
    e->e2e_set_level(level, 0);
    if (e->start() != 0) return false;
    return listener.wait_connection(CONN_ONLINE, 1, 30000);  // a login over TLS on a loaded machine
  }
  void stop() {
    e->stop();
    e->join();
  }
  ~User() {
    if (e) stop();
  }

  int status_of(const std::string& peer) { return e->e2e_get_peer_status(peer.c_str()); }
  // Runs f on this engine's state of the peer, under the end-to-end lock.
  template <typename F>
  auto with_state(const std::string& peer, F f) -> decltype(f(static_cast<E2ePeerState*>(nullptr))) {
    PeerEntry* p = get_peer(e, peer.c_str(), 1);
    if (p && !p->e2e) load_peer_e2e_state(e, p);
    e2e_lock(e->e2e);
    auto r = f(p ? p->e2e : nullptr);
    e2e_unlock(e->e2e);
    return r;
  }
  // Messages from peer whose text is text.
  std::vector<qf::Seen> got(const std::string& peer, const std::string& text) {
    std::vector<qf::Seen> out;
    for (const qf::Seen& s : listener.all_messages())
      if (s.peer == peer && s.data == text) out.push_back(s);
    return out;
  }
  // A message may take several round trips (a key exchange, a request to
  // send it again): under the sanitizers on a loaded machine, 20 s.
  bool wait_for(const std::string& peer, const std::string& text, int ms = 20000) {
    return wait_until([&] { return !got(peer, text).empty(); }, ms);
  }
};

// Records as the service saw them; control headers are their data.
struct Wire {
  uint32_t from;
  TsMessage msg;
};

// Takes over the routing of client batches when a test asks it to: a
// record may be passed on as it is, changed, or held back until released.
// Batches with nothing to change keep the service's own handling.
struct Relay {
  enum Action { kPass, kHold, kChange };
  TestService* svc = nullptr;
  std::map<uint32_t, std::string> names;
  std::mutex mu;
  std::function<Action(uint32_t from, TsMessage* m)> decide;
  int calling = 0;               // mu; calls of a copy of decide still running
  std::condition_variable idle;  // calling fell to 0
  std::vector<std::pair<uint32_t, TsMessage>> held;
  std::vector<Wire> routed;                         // what the relay routed itself
  std::vector<std::pair<uint32_t, uint32_t>> acks;  // mu; (account, push number) acknowledged
  std::atomic<uint32_t> muted{0};                   // this account's frames go nowhere (its process died)
  // Held while released records are pushed: a frame arriving meanwhile
  // waits, so a sender's later records never overtake its released ones
  // (the service keeps each sender's order; a release must too).
  std::mutex releasing;

  void install(qf::Network* net, const User& a, const User& b) {
    svc = &net->service;
    names[a.uid] = a.name;
    names[b.uid] = b.name;
    test_service_set_hook(svc, [this](TsConn* c, const TsFrame& f) { return on_frame(c, f); });
  }
  uint32_t uid_of(const std::string& name) {
    for (auto& n : names)
      if (n.second == name) return n.first;
    return 0;
  }
  static std::vector<TsMessage> records_of(const TsFrame& f) {
    TsItems items;
    ts_items_decode(f.body.data(), f.body.size(), &items);
    std::vector<TsMessage> out;
    TsItems cur;
    bool in = false;
    for (const TsItem& it : items) {
      if (it.tag == 1 || it.tag == 2) {
        if (in) {
          out.emplace_back();
          ts_message_from_items(cur, &out.back());
        }
        cur.clear();
        in = it.tag == 1;
        if (it.tag == 2) break;
        continue;
      }
      if (in) cur.push_back(it);
    }
    if (in) {
      out.emplace_back();
      ts_message_from_items(cur, &out.back());
    }
    return out;
  }
  // A client's record as the service pushes it to its recipient (uid 0: for
  // the service itself).
  TsMessage addressed(uint32_t from, TsMessage m) {
    const uint32_t to = m.uid ? m.uid : uid_of(m.address);
    m.uid = from;
    m.address = names[from];
    m.to_uid = to;
    return m;
  }
  void push(uint32_t from, const TsMessage& m) {
    TsMessage out = addressed(from, m);
    if (out.to_uid) test_service_push(svc, out.to_uid, {out}, TS_SENDER_UID_ADDRESS);
  }
  int on_frame(TsConn* c, const TsFrame& f) {
    if (f.uid && f.uid == muted) return 1;
    { std::lock_guard<std::mutex> wait_for_release(releasing); }
    std::function<Action(uint32_t, TsMessage*)> d;
    {
      std::lock_guard<std::mutex> g(mu);
      d = decide;
      if (d) calling++;
      if (f.uid && f.arg && (f.kind == TS_KIND_BATCH || f.kind == TS_KIND_KEEPALIVE)) acks.push_back({f.uid, f.arg});
    }
    // The copy runs outside the lock; set() waits for it to end.
    struct Done {
      Relay* r;
      bool counted;
      ~Done() {
        if (!counted) return;
        std::lock_guard<std::mutex> g(r->mu);
        if (--r->calling == 0) r->idle.notify_all();
      }
    } done{this, d != nullptr};
    if (f.kind != TS_KIND_BATCH || !f.uid || !d) return 0;
    std::vector<TsMessage> records = records_of(f);
    std::vector<Action> actions;
    bool any = false;
    for (TsMessage& m : records) {
      actions.push_back(d(f.uid, &m));
      any = any || actions.back() != kPass;
    }
    if (!any) return 0;
    // Taken in the service's place, with its sequence: a batch sent again
    // after a reconnection is acknowledged and not routed twice.
    if (test_service_note_batch(svc, f.uid, f.body) == 1) {
      ts_conn_send(c, TS_KIND_BATCH, 0, 0, nullptr, 0);
      return 1;
    }
    for (size_t i = 0; i < records.size(); i++) {
      std::lock_guard<std::mutex> g(mu);
      routed.push_back({f.uid, records[i]});
      if (actions[i] == kHold) held.push_back({f.uid, records[i]});
    }
    for (size_t i = 0; i < records.size(); i++)
      if (actions[i] != kHold) push(f.uid, records[i]);
    ts_conn_send(c, TS_KIND_BATCH, 0, 0, nullptr, 0);  // acknowledged
    return 1;
  }
  size_t held_count() {
    std::lock_guard<std::mutex> g(mu);
    return held.size();
  }
  void release() {
    std::lock_guard<std::mutex> r(releasing);
    std::vector<std::pair<uint32_t, TsMessage>> out;
    {
      std::lock_guard<std::mutex> g(mu);
      out.swap(held);
    }
    for (auto& h : out) push(h.first, h.second);
  }
  // The held records as one push frame (all held for one recipient); its
  // push number (0: none went out).
  uint32_t release_together() {
    std::lock_guard<std::mutex> r(releasing);
    std::vector<std::pair<uint32_t, TsMessage>> out;
    {
      std::lock_guard<std::mutex> g(mu);
      out.swap(held);
    }
    std::vector<TsMessage> records;
    for (auto& h : out) records.push_back(addressed(h.first, h.second));
    uint32_t arg = 0;
    if (!records.empty()) test_service_push_numbered(svc, records[0].to_uid, records, TS_SENDER_UID_ADDRESS, &arg);
    return arg;
  }
  // Push numbers an account acknowledged in batch or keepalive frames.
  std::vector<uint32_t> acks_of(uint32_t uid) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint32_t> out;
    for (auto& a : acks)
      if (a.first == uid) out.push_back(a.second);
    return out;
  }
  // Replaces the rule; returns once no call of the one before is running.
  void set(std::function<Action(uint32_t, TsMessage*)> f) {
    std::unique_lock<std::mutex> g(mu);
    decide = std::move(f);
    idle.wait(g, [&] { return calling == 0; });
  }
  // A rule that ends with the scope of the guard this returns. Declared after
  // what the rule captures, the guard ends first: the rule is cleared and no
  // call of it still runs when they go, whether the test ran to its end or an
  // assertion returned early.
  struct Rule {
    Relay* relay;
    explicit Rule(Relay* r) : relay(r) {}
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;
    ~Rule() { relay->set(nullptr); }
  };
  Rule rule(std::function<Action(uint32_t, TsMessage*)> f) {
    set(std::move(f));
    return Rule(this);
  }
};

bool is_control(const TsMessage& m) { return (m.flags & MSG_FLAG_SYSTEM) && m.type == E2E_CONTROL_TYPE; }

// Control headers one user sent, in order (the service's records and the
// relay's).
std::vector<std::vector<uint8_t>> control_headers(qf::Network* net, Relay* relay, uint32_t from) {
  std::vector<std::vector<uint8_t>> out;
  for (const TsRecord& r : test_service_records(&net->service))
    if (r.from_uid == from && is_control(r.msg)) out.push_back(r.msg.data);
  std::lock_guard<std::mutex> g(relay->mu);
  for (const Wire& w : relay->routed)
    if (w.from == from && is_control(w.msg)) out.push_back(w.msg.data);
  return out;
}

struct Pair {
  Relay relay;  // before the network: the service's hook calls it until the service stops
  qf::Network net;
  User a, b;
  bool up(int level = 1) {
    net.config.send_delay_units = 0;
    if (!net.start()) return false;
    if (!a.add(&net, 1001, "alice") || !b.add(&net, 1002, "bob")) return false;
    a.level = b.level = level;
    relay.install(&net, a, b);
    return a.run() && b.run();
  }
  // Alice's first message, then the key exchange.
  bool exchange() {
    if (a.e->send_text("bob", "hello bob", 1) != 0 || !b.wait_for("alice", "hello bob")) return false;
    // Announcements, requests and replies both ways, each with key work.
    return wait_until(
        [&] { return a.status_of("bob") == E2E_STATUS_ACTIVE && b.status_of("alice") == E2E_STATUS_ACTIVE; }, 30000);
  }
  // A message each way that arrives decrypted.
  bool talk(uint32_t id) {
    std::string ab = "a->b " + std::to_string(id), ba = "b->a " + std::to_string(id);
    if (a.e->send_text("bob", ab, id) != 0 || b.e->send_text("alice", ba, id) != 0) return false;
    if (!b.wait_for("alice", ab) || !a.wait_for("bob", ba)) return false;
    return (b.got("alice", ab)[0].p.flags & MSG_FLAG_ENCRYPTED) && (a.got("bob", ba)[0].p.flags & MSG_FLAG_ENCRYPTED);
  }
};

TEST(TwoEngines, FirstContactThenEncryptedBothWays) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  // The first message went in clear with Alice's announcement.
  EXPECT_EQ(0u, pair.b.got("alice", "hello bob")[0].p.flags & MSG_FLAG_ENCRYPTED);
  ASSERT_TRUE(pair.talk(2));
  // On the wire: ciphertext, never the text.
  bool seen = false;
  for (const TsRecord& r : test_service_records(&pair.net.service)) {
    if (r.msg.id != 2 || is_control(r.msg)) continue;
    seen = true;
    EXPECT_TRUE(r.msg.flags & MSG_FLAG_ENCRYPTED);
    EXPECT_EQ(std::string::npos, std::string(r.msg.data.begin(), r.msg.data.end()).find("a->b"));
    EXPECT_FALSE(r.msg.e2e.empty());
  }
  EXPECT_TRUE(seen);
  // Both users were told about the status changes.
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(pair.a.listener.mu);
        for (auto& s : pair.a.listener.e2e)
          if (s.first == "bob" && s.second == E2E_STATUS_ACTIVE) return true;
        return false;
      },
      20000));
}

// Streams of protected messages: the short ones are sealed by the engine's
// helpers or, when none took them yet, by the worker; the long ones at once
// by the sending thread; the receiver decrypts a batch ahead on its helpers
// and in order where keys changed within it (level 75 turns DH keys after a
// message or two). Every message arrives decrypted, once, in order.
TEST(TwoEngines, StreamsOfProtectedMessagesArriveInOrderHoweverTheyAreSealed) {
  for (int level : {1, 75}) {
    SCOPED_TRACE(level);
    Pair pair;
    ASSERT_TRUE(pair.up(level));
    ASSERT_TRUE(pair.exchange());
    uint32_t id = 100;
    std::vector<uint32_t> sent;
    for (int round = 0; round < 4; round++) {
      for (int i = 0; i < 300; i++, id++) {
        const size_t len = id % 5 == 0 ? 2000 : 100;
        const std::string text = std::to_string(id) + ":" + std::string(len, char('a' + id % 26));
        ASSERT_EQ(0, pair.a.e->send_text("bob", text, id, 0, 0, false)) << id;
        sent.push_back(id);
      }
      // 20 s: a round goes in a few batches.
      ASSERT_TRUE(wait_until(
          [&] {
            size_t n = 0;
            for (const qf::Seen& m : pair.b.listener.all_messages())
              if (m.peer == "alice" && uint32_t(m.p.id) >= 100) n++;
            return n >= sent.size();
          },
          20000))
          << "round " << round;
    }
    std::vector<uint32_t> got;
    for (const qf::Seen& m : pair.b.listener.all_messages()) {
      const uint32_t mid = uint32_t(m.p.id);
      if (m.peer != "alice" || mid < 100 || mid >= 5000) continue;
      got.push_back(mid);
      EXPECT_TRUE(m.p.flags & MSG_FLAG_ENCRYPTED) << mid;
      const size_t len = mid % 5 == 0 ? 2000 : 100;
      EXPECT_EQ(std::to_string(mid) + ":" + std::string(len, char('a' + mid % 26)), m.data) << mid;
    }
    EXPECT_EQ(sent, got);
    ASSERT_TRUE(pair.talk(5000));
  }
}

TEST(TwoEngines, VerificationCodeIsTheSameOnBothSides) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  char before[40];
  EXPECT_EQ(-1, pair.a.e->e2e_get_fingerprint("bob", 0, before));
  ASSERT_TRUE(pair.exchange());
  char at_a[40], at_b[40];
  ASSERT_EQ(32, pair.a.e->e2e_get_fingerprint("bob", 0, at_a));
  ASSERT_EQ(32, pair.b.e->e2e_get_fingerprint("alice", 0, at_b));
  EXPECT_STREQ(at_a, at_b);
  char short_a[25], short_b[25];
  pair.a.e->e2e_format_fingerprint(at_a, 1, short_a);
  pair.b.e->e2e_format_fingerprint(at_b, 1, short_b);
  EXPECT_STREQ(short_a, short_b);
  // The key code names the other side's identity: each side's differs.
  char key_a[40], key_b[40];
  ASSERT_EQ(32, pair.a.e->e2e_get_fingerprint("bob", 1, key_a));
  ASSERT_EQ(32, pair.b.e->e2e_get_fingerprint("alice", 1, key_b));
  EXPECT_STRNE(key_a, key_b);
}

TEST(TwoEngines, CrossedKeyRequests) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  // Both first messages are held until both were sent, so that each side
  // meets the other's announcement with a request of its own; the requests
  // are then held until both were made, so that each arrives while the
  // other side's own request is outstanding: they cross whatever the timing.
  auto rule = pair.relay.rule(
      [](uint32_t, TsMessage* m) { return is_control(*m) || m->data.empty() ? Relay::kPass : Relay::kHold; });
  ASSERT_EQ(0, pair.a.e->send_text("bob", "hello bob", 1));
  ASSERT_EQ(0, pair.b.e->send_text("alice", "hello alice", 1));
  ASSERT_TRUE(wait_until([&] { return pair.relay.held_count() == 2; }, 10000));
  auto rule2 = pair.relay.rule([](uint32_t, TsMessage* m) {
    return is_control(*m) && (item_uint(m->data, E2E_ITEM_FLAGS) & E2E_FLAG_REQUEST) ? Relay::kHold : Relay::kPass;
  });
  pair.relay.release();
  ASSERT_TRUE(wait_until([&] { return pair.relay.held_count() == 2; }, 10000));
  pair.relay.set(nullptr);
  pair.relay.release();
  ASSERT_TRUE(pair.b.wait_for("alice", "hello bob"));
  ASSERT_TRUE(pair.a.wait_for("bob", "hello alice"));
  ASSERT_TRUE(wait_until(
      [&] { return pair.a.status_of("bob") == E2E_STATUS_ACTIVE && pair.b.status_of("alice") == E2E_STATUS_ACTIVE; },
      30000));
  ASSERT_TRUE(pair.talk(2));
  // Both asked; the side with the smaller request id answered without keys,
  // the other with them (a reply may still be on its way: wait for both).
  int requests = 0, keyless_replies = 0, keyed_replies = 0;
  auto count = [&] {
    requests = keyless_replies = keyed_replies = 0;
    for (uint32_t from : {pair.a.uid, pair.b.uid}) {
      for (const auto& h : control_headers(&pair.net, &pair.relay, from)) {
        const uint64_t flags = item_uint(h, E2E_ITEM_FLAGS);
        if (flags & E2E_FLAG_REQUEST) requests++;
        if (flags & E2E_FLAG_REPLY) (has_item(h, E2E_ITEM_IDENTITY) ? keyed_replies : keyless_replies)++;
      }
    }
    return keyless_replies + keyed_replies >= 2;
  };
  EXPECT_TRUE(wait_until(count, 10000));
  EXPECT_EQ(2, requests);
  EXPECT_EQ(1, keyless_replies);
  EXPECT_EQ(1, keyed_replies);
}

TEST(TwoEngines, KeysRotate) {
  Pair pair;
  ASSERT_TRUE(pair.up(75));  // DH keys after one or two messages
  ASSERT_TRUE(pair.exchange());
  std::vector<uint64_t> a_keys, b_keys;
  for (uint32_t id = 2; id < 22; id++) {
    ASSERT_TRUE(pair.talk(id)) << id;
    uint64_t k = pair.a.with_state("bob", [](E2ePeerState* s) { return s->dh.own_key.key_id; });
    if (a_keys.empty() || a_keys.back() != k) a_keys.push_back(k);
    k = pair.b.with_state("alice", [](E2ePeerState* s) { return s->dh.own_key.key_id; });
    if (b_keys.empty() || b_keys.back() != k) b_keys.push_back(k);
  }
  EXPECT_GE(a_keys.size(), 4u);
  EXPECT_GE(b_keys.size(), 4u);
}

// Bob's key is due at each of his messages while Alice's messages are on
// their way: he takes a new key once, then keeps it until Alice has used it,
// so her message made with his key from before still decrypts (a second
// new key would have pushed that one out of his previous slot).
TEST(TwoEngines, NoSecondNewKeyBeforeThePeerUsedTheFirst) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  auto own_key = [&] { return pair.b.with_state("alice", [](E2ePeerState* s) { return s->dh.own_key.key_id; }); };
  auto make_due = [&] {
    pair.b.with_state("alice", [](E2ePeerState* s) {
      s->dh.own_key.expiry = 1;
      s->dh.own_key.use_limit = 0;
      return 0;
    });
  };
  const uint64_t first = own_key();
  auto rule = pair.relay.rule(
      [&](uint32_t from, TsMessage* m) { return from == pair.a.uid && !is_control(*m) ? Relay::kHold : Relay::kPass; });
  ASSERT_EQ(0, pair.a.e->send_text("bob", "made with the first key", 30));
  ASSERT_TRUE(wait_until([&] { return pair.relay.held_count() == 1; }, 10000));
  make_due();
  ASSERT_EQ(0, pair.b.e->send_text("alice", "second key inside", 31));
  ASSERT_TRUE(pair.a.wait_for("bob", "second key inside"));
  const uint64_t second = own_key();
  EXPECT_NE(first, second);
  make_due();
  ASSERT_EQ(0, pair.b.e->send_text("alice", "no third key yet", 32));
  ASSERT_TRUE(pair.a.wait_for("bob", "no third key yet"));
  EXPECT_EQ(second, own_key());
  pair.relay.set(nullptr);
  pair.relay.release();
  ASSERT_TRUE(pair.b.wait_for("alice", "made with the first key"));
  EXPECT_TRUE(pair.b.got("alice", "made with the first key")[0].p.flags & MSG_FLAG_ENCRYPTED);
  // Alice has used the second key since: the due key is replaced now.
  ASSERT_TRUE(pair.talk(33));
  ASSERT_TRUE(pair.talk(34));
  EXPECT_NE(second, own_key());
}

TEST(TwoEngines, MessageUnderThePreviousKeyDecrypts) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  // Bob's next message takes a new DH key to Alice; it is held back, and
  // Alice's message made with Bob's previous key still decrypts.
  const uint64_t previous = pair.b.with_state("alice", [](E2ePeerState* s) {
    s->dh.own_key.expiry = 1;
    s->dh.own_key.use_limit = 0;
    return s->dh.own_key.key_id;
  });
  auto rule = pair.relay.rule(
      [&](uint32_t from, TsMessage* m) { return from == pair.b.uid && !is_control(*m) ? Relay::kHold : Relay::kPass; });
  ASSERT_EQ(0, pair.b.e->send_text("alice", "new key inside", 30));
  ASSERT_TRUE(wait_until([&] { return pair.relay.held_count() == 1; }, 10000));
  pair.relay.set(nullptr);
  EXPECT_EQ(previous, pair.b.with_state("alice", [](E2ePeerState* s) { return s->dh.own_previous.key_id; }));
  EXPECT_NE(previous, pair.b.with_state("alice", [](E2ePeerState* s) { return s->dh.own_key.key_id; }));
  ASSERT_EQ(0, pair.a.e->send_text("bob", "made with the previous key", 31));
  ASSERT_TRUE(pair.b.wait_for("alice", "made with the previous key"));
  EXPECT_TRUE(pair.b.got("alice", "made with the previous key")[0].p.flags & MSG_FLAG_ENCRYPTED);
  pair.relay.release();
  ASSERT_TRUE(pair.a.wait_for("bob", "new key inside"));
  ASSERT_TRUE(pair.talk(32));
}

TEST(TwoEngines, LostMessageIsAskedForAgain) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  // Message 5 is damaged on the way: Bob cannot decrypt it and asks.
  std::atomic<int> damaged{0};
  auto rule = pair.relay.rule([&](uint32_t from, TsMessage* m) {
    if (from != pair.a.uid || m->id != 5 || damaged) return Relay::kPass;
    damaged = 1;
    m->data[m->data.size() / 2] ^= 0x40;
    return Relay::kChange;
  });
  ASSERT_EQ(0, pair.a.e->send_text("bob", "m5", 5));
  ASSERT_TRUE(pair.b.wait_for("alice", "m5"));
  EXPECT_EQ(1, damaged.load());
  EXPECT_TRUE(pair.a.e->was_asked_again(5));
  EXPECT_EQ(1u, pair.b.got("alice", "m5").size());
  EXPECT_TRUE(pair.b.got("alice", "m5")[0].p.flags & MSG_FLAG_ENCRYPTED);
  pair.relay.set(nullptr);
  ASSERT_TRUE(pair.talk(6));
}

TEST(TwoEngines, RestartInTheMiddleOfASession) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  std::vector<uint8_t> identity(pair.a.e->e2e->identity_public.key,
                                pair.a.e->e2e->identity_public.key + pair.a.e->e2e->identity_public.key_len);
  pair.a.stop();
  // Bob writes while Alice is away; she comes back with what she saved.
  ASSERT_EQ(0, pair.b.e->send_text("alice", "while you were away", 3));
  ASSERT_TRUE(pair.a.run());
  ASSERT_TRUE(pair.a.wait_for("bob", "while you were away"));
  EXPECT_TRUE(pair.a.got("bob", "while you were away")[0].p.flags & MSG_FLAG_ENCRYPTED);
  EXPECT_EQ(identity,
            std::vector<uint8_t>(pair.a.e->e2e->identity_public.key,
                                 pair.a.e->e2e->identity_public.key + pair.a.e->e2e->identity_public.key_len));
  ASSERT_TRUE(pair.talk(4));
  // Bob never saw another identity.
  std::lock_guard<std::mutex> g(pair.b.listener.mu);
  for (auto& s : pair.b.listener.e2e) EXPECT_NE(E2E_STATUS_IDENTITY_CHANGED, s.second);
}

// The send path saves a peer's state once per batch. The engine dies while
// that save is under way, after encrypting: no ciphertext made under the
// unsaved state has left it, and the restarted engine, back on the state
// stored before, encrypts the same message again under another salt, so key
// and IV differ from the dead engine's.
TEST(TwoEngines, DeathBeforeTheSaveSendsNothingAndTheRestartReusesNoKeyAndIv) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  const std::string text = "sent twice";
  constexpr uint32_t kId = 10;

  std::atomic<bool> killed{false};
  std::atomic<int> seen_alive{0};
  std::mutex wire_mu;
  std::vector<TsMessage> wire;  // Alice's record kId, as each engine sent it
  auto rule = pair.relay.rule([&](uint32_t from, TsMessage* m) {
    if (from != pair.a.uid || m->id != kId || is_control(*m)) return killed ? Relay::kHold : Relay::kPass;
    std::lock_guard<std::mutex> g(wire_mu);
    wire.push_back(*m);
    if (killed) return Relay::kHold;  // what a dead process sends goes nowhere
    seen_alive++;
    return Relay::kPass;
  });

  // Alice's DH key is due: the message goes out under a new key that only
  // the state being saved holds.
  pair.a.with_state("bob", [](E2ePeerState* s) {
    s->dh.own_key.expiry = 1;
    s->dh.own_key.use_limit = 0;
    return 0;
  });
  StoreEngine* first = pair.a.e;
  first->hold_next_save("bob");
  std::thread sender([&] { first->send_text("bob", text, kId); });
  if (!first->wait_gate_entered(10000)) {
    first->open_gate();
    sender.join();
    FAIL() << "the state of the encrypted message was never saved";
  }
  // While the state is being saved the ciphertext must not leave. Were it
  // written before the save, it would reach the service well within this.
  EXPECT_FALSE(wait_until([&] { return seen_alive.load() > 0; }, 2000));

  // Death: nothing the engine does from here on reaches the disk or a peer.
  std::map<std::string, std::string> settings;
  {
    std::lock_guard<std::mutex> g(pair.a.disk.settings.mu);
    settings = pair.a.disk.settings.values;
  }
  killed = true;
  first->dead = true;
  first->open_gate();
  sender.join();
  // Once saved, the record leaves (into the void).
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(wire_mu);
        return !wire.empty();
      },
      10000));
  pair.a.stop();
  {
    std::lock_guard<std::mutex> g(pair.a.disk.settings.mu);
    pair.a.disk.settings.values = settings;
  }
  killed = false;

  // The restart sends the message again; Bob reads it.
  ASSERT_TRUE(pair.a.run());
  ASSERT_EQ(0, pair.a.e->send_text("bob", text, kId));
  ASSERT_TRUE(pair.b.wait_for("alice", text));
  EXPECT_TRUE(pair.b.got("alice", text)[0].p.flags & MSG_FLAG_ENCRYPTED);
  EXPECT_EQ(0, seen_alive.load() - 1);  // only the restarted engine's record arrived
  std::lock_guard<std::mutex> g(wire_mu);
  ASSERT_EQ(2u, wire.size());
  // Same id, same stored secrets: only the salt keeps key and IV apart.
  EXPECT_NE(item_uint(wire[0].e2e, E2E_ITEM_SALT), item_uint(wire[1].e2e, E2E_ITEM_SALT));
  EXPECT_NE(wire[0].data, wire[1].data);
  ASSERT_TRUE(pair.talk(11));
}

// Alice in processes of her own (tools/kestro_e2e_child.cpp), with her
// settings and peer states in files: every record her connections give the
// service, as the service took it.
struct Sealed {
  int conn;
  uint64_t id;
  bool encrypted;
  uint64_t salt, dh_key_id, root_key_id, dh_ack, root_ack;
  std::vector<uint8_t> data;
};

class AliceRecords {
 public:
  AliceRecords(TestService* svc, uint32_t uid) : svc_(svc) {
    test_service_set_record_hook(svc_, [this, uid](const TsRecord& r) {
      if (r.from_uid != uid) return 0;
      const std::vector<uint8_t>& h = r.msg.e2e;
      std::lock_guard<std::mutex> g(mu_);
      all_.push_back({r.conn, r.msg.id, (r.msg.flags & MSG_FLAG_ENCRYPTED) != 0, item_uint(h, E2E_ITEM_SALT),
                      item_uint(h, E2E_ITEM_DH_KEY_ID), item_uint(h, E2E_ITEM_ROOT_KEY_ID),
                      item_uint(h, E2E_ITEM_DH_ACK), item_uint(h, E2E_ITEM_ROOT_ACK), r.msg.data});
      return 0;
    });
  }
  ~AliceRecords() { test_service_set_record_hook(svc_, nullptr); }
  std::vector<Sealed> all() {
    std::lock_guard<std::mutex> g(mu_);
    return all_;
  }

 private:
  TestService* svc_;
  std::mutex mu_;
  std::vector<Sealed> all_;  // mu_
};

constexpr int kDiedInSave = 86;  // the child's exit status when "die" took effect

bool start_child(AppProcess* app, const std::string& folder, qf::Network* net, const TestToken& token) {
  return app_start(
      app, KESTRO_BINARY_DIR "/kestro_e2e_child",
      {"KESTRO_CHILD_FOLDER=" + folder, "KESTRO_CHILD_PORT=" + std::to_string(net->port),
       "KESTRO_CHILD_CA=" + std::string(net->service.ca_path), "KESTRO_CHILD_TOKEN=" + std::string(token.text),
       "KESTRO_CHILD_APP_ID=" + net->config.app_id, "KESTRO_CHILD_LEVEL=1"});
}
// A line of the child's beginning with prefix, within ms; "" when none came.
std::string child_line(AppProcess* app, const std::string& prefix, int ms) {
  std::string line;
  wait_until(
      [&] {
        std::vector<std::string> lines = app_lines(app, prefix);
        if (lines.empty()) return false;
        line = lines[0];
        return true;
      },
      ms);
  return line;
}
// What the child told, for a failure's message.
std::string told(AppProcess* app) {
  std::string out;
  for (const std::string& l : app_lines(app, "")) out += "\n  " + l;
  return out;
}
// A message each way between the child and Bob that arrives decrypted.
bool child_talk(AppProcess* a, User* b, uint32_t id) {
  const std::string n = std::to_string(id), ab = "a->b-" + n, ba = "b->a-" + n;
  if (!app_send(a, "send bob " + n + " " + ab) || b->e->send_text("alice", ba, id) != 0) return false;
  if (!b->wait_for("alice", ab)) return false;
  const std::string got = child_line(a, "got bob id=" + n + " ", 20000);
  if (got.empty() || got.substr(got.find(" text=") + 6) != ba) return false;
  return (b->got("alice", ab)[0].p.flags & MSG_FLAG_ENCRYPTED) &&
         (strtoull(app_field(got, "flags").c_str(), nullptr, 10) & MSG_FLAG_ENCRYPTED);
}

// The death of the test above, in a real process: Alice's engine runs in a
// child process with her state in files, and the child ends itself (_exit)
// inside the save of the state its message was encrypted under, before the
// file is written. Her restart in a second process, from the files, sends
// the same message again. The dead process's record never reached the
// service (nor did the DH key only its unsaved state held), and over both
// lives no message id, salt and key ids came twice with different data: no
// key and IV was used twice.
TEST(TwoEngines, AProcessKilledInTheSaveSentNothingAndItsRestartReusesNoKeyAndIv) {
  constexpr uint32_t kAlice = 1001, kId = 10;
  const std::string text = "sent-twice";
  TempFolder temp;
  const std::string& folder = temp.path;
  ASSERT_FALSE(folder.empty());

  qf::Network net;
  net.config.send_delay_units = 0;
  ASSERT_TRUE(net.start());
  TestToken alice{};
  ASSERT_EQ(0, test_service_add_user(&net.service, kAlice, "alice", &alice));
  AliceRecords records(&net.service, kAlice);
  User b;
  ASSERT_TRUE(b.add(&net, 1002, "bob"));
  ASSERT_TRUE(b.run());

  // First life: first contact, the key exchange, a message each way.
  AppProcess first;
  ASSERT_TRUE(start_child(&first, folder, &net, alice));
  // A process start and a login under the sanitizers on a loaded machine.
  ASSERT_NE("", child_line(&first, "online", 120000)) << told(&first);
  ASSERT_TRUE(app_send(&first, "send bob 1 hello-bob"));
  ASSERT_TRUE(b.wait_for("alice", "hello-bob"));
  ASSERT_NE("", child_line(&first, "e2e bob " + std::to_string(E2E_STATUS_ACTIVE), 30000)) << told(&first);
  ASSERT_TRUE(wait_until([&] { return b.status_of("alice") == E2E_STATUS_ACTIVE; }, 30000));
  ASSERT_TRUE(child_talk(&first, &b, 2)) << told(&first);

  // Her DH key is due: the message goes out under a new key that only the
  // state being saved holds. The child dies in that save.
  ASSERT_TRUE(app_send(&first, "due bob"));
  const uint64_t old_key = strtoull(app_field(child_line(&first, "due bob", 20000), "key").c_str(), nullptr, 10);
  ASSERT_NE(0u, old_key) << told(&first);
  ASSERT_TRUE(app_send(&first, "die bob"));
  ASSERT_NE("", child_line(&first, "armed bob", 20000)) << told(&first);
  ASSERT_TRUE(app_send(&first, "send bob " + std::to_string(kId) + " " + text));
  ASSERT_EQ(kDiedInSave, app_wait_exit(&first, 120000)) << told(&first);  // waitpid: the process is gone
  const uint64_t dead_key = strtoull(app_field(child_line(&first, "dying bob", 0), "key").c_str(), nullptr, 10);
  ASSERT_NE(0u, dead_key);
  EXPECT_NE(old_key, dead_key);
  // The service has read the dead process's connection to its end: all
  // connections up to this one are the first life's.
  uint64_t first_life_conns = 0;
  ASSERT_TRUE(test_service_wait(
      &net.service,
      [&](const TsState& s) {
        first_life_conns = s.stats.connections;
        return s.online.count(kAlice) == 0;
      },
      120000));
  for (const Sealed& r : records.all()) {  // the first life's, all of them
    EXPECT_NE(kId, r.id) << "the dead process's record reached the service";
    EXPECT_NE(dead_key, r.dh_key_id) << "message " << r.id << ": the key of the unsaved state left the process";
  }

  // Second life, from the files: the same message again; Bob reads it.
  AppProcess second;
  ASSERT_TRUE(start_child(&second, folder, &net, alice));
  ASSERT_NE("", child_line(&second, "online", 120000)) << told(&second);
  ASSERT_TRUE(app_send(&second, "send bob " + std::to_string(kId) + " " + text));
  ASSERT_TRUE(b.wait_for("alice", text));
  EXPECT_TRUE(b.got("alice", text)[0].p.flags & MSG_FLAG_ENCRYPTED);
  ASSERT_TRUE(child_talk(&second, &b, 11)) << told(&second);
  ASSERT_TRUE(child_talk(&second, &b, 12)) << told(&second);
  {
    // The second life was Alice as her files kept her: Bob never saw
    // another identity.
    std::lock_guard<std::mutex> g(b.listener.mu);
    for (auto& st : b.listener.e2e) EXPECT_NE(E2E_STATUS_IDENTITY_CHANGED, st.second);
  }

  // The second life's records: its message (the hook saw it), never under
  // the dead process's key.
  const std::vector<Sealed> all = records.all();
  int resent = 0;
  for (const Sealed& r : all) {
    if (uint64_t(r.conn) <= first_life_conns) continue;
    if (r.id == kId) resent++;
    EXPECT_NE(dead_key, r.dh_key_id) << "message " << r.id << ": the key of the unsaved state left the process";
  }
  EXPECT_LE(1, resent);
  // Same message id, salt and key ids: same key and IV; only the same
  // record sent again may carry them.
  for (size_t i = 0; i < all.size(); i++) {
    for (size_t j = i + 1; j < all.size(); j++) {
      const Sealed &x = all[i], &y = all[j];
      if (x.encrypted && y.encrypted && x.id == y.id && x.salt == y.salt && x.dh_key_id == y.dh_key_id &&
          x.root_key_id == y.root_key_id && x.dh_ack == y.dh_ack && x.root_ack == y.root_ack) {
        EXPECT_EQ(x.data, y.data) << "message " << x.id << ": one key and IV, two ciphertexts";
      }
    }
  }
  ASSERT_TRUE(app_send(&second, "quit"));
  EXPECT_EQ(0, app_wait_exit(&second, 120000)) << told(&second);
}

// Bob takes a batch of Alice's protected messages apart: his state of Alice
// is saved once for the batch, after its last message was handled, and the
// batch is acknowledged only once that save is done. Bob "dies" while the
// save is held: the service sends the batch again to the restarted engine,
// whose stored state opens every message of it, again with one save.
TEST(TwoEngines, AReceivedBatchIsSavedOnceBeforeItIsAcknowledged) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  constexpr uint32_t kFirst = 20, kCount = 8;
  auto text = [](uint32_t i) { return "batch " + std::to_string(i); };
  auto all_opened = [&] {
    for (uint32_t i = 0; i < kCount; i++) {
      std::vector<qf::Seen> got = pair.b.got("alice", text(i));
      if (got.empty() || !(got[0].p.flags & MSG_FLAG_ENCRYPTED)) return false;
    }
    return true;
  };
  auto rule = pair.relay.rule([&](uint32_t from, TsMessage* m) {
    const bool batch = from == pair.a.uid && m->id >= kFirst && m->id < kFirst + kCount && !is_control(*m);
    return batch ? Relay::kHold : Relay::kPass;
  });
  // Each message under a new DH key of Alice's: each one changes Bob's state.
  for (uint32_t i = 0; i < kCount; i++) {
    pair.a.with_state("bob", [](E2ePeerState* s) {
      s->dh.own_key.expiry = 1;
      s->dh.own_key.use_limit = 0;
      return 0;
    });
    ASSERT_EQ(0, pair.a.e->send_text("bob", text(i), kFirst + i));
    ASSERT_TRUE(wait_until([&] { return pair.relay.held_count() == i + 1; }, 10000));
  }

  StoreEngine* first = pair.b.e;
  const int saves_before = first->saves_of("alice");
  first->hold_next_save("alice");
  const uint32_t held_push = pair.relay.release_together();
  ASSERT_NE(0u, held_push);
  // An acknowledgement of the held push; one of an earlier push may come
  // late, in the window below, and says nothing of this one.
  auto held_acked = [&] {
    const std::vector<uint32_t> acks = pair.relay.acks_of(pair.b.uid);
    return std::find(acks.begin(), acks.end(), held_push) != acks.end();
  };
  if (!first->wait_gate_entered(10000)) {
    first->open_gate();
    FAIL() << "the received batch never saved the state";
  }
  // The save comes after the batch's last message, and it is the first.
  EXPECT_TRUE(all_opened());
  EXPECT_EQ(saves_before + 1, first->saves_of("alice"));
  // Were the acknowledgement sent before the save, it would arrive well within this.
  EXPECT_FALSE(wait_until(held_acked, 2000));

  // Death at the save: what is on the disk is the state before the batch.
  std::map<std::string, std::string> settings, states;
  {
    std::lock_guard<std::mutex> g(pair.b.disk.settings.mu);
    settings = pair.b.disk.settings.values;
  }
  {
    std::lock_guard<std::mutex> g(pair.b.disk.mu);
    states = pair.b.disk.states;
  }
  pair.relay.muted = pair.b.uid;
  first->dead = true;
  first->open_gate();
  pair.b.stop();
  {
    std::lock_guard<std::mutex> g(pair.b.disk.settings.mu);
    pair.b.disk.settings.values = settings;
  }
  {
    std::lock_guard<std::mutex> g(pair.b.disk.mu);
    pair.b.disk.states = states;
  }
  pair.relay.muted = 0;

  // The restart gets the batch again and opens it whole; one save, then the acknowledgement.
  const size_t acks_dead = pair.relay.acks_of(pair.b.uid).size();
  ASSERT_TRUE(pair.b.run());
  ASSERT_TRUE(wait_until(all_opened, 10000));
  EXPECT_TRUE(wait_until([&] { return pair.relay.acks_of(pair.b.uid).size() > acks_dead; }, 10000));
  EXPECT_EQ(1, pair.b.e->saves_of("alice"));
  ASSERT_TRUE(pair.talk(40));
}

// Bob turns protection off in the middle of a session: Alice's next
// encrypted message is dropped and answered with "off". The change of Bob's
// status for Alice reaches his listener and his stored state like any other
// change (the level does not hide it), and Alice sends the message again in
// clear.
TEST(TwoEngines, ReceiverAtLevelZeroTellsAndSavesTheStatusOfADroppedMessage) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  pair.b.level = 0;
  ASSERT_EQ(0, pair.b.e->e2e_set_level(0, 0));
  {
    std::lock_guard<std::mutex> g(pair.b.listener.mu);
    pair.b.listener.e2e.clear();
  }
  ASSERT_EQ(0, pair.a.e->send_text("bob", "sent encrypted to a receiver at level 0", 3));
  ASSERT_TRUE(pair.b.wait_for("alice", "sent encrypted to a receiver at level 0"));
  EXPECT_EQ(0u, pair.b.got("alice", "sent encrypted to a receiver at level 0")[0].p.flags & MSG_FLAG_ENCRYPTED);
  EXPECT_TRUE(pair.a.e->was_asked_again(3));
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status_of("alice"));
  {
    std::lock_guard<std::mutex> g(pair.b.listener.mu);
    bool told = false;
    for (auto& s : pair.b.listener.e2e) told = told || (s.first == "alice" && s.second == E2E_STATUS_OFF);
    EXPECT_TRUE(told);
  }
  // What Bob saved says so too.
  ASSERT_TRUE(pair.b.run());
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status_of("alice"));
}

TEST(TwoEngines, PasswordOnOneSideOnly) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  const size_t b_controls = control_headers(&pair.net, &pair.relay, pair.b.uid).size();
  ASSERT_EQ(0, pair.a.e->e2e_set_password("bob", "swordfish", 9));
  ASSERT_EQ(0, pair.a.e->send_text("bob", "with a password", 3));
  ASSERT_TRUE(wait_until([&] { return pair.b.status_of("alice") == E2E_STATUS_FAILED; }, 10000));
  EXPECT_TRUE(pair.b.got("alice", "with a password").empty());
  // New keys cannot mend a password only one side has: Bob does not ask.
  // Messages exempt from protection mark the end: one from Alice reaches
  // Bob after her failed one was dealt with, and one from Bob reaches Alice
  // after whatever he sent in answer to it.
  ASSERT_EQ(0, pair.a.e->send_text("bob", "after the failure", 4, 150, MSG_FLAG_SYSTEM));
  ASSERT_TRUE(pair.b.wait_for("alice", "after the failure"));
  ASSERT_EQ(0, pair.b.e->send_text("alice", "dealt with", 5, 150, MSG_FLAG_SYSTEM));
  ASSERT_TRUE(pair.a.wait_for("bob", "dealt with"));
  for (size_t i = b_controls; i < control_headers(&pair.net, &pair.relay, pair.b.uid).size(); i++)
    EXPECT_FALSE(item_uint(control_headers(&pair.net, &pair.relay, pair.b.uid)[i], E2E_ITEM_FLAGS) & E2E_FLAG_REQUEST);
  // With the same password on Bob's side, messages flow again.
  ASSERT_EQ(0, pair.b.e->e2e_set_password("alice", "swordfish", 9));
  ASSERT_TRUE(pair.talk(6));
}

TEST(TwoEngines, ExemptMessagesTravelInClearOtherSystemMessagesEncrypted) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_EQ(0, test_service_add_group(&pair.net.service, 77, {pair.a.uid, pair.b.uid}));
  ASSERT_TRUE(pair.exchange());
  struct Case {
    uint16_t type;
    uint64_t flags;
    bool encrypted;
  } cases[] = {{150, MSG_FLAG_SYSTEM, false},
               {199, MSG_FLAG_SYSTEM, false},
               {592, MSG_FLAG_SYSTEM, false},
               {kSystemOther, MSG_FLAG_SYSTEM, true},
               {0, 0, true}};
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(0, pair.b.e->send_text("alice", "typed " + std::to_string(c.type), ++id, c.type, c.flags));
    ASSERT_TRUE(pair.a.wait_for("bob", "typed " + std::to_string(c.type)));
  }
  MessageParams g = qf::plain_message(200, kExpiry);
  g.groupid = 77;
  ASSERT_EQ(0, pair.b.e->message(&g, nullptr, "to the group", 12));
  ASSERT_TRUE(pair.a.wait_for("bob", "to the group"));
  // On the wire.
  int checked = 0;
  for (const TsRecord& r : test_service_records(&pair.net.service)) {
    if (r.from_uid != pair.b.uid) continue;
    if (is_control(r.msg)) {
      EXPECT_FALSE(r.msg.flags & MSG_FLAG_ENCRYPTED);
      continue;
    }
    if (r.msg.groupid == 77) {
      EXPECT_FALSE(r.msg.flags & MSG_FLAG_ENCRYPTED);
      checked++;
      continue;
    }
    for (const Case& c : cases) {
      if (r.msg.id <= 100 || r.msg.type != c.type || !!(r.msg.flags & MSG_FLAG_SYSTEM) != !!c.flags) continue;
      EXPECT_EQ(c.encrypted, !!(r.msg.flags & MSG_FLAG_ENCRYPTED)) << c.type;
      checked++;
    }
  }
  EXPECT_EQ(6, checked);
}

TEST(TwoEngines, PinnedCertificateBlocksASwappedIdentity) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  char path[] = "/tmp/e2e_two_engines_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(0, pair.a.e->e2e_get_certificate(path));
  ASSERT_EQ(0, pair.b.e->e2e_set_certificate("alice", path));
  unlink(path);
  // Bob asks Alice for keys signed by the pinned identity; she answers.
  ASSERT_TRUE(wait_until(
      [&] { return pair.a.status_of("bob") == E2E_STATUS_ACTIVE && pair.b.status_of("alice") == E2E_STATUS_ACTIVE; },
      30000));
  ASSERT_TRUE(pair.talk(2));
  // "Alice" comes back with another identity (a new installation).
  ASSERT_TRUE(pair.a.run(true));
  ASSERT_EQ(0, pair.a.e->send_text("bob", "it is me, really", 3));
  ASSERT_TRUE(
      wait_until([&] { return pair.b.with_state("alice", [](E2ePeerState* s) { return s->blocked; }) == 1; }, 10000));
  ASSERT_TRUE(wait_until([&] { return pair.b.status_of("alice") == E2E_STATUS_FAILED; }, 10000));
  EXPECT_EQ(KR_E2E_BLOCKED, pair.b.e->send_text("alice", "not for you", 4));
  EXPECT_EQ(0u, pair.a.got("bob", "not for you").size());
}

// The public items of Alice's keys as they travelled in clear in her
// headers to Bob (the last of each): identity, root key with signature and
// id, DH key and id, cipher set and tag-length option.
TsItems public_items_of(Pair* pair) {
  const uint16_t wanted[] = {E2E_ITEM_CIPHERS,        E2E_ITEM_TAG_LENGTH,  E2E_ITEM_IDENTITY, E2E_ITEM_ROOT_KEY,
                             E2E_ITEM_ROOT_SIGNATURE, E2E_ITEM_ROOT_KEY_ID, E2E_ITEM_DH_KEY,   E2E_ITEM_DH_KEY_ID};
  std::map<uint16_t, std::vector<uint8_t>> last;
  for (const TsRecord& r : test_service_records(&pair->net.service)) {
    if (r.from_uid != pair->a.uid) continue;
    const std::vector<uint8_t>& header = is_control(r.msg) ? r.msg.data : r.msg.e2e;
    for (const TsItem& i : e2e_pair::items_of(header)) last[i.tag] = i.value;
  }
  TsItems out;
  ts_items_add_uint(&out, E2E_ITEM_VERSION, E2E_PROTOCOL_VERSION);
  for (uint16_t tag : wanted)
    if (last.count(tag)) ts_items_add_bytes(&out, tag, last[tag].data(), last[tag].size());
  return out;
}

// The service is the party end-to-end protection guards against. It forges
// one record "from" Bob to Alice whose clear header carries a fresh identity,
// a root key signed by it, a DH key, acknowledgements of Alice's current keys
// (all public) and a salt, with data sealed for those keys. Alice takes the
// new identity (as she would any new installation of Bob's) and the data
// decrypts, so her status for Bob ends where it began; the application is
// told of the swap all the same: 3, then 1.
TEST(TwoEngines, IdentitySwappedInOneRecordIsToldToTheApplication) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  ASSERT_TRUE(pair.a.wait_for("bob", "b->a 2"));

  // The forger: a context of its own that calls itself "bob", with Alice's
  // public keys from her clear headers.
  e2e_pair::Side forger("bob", "alice", 1);
  std::vector<uint8_t> keys;
  ts_items_encode(public_items_of(&pair), &keys);
  e2e_pair::control(forger, keys);
  ASSERT_EQ(E2E_STATUS_ACTIVE, forger.status());
  // Its identity, root and DH keys (a request header, of which the flags and
  // the request id are left out), then a message sealed with them, whose
  // header acknowledges Alice's keys.
  e2e_lock(forger.c());
  Blob request = {0, 0, nullptr};
  e2e_request_keys(forger.c(), forger.p(), 0, 1, &request);
  const std::vector<uint8_t> own_keys = e2e_pair::bytes_of(request);
  e2e_unlock(forger.c());
  const uint32_t id = 77;
  e2e_pair::Wire sealed = e2e_pair::send(forger, "forged", id);
  ASSERT_TRUE(sealed.encrypted);
  TsItems header;
  for (const TsItem& i : e2e_pair::items_of(own_keys))
    if (i.tag != E2E_ITEM_FLAGS && i.tag != E2E_ITEM_REQUEST_ID && i.tag != E2E_ITEM_RESEND_ID) header.push_back(i);
  for (const TsItem& i : e2e_pair::items_of(sealed.header)) header.push_back(i);

  pair.a.listener.clear();
  TsMessage m;
  m.uid = pair.b.uid;
  m.address = "bob";
  m.id = id;
  m.expiry = kExpiry;
  m.flags = MSG_FLAG_E2E | MSG_FLAG_ENCRYPTED;
  ts_items_encode(header, &m.e2e);
  m.data.assign(sealed.data.begin(), sealed.data.end());
  ASSERT_EQ(0, test_service_push(&pair.net.service, pair.a.uid, {m}, TS_SENDER_UID_ADDRESS));

  // One record: the new identity is Alice's view of Bob now, and the data
  // was shown as protected.
  ASSERT_TRUE(pair.a.wait_for("bob", "forged"));
  EXPECT_TRUE(pair.a.got("bob", "forged")[0].p.flags & MSG_FLAG_ENCRYPTED);
  EXPECT_TRUE(pair.a.with_state("bob", [&](E2ePeerState* s) {
    return e2e_key_equal(&s->identity, forger.c()->identity_public.key, forger.c()->identity_public.key_len) != 0;
  }));
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.a.status_of("bob"));
  std::vector<int> told;
  {
    std::lock_guard<std::mutex> g(pair.a.listener.mu);
    for (auto& e : pair.a.listener.e2e)
      if (e.first == "bob") told.push_back(e.second);
  }
  EXPECT_EQ((std::vector<int>{E2E_STATUS_IDENTITY_CHANGED, E2E_STATUS_ACTIVE}), told);
}

TEST(TwoEngines, RefusedMessageStillTakesItsNewKeyToThePeer) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  // Alice's DH key is due, and her cipher refuses the next message.
  pair.a.with_state("bob", [](E2ePeerState* s) {
    s->dh.own_key.expiry = 1;
    s->dh.own_key.use_limit = 0;
    s->tag_length = 20;
    return 0;
  });
  EXPECT_EQ(KR_E2E_BLOCKED, pair.a.e->send_text("bob", "refused", 3));
  const uint64_t new_key = pair.a.with_state("bob", [](E2ePeerState* s) { return s->dh.own_key.key_id; });
  ASSERT_TRUE(wait_until(
      [&] { return pair.b.with_state("alice", [](E2ePeerState* s) { return s->dh.peer_key.key_id; }) == new_key; },
      10000));
  EXPECT_TRUE(pair.b.got("alice", "refused").empty());
  // Nothing of it went out in clear.
  for (const TsRecord& r : test_service_records(&pair.net.service))
    EXPECT_EQ(std::string::npos, std::string(r.msg.data.begin(), r.msg.data.end()).find("refused"));
  pair.a.with_state("bob", [](E2ePeerState* s) {
    s->tag_length = 16;
    return 0;
  });
  ASSERT_TRUE(pair.talk(4));
}

TEST(TwoEngines, KeyRequestBudgetOnAMovedClock) {
  Pair pair;  // its network runs the engine clock, which the test moves too
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.exchange());
  ASSERT_TRUE(pair.talk(2));
  e2e_pair::advance(3601);  // a new window
  pair.a.e->resend_enabled = false;
  // Every message from Alice is damaged from now on.
  auto rule = pair.relay.rule([&](uint32_t from, TsMessage* m) {
    if (from != pair.a.uid || is_control(*m) || m->data.empty()) return Relay::kPass;
    m->data[0] ^= 0x01;
    return Relay::kChange;
  });
  auto b_headers = [&] { return control_headers(&pair.net, &pair.relay, pair.b.uid); };
  const size_t first = b_headers().size();
  int requests = 0, notices = 0;
  for (uint32_t id = 10; id < 22; id++) {
    const size_t before = b_headers().size();
    ASSERT_EQ(0, pair.a.e->send_text("bob", "damaged " + std::to_string(id), id));
    ASSERT_TRUE(wait_until([&] { return b_headers().size() > before; }, 10000)) << id;
    std::vector<uint8_t> h = b_headers()[before];
    if (item_uint(h, E2E_ITEM_FLAGS) & E2E_FLAG_REQUEST) {
      requests++;
      // Alice's answer clears the request before the next failure.
      ASSERT_TRUE(wait_until(
          [&] { return pair.b.with_state("alice", [](E2ePeerState* s) { return s->request_id; }) == 0; }, 10000));
    } else {
      notices++;
      EXPECT_EQ(id, uint32_t(item_uint(h, E2E_ITEM_RESEND_ID)));  // widened with Alice's uid on receipt
      EXPECT_FALSE(has_item(h, E2E_ITEM_IDENTITY));
    }
    e2e_pair::advance(16);
  }
  EXPECT_EQ(8, requests);
  EXPECT_EQ(4, notices);
  EXPECT_GE(b_headers().size() - first, 12u);
  // An hour with nothing outstanding opens a new window.
  e2e_pair::advance(3600);
  const size_t before = b_headers().size();
  ASSERT_EQ(0, pair.a.e->send_text("bob", "after an hour", 30));
  ASSERT_TRUE(wait_until([&] { return b_headers().size() > before; }, 10000));
  EXPECT_TRUE(item_uint(b_headers()[before], E2E_ITEM_FLAGS) & E2E_FLAG_REQUEST);
  pair.relay.set(nullptr);
}

}  // namespace
