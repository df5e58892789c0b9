// The send path across threads: listeners that send from their callbacks
// (the echo, the acknowledgement, a received message) never deadlock;
// several application threads send while the worker drains the queue and
// the queue is resized, with every message delivered in each sender's order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/queue.h"
#include "engine/queue_fixture.h"
#include "runtime/ring.h"
#include "support/test_service.h"

using qf::Network;
using qf::Peer;
using qf::Seen;
using qf::wait_until;

namespace {

// Runs fn on a thread of its own; a call that does not return within ms
// is a deadlock: reported, and the program ends rather than hang.
void within(int ms, const char* what, const std::function<void()>& fn) {
  std::atomic<bool> finished{false};
  std::thread t([&] {
    fn();
    finished = true;
  });
  if (!wait_until([&] { return finished.load(); }, ms)) {
    ADD_FAILURE() << what << " did not return within " << ms << " ms";
    fprintf(stderr, "%s: deadlock\n", what);
    std::abort();
  }
  t.join();
}

struct Pair {
  Network net;
  Peer a, b;
  bool up() {
    net.config.send_delay_units = 0;
    net.config.record = 0;
    if (!net.start()) return false;
    if (!a.make(&net, 1001, "alice") || !b.make(&net, 1002, "bob")) return false;
    return a.online() && b.online();
  }
};

int send_text(CAPI* e, uint32_t id, const char* to, const std::string& text, uint16_t channel = 0) {
  MessageParams p = qf::plain_message(id);
  p.channel = channel;
  int r;
  while ((r = e->message(&p, to, text.data(), (int32_t)text.size())) == KR_NO_ROOM) {
    p = qf::plain_message(id);
    p.channel = channel;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

// The echo of a message reaches its listener while message runs; a listener
// that sends from there (a receipt, a copy to another channel) must not find
// the queue locked by its own thread.
TEST(ListenerSends, FromTheEchoOfAnOfflineEngine) {
  qf::Collector l;
  CAPI* e = qf::offline_engine(&l);
  std::atomic<int> nested{0};
  l.message_hook = [&](MessageParams* p, const char* to, const void*, int32_t) {
    if (p->channel != 0) return;
    std::string copy = "copy";
    MessageParams q = qf::plain_message((uint32_t)p->id + 1000);
    q.channel = 5;
    if (e->message(&q, to, copy.data(), (int32_t)copy.size()) == 0) nested++;
  };
  within(5000, "message from an echo", [&] {
    for (uint32_t i = 1; i <= 50; i++) EXPECT_EQ(0, send_text(e, i, "bob", "original"));
  });
  EXPECT_EQ(50, nested.load());
  EXPECT_EQ(100u, l.message_count());
  // Both the nested and the outer records are queued, nested first.
  EXPECT_GT(ringbuf_used(e->out_ring), 0u);
}

TEST(ListenerSends, FromEveryCallbackOfTwoTalkingEngines) {
  const int kCount = 300;
  Pair pair;
  ASSERT_TRUE(pair.up());
  std::atomic<int> echo_sends{0}, ack_sends{0}, reply_sends{0};
  // alice's echo: a copy on channel 5 of each original.
  pair.a.listener.message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
    if (p->channel != 0 || p->status != 0 || p->id > (uint64_t)kCount) return;
    if (send_text(pair.a.e, (uint32_t)p->id + 10000, "bob", "echo copy", 5) == 0) echo_sends++;
  };
  // alice's acknowledgement of an original (on the worker): a note on channel 6.
  pair.a.listener.status_hook = [&](MessageParams* p, const char*, int32_t) {
    if (p->status != MSG_STATUS_SENT || p->id == 0 || p->id > (uint64_t)kCount) return;
    if (send_text(pair.a.e, (uint32_t)p->id + 20000, "bob", "acked", 6) == 0) ack_sends++;
  };
  // bob's reception of an original (on his worker): a reply.
  pair.b.listener.message_hook = [&](MessageParams* p, const char* from, const void*, int32_t) {
    if (p->channel != 0) return;
    if (send_text(pair.b.e, (uint32_t)(p->id & 0xFFFFFFFF) + 30000, from, "reply", 7) == 0) reply_sends++;
  };
  within(60000, "sending with listeners that send", [&] {
    for (uint32_t i = 1; i <= (uint32_t)kCount; i++) ASSERT_EQ(0, send_text(pair.a.e, i, "bob", "original"));
    ASSERT_TRUE(wait_until(
        [&] {
          return pair.b.listener.message_count() >= (size_t)(3 * kCount) &&
                 pair.a.listener.message_count() >= (size_t)(4 * kCount);
        },
        50000))
        << pair.b.listener.message_count() << " " << pair.a.listener.message_count();
  });
  EXPECT_EQ(kCount, echo_sends.load());
  EXPECT_EQ(kCount, ack_sends.load());
  EXPECT_EQ(kCount, reply_sends.load());
}

// With end-to-end protection the echo and the status change of the peer
// come after the record was protected and queued; listeners that send from
// either callback go through the protected path themselves.
TEST(ListenerSends, FromTheEchoAndStatusOfProtectedMessages) {
  const int kCount = 60;
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_EQ(5, pair.a.e->e2e_set_level(5, 0));
  ASSERT_EQ(5, pair.b.e->e2e_set_level(5, 0));
  std::atomic<int> echo_sends{0}, status_sends{0};
  pair.a.listener.message_hook = [&](MessageParams* p, const char* to, const void*, int32_t) {
    if (p->channel != 0 || p->status != 0 || p->id > (uint64_t)kCount) return;
    MessageParams q = qf::plain_message((uint32_t)p->id + 10000, 2000000);
    q.channel = 5;
    if (pair.a.e->message(&q, to, "copy", 4) == 0) echo_sends++;
  };
  pair.a.listener.e2e_hook = [&](const char* address, int32_t) {
    MessageParams q = qf::plain_message(pair.a.e->new_message_id() & 0x7FFFFFFF, 2000000);
    q.channel = 6;
    if (address && pair.a.e->message(&q, address, "status seen", 11) == 0) status_sends++;
  };
  within(60000, "protected sending with listeners that send", [&] {
    for (uint32_t i = 1; i <= (uint32_t)kCount; i++) {
      MessageParams p = qf::plain_message(i, 2000000);
      ASSERT_EQ(0, pair.a.e->message(&p, "bob", "original", 8));
      if (i == 1) {
        // bob answers the first, so that keys are exchanged both ways before
        // the rest. Records protected while keys are still being exchanged
        // could be made with a key of bob's that later answers replaced
        // twice; a plain engine keeps no copy to send again, so they would be
        // lost (a store sends them again when asked). bob's answer may be made
        // before he has alice's keys: it then goes out plain and announcing,
        // and when it reaches alice after protection became active she asks
        // for fresh keys, and bob's reply replaces his key once more. Alice's
        // request is queued before the answer reaches her listener, so once
        // she has the answer every later record travels behind the request:
        // bob replaces his key at most once before he has them all.
        MessageParams r = qf::plain_message(5000, 2000000);
        ASSERT_EQ(0, pair.b.e->message(&r, "alice", "answer", 6));
        ASSERT_TRUE(wait_until(
            [&] {
              bool answered = false;
              for (const Seen& s : pair.a.listener.all_messages())
                answered = answered || ((s.p.id & 0xFFFFFFFF) == 5000 &&
                                        s.peer == "bob");  // ids arrive with the sender's uid above
              return answered && pair.a.e->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE &&
                     pair.b.e->e2e_get_peer_status("alice") == E2E_STATUS_ACTIVE;
            },
            30000));
      }
    }
    ASSERT_TRUE(wait_until([&] { return pair.b.listener.message_count() >= (size_t)(2 * kCount); }, 50000))
        << pair.b.listener.message_count();
  });
  EXPECT_EQ(kCount, echo_sends.load());
  EXPECT_GT(status_sends.load(), 0);
  int encrypted = 0;
  for (const Seen& s : pair.b.listener.all_messages()) encrypted += (s.p.flags & MSG_FLAG_ENCRYPTED) ? 1 : 0;
  EXPECT_GT(encrypted, 0);
}

TEST(ManySenders, OrderPerThreadWhileTheQueueIsResized) {
  const int kThreads = 4, kEach = 1500;
  Pair pair;
  ASSERT_TRUE(pair.up());
  std::atomic<bool> done{false};
  std::atomic<int> resized{0};
  std::thread resizer([&] {
    int step = 0;
    while (!done) {
      if (pair.a.e->set_queue_size(step++ & 1 ? 2000000 : 600000, 0) == 0) resized++;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        MessageParams p = qf::plain_message((uint32_t)(t * kEach + i + 1));
        if (i % 3 == 0) p.flags |= MSG_FLAG_NO_WAIT;  // may be refused as busy: sent again
        int r;
        while ((r = pair.a.e->message(&p, "bob", text.data(), (int32_t)text.size())) == KR_NO_ROOM || r == KR_BUSY) {
          p = qf::plain_message((uint32_t)(t * kEach + i + 1));
          std::this_thread::yield();
        }
        ASSERT_EQ(0, r);
      }
    });
  }
  for (std::thread& s : senders) s.join();
  bool all = wait_until([&] { return pair.b.listener.message_count() >= (size_t)(kThreads * kEach); }, 60000);
  done = true;
  resizer.join();
  ASSERT_TRUE(all) << pair.b.listener.message_count();
  EXPECT_GT(resized.load(), 0);
  std::vector<int> next(kThreads, 0);
  for (const Seen& s : pair.b.listener.all_messages()) {
    size_t colon = s.data.find(':');
    ASSERT_NE(std::string::npos, colon);
    int t = std::stoi(s.data.substr(0, colon));
    int i = std::stoi(s.data.substr(colon + 1));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(next[(size_t)t], i) << "thread " << t;
    next[(size_t)t] = i + 1;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(kEach, next[(size_t)t]);
}

}  // namespace
