// Sealing and decryption on the engine's helpers against the threads that
// send and the worker (also run under ThreadSanitizer): slots filled by one
// thread and taken by another keep their order and content; a received
// batch decrypted ahead while the worker goes through it in order; and two
// engines streaming protected messages from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_pair_fixture.h"
#include "queue_fixture.h"
#include "runtime/crew.h"
#include "sealing_fixture.h"

namespace {

using namespace seal_fixture;

// One thread commits messages 0 to 3999 while this one takes them, each call made under the queue
// lock. The lock is dropped between calls so the two sides interleave, and expect_taken(e, n)
// fails if a slot comes out of order or holds another message's bytes.
TEST(SealingConcurrency, SlotsFilledOnOneThreadAreTakenInOrderOnAnother) {
  qf::Collector listener;
  CAPI* e = qf::offline_engine(&listener);
  e->queue_lock();
  const bool crew = sealing_crew(e) != nullptr;
  e->queue_unlock();
  if (!crew) GTEST_SKIP() << "one core: messages are sealed at once";
  constexpr uint32_t kCount = 4000;
  std::atomic<uint32_t> committed{0};
  std::thread producer([&] {
    for (uint32_t n = 0; n < kCount;) {
      e->queue_lock();
      const bool queued = commit(e, n);
      e->queue_unlock();
      // The count rises only after the commit succeeded, so a refused message is retried with the
      // same n. Once message 0 is queued, committed is 1 and the taker's wait for n = 0 ends.
      if (queued) committed.store(++n);
      else std::this_thread::yield();  // all slots wait: the taker frees them
    }
  });
  for (uint32_t n = 0; n < kCount; n++) {
    while (committed.load() <= n) std::this_thread::yield();
    e->queue_lock();
    expect_taken(e, n);
    e->queue_unlock();
  }
  producer.join();
  e->queue_lock();
  // Freed only after the producer is joined, so no commit can still reach the slots.
  sealing_free(e);
  e->queue_unlock();
}

// Runs one job of the posted batch: arg is the shared table, i the job's index below table->count.
void open_ahead(void* arg, uint32_t i) { e2e_ahead_run(static_cast<E2eAheadTable*>(arg), i, 1); }

// Each round sends 40 messages from a, prepares them in one table on b's side, posts the table to
// the crew and receives at once, without waiting for the jobs. Each text must come out right
// whether or not its job was finished or its result usable.
TEST(SealingConcurrency, ABatchDecryptedAheadWhileTheWorkerGoesThroughIt) {
  e2e_pair::Pair pair(75);  // keys turn inside batches: some results are not used
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  Crew crew;
  ASSERT_EQ(0, crew_start(&crew, 2, nullptr, nullptr, nullptr));
  std::unique_ptr<E2eAheadTable> table(new E2eAheadTable());
  uint64_t id = 10;
  for (int round = 0; round < 30; round++) {
    std::vector<e2e_pair::Wire> wires;
    for (int i = 0; i < 40; i++, id++) wires.push_back(e2e_pair::send(pair.a, "m" + std::to_string(id), id));
    e2e_lock(pair.b.c());
    for (const e2e_pair::Wire& w : wires) {
      // The header and data pointers refer into wires, which stays unchanged until the round ends,
      // after crew_finish.
      Blob header{0, uint32_t(w.header.size()), const_cast<uint8_t*>(w.header.data())};
      e2e_ahead_prepare(pair.b.c(), pair.b.p(), pair.b.peer->address, w.id, &header,
                        reinterpret_cast<const uint8_t*>(w.data.data()), uint32_t(w.data.size()), table.get());
    }
    e2e_unlock(pair.b.c());
    ASSERT_EQ(0, e2e_ahead_ready(table.get()));
    // A failed post is tolerated: the messages must still be received correctly, and crew_finish
    // is then skipped.
    const bool posted = crew_post(&crew, table->count, open_ahead, table.get()) == 0;
    e2e_ahead_use(table.get());
    for (e2e_pair::Wire& w : wires) {
      E2eMessageInfo i;
      memset(&i, 0, sizeof i);
      i.address = pair.b.peer->address;
      i.message_id = w.id;
      i.data = reinterpret_cast<const uint8_t*>(w.data.data());
      i.data_len = uint32_t(w.data.size());
      i.header.data = w.header.empty() ? nullptr : w.header.data();
      i.header.len = uint32_t(w.header.size());
      i.encrypted = 1;
      e2e_lock(pair.b.c());
      const int r = e2e_recv(pair.b.c(), pair.b.p(), &i);
      // After e2e_recv, i.data holds the plaintext and i.header any reply for the sender. Both are
      // copied before b's lock is released.
      const std::string got = i.data_len ? std::string(reinterpret_cast<const char*>(i.data), i.data_len) : "";
      const std::vector<uint8_t> reply = e2e_pair::bytes_of(i.header);
      e2e_unlock(pair.b.c());
      EXPECT_EQ(0, r) << w.id;
      EXPECT_EQ("m" + std::to_string(w.id), got);
      if (!reply.empty()) e2e_pair::control(pair.a, reply);
    }
    // The jobs must have ended before the table is cleared, since they work on its entries.
    if (posted) crew_finish(&crew);
    e2e_ahead_use(nullptr);
    e2e_ahead_clear(table.get());
  }
  e2e_ahead_release(table.get());
  crew_stop(&crew);
}

TEST(SealingConcurrency, TwoEnginesStreamProtectedMessagesFromSeveralThreads) {
  qf::Network net;
  net.config.send_delay_units = 0;
  ASSERT_TRUE(net.start());
  qf::Peer a, b;
  ASSERT_TRUE(a.make(&net, 2001, "ann"));
  ASSERT_TRUE(b.make(&net, 2002, "ben"));
  for (qf::Peer* p : {&a, &b}) p->e->e2e_set_level(1, 0);
  ASSERT_TRUE(a.online());
  ASSERT_TRUE(b.online());
  auto active = [&] {
    return a.e->e2e_get_peer_status("ben") == E2E_STATUS_ACTIVE && b.e->e2e_get_peer_status("ann") == E2E_STATUS_ACTIVE;
  };
  // First contact, both ways, until both sides protect.
  for (uint32_t id = 1; id < 40 && !active(); id++) {
    MessageParams p = qf::plain_message(id, 86400);
    ASSERT_EQ(0, a.e->message(&p, "ben", "hi", 2));
    p = qf::plain_message(id, 86400);
    ASSERT_EQ(0, b.e->message(&p, "ann", "hi", 2));
    qf::wait_until(active, 2000);
  }
  ASSERT_TRUE(qf::wait_until(active, 30000));
  constexpr int kThreads = 3;
  constexpr uint32_t kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; i++) {
        // Gives each thread its own id range: 1000-1399, 1400-1799 and 1800-2199. Thread 2 with i
        // = 5 sends id 1805. First contact stays below 40, so the checks can filter it out.
        const uint32_t id = 1000 + uint32_t(t) * kEach + i;
        const std::string text = "t" + std::to_string(id);
        MessageParams p = qf::plain_message(id, 86400);
        int r;
        // A full ring waits for batches to leave.
        while ((r = a.e->message(&p, "ben", text.data(), int32_t(text.size()))) == KR_NO_ROOM) {
          std::this_thread::yield();
          p = qf::plain_message(id, 86400);
        }
        EXPECT_EQ(0, r) << id;
      }
    });
  for (auto& t : threads) t.join();
  // 1200 messages in a few dozen batches: 30 s under the sanitizers.
  auto count = [&] {
    size_t n = 0;
    for (const qf::Seen& m : b.listener.all_messages())
      if (m.peer == "ann" && uint32_t(m.p.id) >= 1000) n++;
    return n;
  };
  // The count includes duplicates, so reaching 1200 does not prove that each message arrived; the
  // tally in seen does.
  ASSERT_TRUE(qf::wait_until([&] { return count() >= kThreads * kEach; }, 30000)) << count();
  std::vector<int> seen(kThreads * kEach, 0);
  std::vector<uint32_t> last(kThreads, 0);
  for (const qf::Seen& m : b.listener.all_messages()) {
    const uint32_t id = uint32_t(m.p.id);
    if (m.peer != "ann" || id < 1000) continue;
    EXPECT_TRUE(m.p.flags & MSG_FLAG_ENCRYPTED) << id;
    EXPECT_EQ("t" + std::to_string(id), m.data);
    seen[id - 1000]++;
    // Each thread's messages in its own order.
    const uint32_t t = (id - 1000) / kEach;
    // Ids must rise strictly within a thread. For id 1805, t is 805 / 400 = 2; last starts at 0,
    // below every id checked.
    EXPECT_LT(last[t], id);
    last[t] = id;
  }
  for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(1, seen[i]) << 1000 + i;
  for (qf::Peer* p : {&a, &b}) {
    // Both engines are stopped and joined before the peers and the network go out of scope.
    p->e->stop();
    p->e->join();
  }
}

}  // namespace
