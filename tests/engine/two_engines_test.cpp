// Two engines talk through the loopback service over TLS: thousands of
// messages each way with every record accounted for, the same while the
// service drops connections at random points, batches lost before the
// service took them (resent) or taken but not acknowledged (turned into
// echoes by the next login), and pushes in every sender form.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/queue.h"
#include "engine/queue_fixture.h"
#include "runtime/ring.h"
#include "support/frame_hook.h"
#include "support/log_capture.h"
#include "support/test_service.h"

using qf::Network;
using qf::Peer;
using qf::Seen;
using qf::wait_until;

namespace {

struct Pair {
  Network net;
  Peer a, b;
  // Logs both in; change adjusts the service's configuration first.
  bool up(const std::function<void(TestServiceConfig*)>& change = nullptr) {
    net.config.send_delay_units = 0;  // no pause between batches
    net.config.record = 0;
    if (change) change(&net.config);
    if (!net.start()) return false;
    if (!a.make(&net, 1001, "alice") || !b.make(&net, 1002, "bob")) return false;
    return a.online() && b.online();
  }
};

// Sends count numbered texts "<tag>:<n>" with ids 1..count; a full queue is
// waited out, as the store would.
void send_numbered(Peer* from, const std::string& to, const std::string& tag, int count) {
  for (int i = 0; i < count; i++) {
    MessageParams p = qf::plain_message((uint32_t)i + 1);
    std::string text = tag + ":" + std::to_string(i);
    int r;
    while ((r = from->e->message(&p, to.c_str(), text.data(), (int32_t)text.size())) == KR_NO_ROOM) {
      p = qf::plain_message((uint32_t)i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(0, r) << i;
  }
}

// What one receiver got from one sender: every number must be there, first
// arrivals in order. A number may arrive again only on a later connection
// (a push that was unacknowledged when the connection dropped is delivered
// again); a repeat within one connection is a fault.
struct Delivery {
  int distinct = 0;
  int repeats = 0;
  int repeats_same_connection = 0;
  bool in_order = true;
};

Delivery delivery(const std::vector<Seen>& got, const std::string& sender, const std::string& tag) {
  Delivery d;
  std::vector<int> first_epoch;  // -1: not seen
  for (const Seen& s : got) {
    if (s.peer != sender || s.data.compare(0, tag.size() + 1, tag + ":") != 0) continue;
    int n = std::stoi(s.data.substr(tag.size() + 1));
    if (n < 0) continue;
    if ((size_t)n >= first_epoch.size()) first_epoch.resize((size_t)n + 1, -1);
    if (first_epoch[(size_t)n] >= 0) {
      d.repeats++;
      if (s.value <= first_epoch[(size_t)n]) d.repeats_same_connection++;
      continue;
    }
    if (n != d.distinct) d.in_order = false;
    first_epoch[(size_t)n] = s.value;
    d.distinct++;
  }
  return d;
}

// Where the send path of an engine stands (for a failure message).
std::string send_state(Peer* p) {
  CAPI* e = p->e;
  char buf[256];
  snprintf(buf, sizeof buf, "%s: pending %u batch %u ring %u echoes %u logged in %u status %u fd %d",
           p->address.c_str(), (unsigned)e->worker.pending.load(), (unsigned)e->queue.batch_pending,
           (unsigned)ringbuf_used(e->out_ring), (unsigned)e->queue.echoes_out.load(), (unsigned)e->logged_in,
           (unsigned)e->conn_status.load(), e->server_fd);
  return buf;
}

std::string service_state(Network* net) {
  TsStats st = test_service_stats(&net->service);
  char buf[256];
  snprintf(buf, sizeof buf, "service: batches %lu dup %lu records %lu routed %lu pushed %lu/%lu frames, acks %lu",
           (unsigned long)st.batches, (unsigned long)st.duplicate_batches, (unsigned long)st.records,
           (unsigned long)st.routed, (unsigned long)st.push_records, (unsigned long)st.push_frames,
           (unsigned long)st.client_acks);
  return buf;
}

// The numbers that never arrived, as ranges.
std::string missing(const std::vector<Seen>& got, const std::string& sender, const std::string& tag, int count) {
  std::vector<char> seen((size_t)count, 0);
  for (const Seen& s : got) {
    if (s.peer != sender || s.data.compare(0, tag.size() + 1, tag + ":") != 0) continue;
    int n = std::stoi(s.data.substr(tag.size() + 1));
    if (n >= 0 && n < count) seen[(size_t)n] = 1;
  }
  std::string out;
  for (int i = 0; i < count; i++) {
    if (seen[(size_t)i]) continue;
    int j = i;
    while (j + 1 < count && !seen[(size_t)j + 1]) j++;
    out += std::to_string(i) + "-" + std::to_string(j) + " ";
    i = j;
  }
  return out;
}

// Ids the sender saw reported sent (status 1), each counted once.
int acknowledged(Peer* p, int count) {
  std::vector<char> ok((size_t)count + 1, 0);
  int n = 0;
  for (const Seen& s : p->listener.all_statuses()) {
    uint64_t id = s.p.id;
    if (s.p.status == MSG_STATUS_SENT && id >= 1 && id <= (uint64_t)count && !ok[id]) {
      ok[id] = 1;
      n++;
    }
  }
  return n;
}

TEST(TwoEngines, ExchangeTenThousandMessages) {
  const int kEach = 5000;
  Pair pair;
  ASSERT_TRUE(pair.up());
  std::thread ta([&] { send_numbered(&pair.a, "bob", "A", kEach); });
  std::thread tb([&] { send_numbered(&pair.b, "alice", "B", kEach); });
  ta.join();
  tb.join();
  ASSERT_TRUE(wait_until(
      [&] {
        return delivery(pair.b.listener.all_messages(), "alice", "A").distinct == kEach &&
               delivery(pair.a.listener.all_messages(), "bob", "B").distinct == kEach &&
               acknowledged(&pair.a, kEach) == kEach && acknowledged(&pair.b, kEach) == kEach;
      },
      120000));
  Delivery ab = delivery(pair.b.listener.all_messages(), "alice", "A");
  Delivery ba = delivery(pair.a.listener.all_messages(), "bob", "B");
  EXPECT_TRUE(ab.in_order);
  EXPECT_TRUE(ba.in_order);
  EXPECT_EQ(0, ab.repeats);  // no connection dropped: no duplicate
  EXPECT_EQ(0, ba.repeats);
  // Each record was acknowledged exactly once.
  EXPECT_EQ((size_t)kEach, pair.a.listener.status_count());
  EXPECT_EQ((size_t)kEach, pair.b.listener.status_count());
  TsStats st = test_service_stats(&pair.net.service);
  EXPECT_EQ(0u, st.duplicate_batches);
  EXPECT_EQ((uint64_t)2 * kEach, st.routed);
  // Batches of at most 32 records.
  EXPECT_GE(st.batches, (uint64_t)(2 * kEach / 32));
}

TEST(TwoEngines, ExchangeWhileTheServiceDropsConnections) {
  const int kEach = 5000;
  Pair pair;
  std::atomic<int> lost_batches{0};
  ASSERT_TRUE(pair.up([](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; }));
  std::mt19937 rng(20240611);
  std::mutex rng_mu;
  // Some batches are lost on the way in: the connection closes before the
  // service takes them.
  ScopedFrameHook hook(&pair.net.service, [&](TsConn* conn, const TsFrame& f) {
    if (f.kind != TS_KIND_BATCH) return 0;
    std::lock_guard<std::mutex> g(rng_mu);
    if (rng() % 25 != 0) return 0;
    lost_batches++;
    ts_conn_close(conn);
    return 1;
  });
  std::atomic<bool> done{false};
  std::atomic<int> drops{0};
  // Acknowledgements come a little later, so drops also catch batches the
  // service took but did not acknowledge.
  std::thread releaser([&] {
    while (!done) {
      test_service_release_acks(&pair.net.service);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread dropper([&] {
    std::mt19937 r(77);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + r() % 40));
      if (done) break;
      if (test_service_close(&pair.net.service, r() & 1 ? 1001 : 1002) == 0) drops++;
    }
  });

  std::thread ta([&] { send_numbered(&pair.a, "bob", "A", kEach); });
  std::thread tb([&] { send_numbered(&pair.b, "alice", "B", kEach); });
  ta.join();
  tb.join();
  bool all = wait_until(
      [&] {
        return delivery(pair.b.listener.all_messages(), "alice", "A").distinct == kEach &&
               delivery(pair.a.listener.all_messages(), "bob", "B").distinct == kEach &&
               acknowledged(&pair.a, kEach) == kEach && acknowledged(&pair.b, kEach) == kEach;
      },
      120000);  // as long as the exchange without drops is given: every drop adds a login
  done = true;
  releaser.join();
  dropper.join();
  ASSERT_TRUE(all) << "A->B " << delivery(pair.b.listener.all_messages(), "alice", "A").distinct << ", B->A "
                   << delivery(pair.a.listener.all_messages(), "bob", "B").distinct << ", acknowledged "
                   << acknowledged(&pair.a, kEach) << "/" << acknowledged(&pair.b, kEach) << "; " << send_state(&pair.a)
                   << "; " << send_state(&pair.b) << "; " << service_state(&pair.net) << "; missing A->B "
                   << missing(pair.b.listener.all_messages(), "alice", "A", kEach) << " B->A "
                   << missing(pair.a.listener.all_messages(), "bob", "B", kEach) << "; drops " << drops.load()
                   << " lost " << lost_batches.load() << " online A " << pair.a.listener.connection_count(CONN_ONLINE)
                   << " B " << pair.b.listener.connection_count(CONN_ONLINE);
  Delivery ab = delivery(pair.b.listener.all_messages(), "alice", "A");
  Delivery ba = delivery(pair.a.listener.all_messages(), "bob", "B");
  EXPECT_TRUE(ab.in_order);
  EXPECT_TRUE(ba.in_order);
  EXPECT_GT(drops.load() + lost_batches.load(), 5);
  TsStats st = test_service_stats(&pair.net.service);
  EXPECT_GT(st.logins_ok, 4u);
  EXPECT_EQ(0, ab.repeats_same_connection);
  EXPECT_EQ(0, ba.repeats_same_connection);
  printf("drops %d, lost batches %d, logins %lu, resent batches the service already had %lu, repeats %d\n",
         drops.load(), lost_batches.load(), (unsigned long)st.logins_ok, (unsigned long)st.duplicate_batches,
         ab.repeats + ba.repeats);
}

TEST(TwoEngines, LostBatchIsSentAgainWithItsSequence) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  std::atomic<int> batches{0};
  std::vector<std::vector<uint8_t>> bodies;
  std::mutex mu;
  ScopedFrameHook hook(&pair.net.service, [&](TsConn* conn, const TsFrame& f) {
    if (f.kind != TS_KIND_BATCH || f.uid != 1001) return 0;
    std::lock_guard<std::mutex> g(mu);
    bodies.push_back(f.body);
    if (batches++ == 0) {
      ts_conn_close(conn);  // the first batch never reaches the service
      return 1;
    }
    return 0;
  });
  send_numbered(&pair.a, "bob", "L", 3);
  ASSERT_TRUE(wait_until([&] { return delivery(pair.b.listener.all_messages(), "alice", "L").distinct == 3; }, 20000));
  ASSERT_TRUE(wait_until([&] { return acknowledged(&pair.a, 3) == 3; }, 20000));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);  // unchanged, same sequence
  EXPECT_EQ(0, delivery(pair.b.listener.all_messages(), "alice", "L").repeats);
  EXPECT_EQ(3u, pair.a.listener.status_count());
}

// The service takes every batch but never acknowledges it: the worker's
// response time-out, or a dropped connection, brings a new login, which
// names the last batch the service took, and that batch's records become
// echoes there. How the three records split into batches depends on timing
// (a batch leaves as soon as the worker sees records, the rest wait behind
// its acknowledgement), so the rule is checked per batch: each is echoed
// once, at a later login, and none is sent again.
TEST(TwoEngines, UnacknowledgedBatchBecomesEchoesAtLogin) {
  const int kCount = 3;
  // Declared before the pair, so that they outlive its worker and service.
  std::atomic<int> batches{0};
  std::mutex mu;
  std::vector<int> logins_at_echo;  // alice's logins so far at each echo
  Pair pair;
  pair.a.listener.status_hook = [&](MessageParams*, const char*, int32_t) {
    int online = pair.a.listener.connection_count(CONN_ONLINE);
    std::lock_guard<std::mutex> g(mu);
    logins_at_echo.push_back(online);
  };
  ASSERT_TRUE(pair.up([](TestServiceConfig* c) { c->ack_mode = TS_ACK_DROP; }));
  ScopedFrameHook hook(&pair.net.service, [&](TsConn*, const TsFrame& f) {
    if (f.kind == TS_KIND_BATCH && f.uid == 1001) batches++;
    return 0;
  });
  send_numbered(&pair.a, "bob", "U", kCount);
  ASSERT_TRUE(
      wait_until([&] { return delivery(pair.b.listener.all_messages(), "alice", "U").distinct == kCount; }, 30000))
      << send_state(&pair.a) << "; " << service_state(&pair.net);
  int batches_sent = batches.load();
  ASSERT_GE(batches_sent, 1);
  // The last batch is still unacknowledged; the next login names it.
  test_service_configure(&pair.net.service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
  test_service_close(&pair.net.service, 1001);  // or the response time-out ends the connection
  ASSERT_TRUE(wait_until([&] { return acknowledged(&pair.a, kCount) == kCount; }, 20000))
      << send_state(&pair.a) << "; " << service_state(&pair.net);
  ASSERT_TRUE(wait_until([&] { return pair.a.listener.connection_count(CONN_BATCH_ACKED) >= batches_sent; }, 20000));
  // Every batch was echoed once, at a login after the one it was sent on,
  // and none went again.
  EXPECT_EQ(batches_sent, batches.load());
  EXPECT_EQ(batches_sent, pair.a.listener.connection_count(CONN_BATCH_ACKED));
  EXPECT_EQ(0u, test_service_stats(&pair.net.service).duplicate_batches);
  EXPECT_EQ((size_t)kCount, pair.a.listener.status_count());
  {
    std::lock_guard<std::mutex> g(mu);
    for (int online : logins_at_echo) EXPECT_GE(online, 2);
  }
  Delivery d = delivery(pair.b.listener.all_messages(), "alice", "U");
  EXPECT_EQ(0, d.repeats);
  EXPECT_TRUE(d.in_order);
}

struct FormCase {
  const char* name;
  TsSenderForm form;
};

TEST(TwoEngines, PushesInEverySenderForm) {
  const FormCase forms[] = {
      {"uid and address", TS_SENDER_UID_ADDRESS},
      {"uid", TS_SENDER_UID},
      {"address", TS_SENDER_ADDRESS},
      {"first full", TS_SENDER_FIRST_FULL},
  };
  Pair pair;
  ASSERT_TRUE(pair.up());
  // bob learns alice's uid from one ordinary message first, so that records
  // naming her by uid alone can be attributed.
  send_numbered(&pair.a, "bob", "hello", 1);
  ASSERT_TRUE(wait_until([&] { return pair.b.listener.message_count() == 1; }, 10000));
  uint32_t next_id = 100;
  for (const FormCase& c : forms) {
    SCOPED_TRACE(c.name);
    pair.b.listener.clear();
    std::vector<TsMessage> records;
    for (int i = 0; i < 3; i++) {
      TsMessage m;
      m.uid = 1001;
      m.address = "alice";
      m.id = next_id++;
      std::string t = std::string(c.name) + " " + std::to_string(i);
      m.data.assign(t.begin(), t.end());
      records.push_back(m);
    }
    TsMessage status;
    status.uid = 1001;
    status.address = "alice";
    status.id = 5;
    status.status = MSG_STATUS_READ;
    records.push_back(status);
    TsMessage call = records[0];
    call.id = next_id++;
    call.channel = 128;
    records.push_back(call);
    TsMessage last = records[0];  // taken after the call record: the push's end
    last.id = next_id++;
    last.data = {'e', 'n', 'd'};
    records.push_back(last);
    ASSERT_EQ(0, test_service_push(&pair.net.service, 1002, records, c.form));
    ASSERT_TRUE(
        wait_until([&] { return pair.b.listener.message_count() == 4 && pair.b.listener.status_count() == 1; }, 10000));
    std::vector<Seen> got = pair.b.listener.all_messages();
    ASSERT_EQ(4u, got.size());  // the call-signalling record went to the call service
    EXPECT_EQ("end", got[3].data);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ("alice", got[(size_t)i].peer);
      EXPECT_EQ(std::string(c.name) + " " + std::to_string(i), got[(size_t)i].data);
      EXPECT_EQ((1001ull << 32) | records[(size_t)i].id, got[(size_t)i].p.id);
    }
    EXPECT_EQ(MSG_STATUS_READ, pair.b.listener.all_statuses()[0].p.status);
  }
}

TEST(TwoEngines, CutRecordAtTheEndOfAPush) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  std::vector<uint8_t> payload;
  TsMessage m;
  m.uid = 1001;
  m.address = "alice";
  m.id = 1;
  m.data = {'o', 'k'};
  ts_message_encode(&m, 1, &payload);
  m.id = 2;
  m.data.assign(50, 'x');
  ts_message_encode(&m, 1, &payload);
  payload.resize(payload.size() - 10);
  ASSERT_EQ(0, test_service_push_raw(&pair.net.service, 1002, payload, 0));
  ASSERT_TRUE(wait_until([&] { return pair.b.listener.message_count() == 1; }, 10000));
  // The engine is still online and takes the next push.
  std::vector<TsMessage> next(1, m);
  next[0].id = 3;
  ASSERT_EQ(0, test_service_push(&pair.net.service, 1002, next, TS_SENDER_UID_ADDRESS));
  ASSERT_TRUE(wait_until([&] { return pair.b.listener.message_count() == 2; }, 10000));
  EXPECT_EQ("ok", pair.b.listener.all_messages()[0].data);
  EXPECT_EQ(1, pair.b.listener.connection_count(CONN_ONLINE));
}

}  // namespace

namespace {

// With end-to-end protection on both sides the first messages go out in the
// clear with an announcement, keys are exchanged through control messages,
// and later messages travel encrypted; every text arrives readable, in order.
TEST(TwoEngines, ProtectedExchange) {
  const int kCount = 40;
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_EQ(5, pair.a.e->e2e_set_level(5, 0));
  ASSERT_EQ(5, pair.b.e->e2e_set_level(5, 0));
  auto send_long_lived = [](Peer* from, const char* to, const std::string& tag, int first, int count) {
    for (int i = first; i < first + count; i++) {
      MessageParams p = qf::plain_message((uint32_t)i + 1, 2000000);
      std::string text = tag + ":" + std::to_string(i);
      ASSERT_EQ(0, from->e->message(&p, to, text.data(), (int32_t)text.size())) << i;
    }
  };
  send_long_lived(&pair.a, "bob", "P", 0, kCount / 2);
  ASSERT_TRUE(
      wait_until([&] { return delivery(pair.b.listener.all_messages(), "alice", "P").distinct == kCount / 2; }, 20000));
  send_long_lived(&pair.b, "alice", "R", 0, 1);
  ASSERT_TRUE(wait_until([&] { return delivery(pair.a.listener.all_messages(), "bob", "R").distinct == 1; }, 20000));
  // Keys travel as control messages meanwhile; later messages are encrypted.
  ASSERT_TRUE(wait_until(
      [&] {
        return pair.a.e->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE &&
               pair.b.e->e2e_get_peer_status("alice") == E2E_STATUS_ACTIVE;
      },
      20000));
  send_long_lived(&pair.a, "bob", "P", kCount / 2, kCount / 2);
  ASSERT_TRUE(
      wait_until([&] { return delivery(pair.b.listener.all_messages(), "alice", "P").distinct == kCount; }, 20000));
  Delivery d = delivery(pair.b.listener.all_messages(), "alice", "P");
  EXPECT_TRUE(d.in_order);
  EXPECT_EQ(0, d.repeats);
  int encrypted = 0;
  for (const Seen& s : pair.b.listener.all_messages())
    if (s.peer == "alice" && (s.p.flags & MSG_FLAG_ENCRYPTED)) encrypted++;
  EXPECT_GT(encrypted, 0);
  EXPECT_EQ(1, pair.a.e->e2e_get_peer_status("bob"));
  EXPECT_EQ(1, pair.b.e->e2e_get_peer_status("alice"));
  // Every echo and acknowledgement still came back to the sender.
  EXPECT_TRUE(wait_until([&] { return acknowledged(&pair.a, kCount) == kCount; }, 10000));
}

}  // namespace
