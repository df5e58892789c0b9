// The send path of a DBApp without a connection while another thread
// empties the engine's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "engine/dispatch.h"
#include "engine/frames.h"
#include "engine/queue.h"
#include "runtime/ring.h"
#include "store/send.h"
#include "support/test_service.h"
#include "support/wait.h"

using store_test::AppTest;
using store_test::RawDb;

namespace {

class SendConcurrencyTest : public AppTest {};

// The queue is emptied (new credentials) while another thread sends: a
// resend pass afterwards hands each dropped row again once and none whose
// record is still queued, so every message is queued exactly once.
TEST_F(SendConcurrencyTest, QueueEmptiedWhileSendingLeavesEachMessageQueuedOnce) {
  constexpr uint32_t kRounds = 20;
  constexpr uint32_t kPerRound = 16;
  for (uint32_t round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    const uint32_t first = 100 + round * kPerRound;
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
      for (uint32_t id = first; id < first + kPerRound; id++) {
        MessageParams p = outgoing(id);
        EXPECT_EQ(0, send(&p, "m" + std::to_string(id) + "."));
        sent++;
      }
    });
    EXPECT_TRUE(wait_for([&] { return sent.load() >= kPerRound / 2; }));
    send_queue_reset(a);
    sender.join();
    EXPECT_LE(0, in_store_call(a, [&] { return send_pending(a); }));
    std::vector<uint8_t> buf(ringbuf_used(a->out_ring));
    a->queue_lock();
    ringbuf_read(a->out_ring, buf.data(), (uint32_t)buf.size());
    a->queue_unlock();
    const std::string text(buf.begin(), buf.end());
    for (uint32_t id = first; id < first + kPerRound; id++) {
      const std::string body = "m" + std::to_string(id) + ".";
      size_t at = text.find(body);
      EXPECT_NE(std::string::npos, at) << id << " never queued";
      if (at != std::string::npos) {
        EXPECT_EQ(std::string::npos, text.find(body, at + 1)) << id << " queued twice";
      }
    }
    // The next round starts with nothing waiting and an empty queue.
    RawDb(db_path).exec("update messages set status=1");
    send_queue_reset(a);
  }
}

// The worker takes batches from the peer apart: a status the service forces
// on the peer, then a message of the peer, which lifts it. Meanwhile the
// application sends to the peer: a send that the forced status holds back
// reports that status to the application, never a status of 0 read after the
// worker lifted it (ThreadSanitizer watches the two fields).
TEST_F(SendConcurrencyTest, ForcedStatusSetAndLiftedWhileSending) {
  constexpr uint32_t kSends = 400;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (uint64_t id = 1; !done; id += 2) {
      TsMessage forced;
      forced.uid = store_test::kPeerUid;
      forced.address = store_test::kPeer;
      forced.id = id;
      forced.status = MSG_STATUS_FORCED_B;
      TsMessage hello = forced;
      hello.id = id + 1;
      hello.status = -1;
      hello.data = {'h', 'i'};
      std::vector<uint8_t> batch;
      ts_message_encode(&forced, 1, &batch);
      ts_message_encode(&hello, 1, &batch);
      message_decode(a, FRAME_TYPE_PUSH, batch.data(), (uint32_t)batch.size(), 0);
    }
  });
  for (uint32_t i = 0; i < kSends; i++) {
    MessageParams p = outgoing(5000 + i);
    send(&p, "m");
  }
  done = true;
  worker.join();
  for (const qf::Seen& seen : rec.all_statuses()) {
    if (seen.p.id < 5000 || seen.p.id >= 5000 + kSends) continue;
    EXPECT_NE(0, seen.p.status) << "send " << seen.p.id << " held back with no status";
  }
}

}  // namespace
