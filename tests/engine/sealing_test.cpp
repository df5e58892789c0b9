// The slots of protected records waiting for their sealing: taken in the
// order they were filled whoever sealed them, none handed out when all wait
// or the message is long, wiped when the queue is reset, and a sealing that
// fails gives nothing to send and leaves no plaintext behind.
#include "engine/sealing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "queue_fixture.h"
#include "sealing_fixture.h"

namespace {

using namespace seal_fixture;

struct Engine {
  qf::Collector listener;
  CAPI* e = qf::offline_engine(&listener);
  Engine() { e->queue_lock(); }
  ~Engine() {
    e->queue_unlock();
    sealing_free(e);
  }
  bool has_crew() { return sealing_crew(e) != nullptr; }
};

TEST(Sealing, RecordsTakeTheirSealedBytesInOrder) {
  Engine g;
  if (!g.has_crew()) GTEST_SKIP() << "one core: messages are sealed at once";
  uint32_t next = 0, taken = 0;
  // Rounds of different depths: a slot taken right after it was filled is
  // likely sealed by the taker, one taken later by a helper.
  for (uint32_t depth : {1u, 5u, 300u, 2u, 64u}) {
    for (uint32_t i = 0; i < depth; i++) ASSERT_TRUE(commit(g.e, next++));
    for (; taken < next; taken++) expect_taken(g.e, taken);
  }
}

TEST(Sealing, NoSlotWhenAllWaitOrTheMessageIsLong) {
  Engine g;
  if (!g.has_crew()) GTEST_SKIP() << "one core: messages are sealed at once";
  EXPECT_EQ(nullptr, sealing_slot(g.e, SEAL_DATA_MAX + 17 + 16));
  EXPECT_NE(nullptr, sealing_slot(g.e, SEAL_DATA_MAX + 16));
  for (uint32_t n = 0; n < SEAL_SLOTS; n++) ASSERT_TRUE(commit(g.e, n)) << n;
  EXPECT_FALSE(commit(g.e, SEAL_SLOTS));  // the caller seals this one itself
  expect_taken(g.e, 0);
  ASSERT_TRUE(commit(g.e, SEAL_SLOTS));
  for (uint32_t n = 1; n <= SEAL_SLOTS; n++) expect_taken(g.e, n);
}

TEST(Sealing, AResetWipesWhatWaitsAndTheQueueGoesOn) {
  Engine g;
  if (!g.has_crew()) GTEST_SKIP() << "one core: messages are sealed at once";
  for (uint32_t n = 0; n < 40; n++) ASSERT_TRUE(commit(g.e, n));
  sealing_reset(g.e);
  SealQueue* q = g.e->queue.sealing;
  EXPECT_EQ(q->head, q->tail);
  for (const SealSlot& s : q->slots) {
    EXPECT_EQ(SEAL_FREE, s.state.load());
    for (uint8_t b : s.job.input) ASSERT_EQ(0, b);
    // A slot holds the sealed bytes (no secret) or zeros, never the text.
    if (s.buffer) {
      ASSERT_NE(0, memcmp(s.buffer, "message ", 8));
    }
  }
  // The records after the reset pair with their own slots.
  for (uint32_t n = 100; n < 110; n++) ASSERT_TRUE(commit(g.e, n));
  for (uint32_t n = 100; n < 110; n++) expect_taken(g.e, n);
}

TEST(Sealing, AFailedSealingGivesNothingAndLeavesNoPlaintext) {
  Engine g;
  if (!g.has_crew()) GTEST_SKIP() << "one core: messages are sealed at once";
  const std::string text = "must never leave in clear";
  E2eCryptJob* j = sealing_slot(g.e, uint32_t(text.size()) + 16);
  ASSERT_NE(nullptr, j);
  fill_job(j, 0);
  j->input_len = 1;  // no key can be made from it
  sealing_commit(g.e, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
  SealSlot* s = &g.e->queue.sealing->slots[g.e->queue.sealing->head % SEAL_SLOTS];
  uint32_t len = 7;
  EXPECT_EQ(nullptr, sealing_take(g.e, &len));
  EXPECT_EQ(0u, len);
  for (uint32_t b = 0; b < s->capacity; b++) ASSERT_EQ(0, s->buffer[b]);
  sealing_release(g.e);
  ASSERT_TRUE(commit(g.e, 5));
  expect_taken(g.e, 5);
}

}  // namespace
