/*
 * Checks a byte ring buffer first by fixed scenarios with small sizes, then by random operations
 * compared with a std::deque. The ring either owns its storage, with a spare half behind it that
 * takes wrapped bytes when they are made contiguous, or works on the caller's storage, where
 * wrapped bytes cannot be linearized. Data goes in and out by copying calls or in place: ask for a
 * span, touch the bytes, then commit or consume. The tests look directly at positions and fill
 * level, because refused calls must leave these as they were.
 */
#include "runtime/ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Values wrap at 256. Tests give different start values to different blocks, so a byte from the
// wrong block or offset shows up in a comparison.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// The stored bytes in order, read through the spans without consuming.
Bytes contents(RingBuffer* r) {
  // The span runs from the read position to the end of the bytes or of the storage; what is left
  // over, total - span, lies at the start of data. With size 16, read position 6 and 12 stored
  // bytes, that is 10 bytes and then 2.
  uint32_t span, total;
  uint8_t* p = ringbuf_read_span(r, &span, &total);
  Bytes out(p, p + span);
  out.insert(out.end(), r->data, r->data + (total - span));
  return out;
}

// Positions stay strictly below the size, so one that reaches the end must become 0. Equal
// positions mean either empty or full, which only used can tell apart. The function returns void
// because the ASSERT macros need it.
void check_invariants(const RingBuffer* r) {
  ASSERT_LE(r->used, r->size);
  // A ring without storage has no valid position, and the modulo below would divide by zero.
  if (r->size) {
    ASSERT_LT(r->read_pos, r->size);
    ASSERT_LT(r->write_pos, r->size);
    ASSERT_EQ((r->read_pos + r->used) % r->size, r->write_pos);
  }
}

// Destroys the ring also when an ASSERT leaves the test early.
struct RingDeleter {
  void operator()(RingBuffer* r) const { ringbuf_destroy(r); }
};
using RingPtr = std::unique_ptr<RingBuffer, RingDeleter>;

TEST(Ring, FillEmptyAndRefuse) {
  RingPtr r(ringbuf_create(nullptr, 16));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owned, 1u);
  Bytes ten = seq(10, 1), sixteen = seq(16, 50);
  ASSERT_EQ(ringbuf_write(r.get(), ten.data(), 10), 0);
  ringbuf_consume(r.get(), 10);
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_EQ(r->write_pos, 0u) << "an emptied ring returns to offset 0";
  // Being back at offset 0, the ring takes all 16 bytes in one run. The further byte is then
  // refused as a whole and the stored bytes stay as they were.
  ASSERT_EQ(ringbuf_write(r.get(), sixteen.data(), 16), 0);
  EXPECT_EQ(ringbuf_free_space(r.get()), 0u);
  EXPECT_EQ(ringbuf_used(r.get()), 16u);
  uint8_t one = 9;
  EXPECT_EQ(ringbuf_write(r.get(), &one, 1), -1);
  EXPECT_EQ(contents(r.get()), sixteen);
}

TEST(Ring, WrapAndLinearize) {
  RingPtr r(ringbuf_create(nullptr, 16));
  Bytes a = seq(10, 0), b = seq(8, 100);
  // After 10 bytes in and 6 out, the read position is 6 and the write position 10. The next 8
  // bytes fill offsets 10 to 15 and then 0 and 1, so 12 are stored, of which 16 - 6 = 10 are
  // contiguous.
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 10), 0);
  ringbuf_consume(r.get(), 6);
  ASSERT_EQ(ringbuf_write(r.get(), b.data(), 8), 0);  // wraps
  uint32_t span, total;
  ringbuf_read_span(r.get(), &span, &total);
  EXPECT_EQ(span, 10u);
  EXPECT_EQ(total, 12u);
  Bytes want = {6, 7, 8, 9, 100, 101, 102, 103, 104, 105, 106, 107};
  EXPECT_EQ(contents(r.get()), want);

  ASSERT_EQ(ringbuf_linearize(r.get()), 0);
  uint8_t* p = ringbuf_read_span(r.get(), &span, &total);
  EXPECT_EQ(span, 12u);
  // Compared with data as it is after the call, so the check holds whichever half of the storage
  // the bytes ended up in.
  EXPECT_EQ(p, r->data);
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_EQ(r->write_pos, 12u);
  EXPECT_EQ(Bytes(p, p + 12), want);
}

TEST(Ring, ReadUpToTheEndWrapsToZero) {
  RingPtr r(ringbuf_create(nullptr, 16));
  Bytes a = seq(16, 0);
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 12), 0);
  ringbuf_consume(r.get(), 4);
  // The write position was 12, and 12 + 4 = 16 is the size, so it must come back as 0 and not as
  // 16.
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 4), 0);  // write_pos 0
  Bytes out(12);
  // 12 - 4 + 4 = 12 bytes are stored from offset 4 on, so this read ends at 16, wraps to 0 and
  // leaves the ring empty.
  ASSERT_EQ(ringbuf_read(r.get(), out.data(), 12), 0);  // exactly to the end
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_EQ(ringbuf_read(r.get(), out.data(), 5), -1) << "only 4 stored";
}

TEST(Ring, CommitBeyondFreeChangesNothing) {
  RingPtr r(ringbuf_create(nullptr, 16));
  // Committing without writing is enough here, since a commit only moves the write position and
  // the fill level. It leaves 6 bytes free, so 7 is the smallest commit that must fail.
  ASSERT_EQ(ringbuf_commit(r.get(), 10), 0);
  RingBuffer before = *r;
  EXPECT_EQ(ringbuf_commit(r.get(), 7), -1);
  EXPECT_EQ(0, memcmp(&before, r.get(), sizeof before));
}

// A full ring linearized keeps its write position inside the storage, so
// the write span is right again as soon as something is consumed.
TEST(Ring, FullRingLinearizeKeepsWritePositionInRange) {
  RingPtr r(ringbuf_create(nullptr, 8));
  Bytes a = seq(8, 0);
  // 5 in and 3 out leave 2 bytes at offset 3; 6 more fill the ring, with both positions at (5 + 6)
  // % 8 = 3. Linearized, the 8 bytes start at 0 and the write position would be 8, which has to be
  // stored as 0. After 3 bytes are consumed, offsets 0 to 2 are the free span.
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 5), 0);
  ringbuf_consume(r.get(), 3);
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 6), 0);  // full and wrapped
  ASSERT_EQ(ringbuf_linearize(r.get()), 0);
  check_invariants(r.get());
  EXPECT_EQ(r->write_pos, 0u);
  ringbuf_consume(r.get(), 3);
  uint32_t span, free_total;
  uint8_t* w = ringbuf_write_span(r.get(), &span, &free_total);
  EXPECT_EQ(free_total, 3u);
  EXPECT_EQ(span, 3u);
  EXPECT_EQ(w, r->data);
}

TEST(Ring, CallerStorage) {
  uint8_t storage[16];
  RingPtr r(ringbuf_create(storage, sizeof storage));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owned, 0u);
  EXPECT_EQ(r->spare, nullptr);
  EXPECT_EQ(ringbuf_attach(r.get(), nullptr, 32), -1) << "cannot allocate for a ring it does not own";
  EXPECT_EQ(r->data, storage);

  // Contiguous bytes are moved down in place.
  Bytes a = seq(10, 0), b = seq(8, 50);
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 10), 0);
  ringbuf_consume(r.get(), 6);
  ASSERT_EQ(ringbuf_linearize(r.get()), 0);
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_EQ(Bytes(storage, storage + 4), (Bytes{6, 7, 8, 9}));

  // Wrapped bytes have no spare half to go to: refused, nothing changes
  // (never a copy through the missing spare pointer).
  ringbuf_consume(r.get(), 2);
  // Two bytes are left at offset 2. Writing 8 moves the write position to 12; writing 6 more fills
  // 12 to 15 and then 0 and 1, so the ring is full and wrapped.
  ASSERT_EQ(ringbuf_write(r.get(), b.data(), 8), 0);
  ASSERT_EQ(ringbuf_write(r.get(), a.data(), 6), 0);  // wraps
  Bytes want = contents(r.get());
  RingBuffer before = *r;
  EXPECT_EQ(ringbuf_linearize(r.get()), -1);
  EXPECT_EQ(0, memcmp(&before, r.get(), sizeof before));
  EXPECT_EQ(contents(r.get()), want);
}

TEST(Ring, AttachReplacesStorage) {
  RingPtr r(ringbuf_create(nullptr, 16));
  uint8_t x[4] = {1, 2, 3, 4};
  ASSERT_EQ(ringbuf_write(r.get(), x, 4), 0);
  ASSERT_EQ(ringbuf_attach(r.get(), nullptr, 64), 0);
  EXPECT_EQ(r->size, 64u);
  EXPECT_EQ(r->used, 0u) << "stored bytes are dropped";
  EXPECT_EQ(r->owned, 1u);
  // An owned ring keeps both halves in one block of twice the size, the spare one directly behind
  // data.
  EXPECT_EQ(r->spare, r->data + 64);
  // Bytes are stored again so that the empty ring after the next attach shows they were dropped
  // there too.
  ASSERT_EQ(ringbuf_write(r.get(), x, 4), 0);
  uint8_t storage[8];
  ASSERT_EQ(ringbuf_attach(r.get(), storage, sizeof storage), 0);
  EXPECT_EQ(r->owned, 0u);
  EXPECT_EQ(r->data, storage);
  EXPECT_EQ(r->spare, nullptr);
  EXPECT_EQ(r->used, 0u);
  EXPECT_EQ(ringbuf_create(nullptr, 0), nullptr);
}

TEST(Ring, ResetAndClear) {
  RingPtr r(ringbuf_create(nullptr, 8));
  uint8_t x[5] = {};
  // Five bytes in and two out make used, read_pos and write_pos all non-zero (3, 2 and 5), so the
  // reset has to clear each of them.
  ringbuf_write(r.get(), x, 5);
  ringbuf_consume(r.get(), 2);
  ringbuf_reset(r.get());
  EXPECT_EQ(r->used + r->read_pos + r->write_pos, 0u);
  ringbuf_write(r.get(), x, 3);
  ringbuf_clear(r.get());
  EXPECT_EQ(r->used + r->read_pos + r->write_pos, 0u);
}

// Random operations against a deque model, on owned rings and on rings over
// caller storage, including spans written and consumed in place, wrap-around
// and linearization.
class RingModel : public testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(RingModel, MatchesADeque) {
  const uint32_t size = std::get<0>(GetParam());
  const bool caller_storage = std::get<1>(GetParam());
  Bytes storage(size);
  RingPtr r(ringbuf_create(caller_storage ? storage.data() : nullptr, size));
  ASSERT_TRUE(r);
  std::deque<uint8_t> model;
  // The seed depends only on the parameters, so a failing step comes up again at the same place in
  // the next run.
  std::mt19937 rng(size * 31 + caller_storage);
  // Increases with each byte stored. It repeats after 256 values, more than the largest ring
  // holds, so the bytes stored at one time are all different and a misplaced one is noticed.
  uint8_t next = 0;
  Bytes buf(2 * size + 2);

  for (int step = 0; step < 20000; ++step) {
    uint32_t free_bytes = size - uint32_t(model.size());
    // Ranges from 0 to size + 1, so even an empty ring is sometimes asked for one byte more than
    // it can take.
    uint32_t n = rng() % (size + 2);
    switch (rng() % 7) {
      case 0: {  // write
        // Computed without advancing next, because a refused write must leave the model and the
        // sequence untouched.
        for (uint32_t i = 0; i < n; ++i) buf[i] = next + uint8_t(i);
        int rc = ringbuf_write(r.get(), buf.data(), n);
        ASSERT_EQ(rc, n <= free_bytes ? 0 : -1);
        if (rc == 0)
          for (uint32_t i = 0; i < n; ++i) model.push_back(next++);
        break;
      }
      case 1: {  // read
        int rc = ringbuf_read(r.get(), buf.data(), n);
        ASSERT_EQ(rc, n <= model.size() ? 0 : -1);
        if (rc == 0)
          for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(buf[i], model.front());
            model.pop_front();
          }
        break;
      }
      case 2: {  // write in place through the span, then commit
        uint32_t span, total_free;
        uint8_t* w = ringbuf_write_span(r.get(), &span, &total_free);
        ASSERT_EQ(total_free, free_bytes);
        ASSERT_LE(span, total_free);
        if (total_free) {
          ASSERT_GT(span, 0u) << "free space must show up in the span";
        }
        // At most the span, even when more is free behind the wrap, since only the span is
        // contiguous. The commit must therefore succeed.
        uint32_t k = span ? rng() % (span + 1) : 0;
        for (uint32_t i = 0; i < k; ++i) {
          w[i] = next;
          model.push_back(next++);
        }
        ASSERT_EQ(ringbuf_commit(r.get(), k), 0);
        break;
      }
      case 3: {  // read in place through the span, then consume
        uint32_t span, total;
        uint8_t* p = ringbuf_read_span(r.get(), &span, &total);
        ASSERT_EQ(total, model.size());
        if (total) {
          ASSERT_GT(span, 0u);
        }
        uint32_t k = span ? rng() % (span + 1) : 0;
        // Compared before the consume, which gives these bytes back to the writer.
        for (uint32_t i = 0; i < k; ++i) {
          ASSERT_EQ(p[i], model.front());
          model.pop_front();
        }
        ringbuf_consume(r.get(), k);
        break;
      }
      case 4: {  // consume, possibly more than stored (ignored)
        ringbuf_consume(r.get(), n);
        // The model mirrors the rule that consuming more than is stored does nothing, rather than
        // emptying the ring.
        if (n <= model.size()) model.erase(model.begin(), model.begin() + n);
        break;
      }
      case 5: {  // linearize
        // Taken before the call, since linearizing removes the wrap that decides whether caller
        // storage must refuse. An empty ring has span 0 and total 0, counts as not wrapped and
        // must succeed.
        uint32_t span, total;
        ringbuf_read_span(r.get(), &span, &total);
        bool wrapped = span < total;
        int rc = ringbuf_linearize(r.get());
        if (caller_storage && wrapped) {
          ASSERT_EQ(rc, -1);
        } else {
          ASSERT_EQ(rc, 0);
          uint8_t* p = ringbuf_read_span(r.get(), &span, &total);
          ASSERT_EQ(p, r->data);
          ASSERT_EQ(span, total);
          ASSERT_EQ(r->read_pos, 0u);
        }
        break;
      }
      case 6: {  // a failing commit changes nothing
        RingBuffer before = *r;
        ASSERT_EQ(ringbuf_commit(r.get(), free_bytes + 1), -1);
        ASSERT_EQ(0, memcmp(&before, r.get(), sizeof before));
        break;
      }
    }
    check_invariants(r.get());
    ASSERT_EQ(ringbuf_used(r.get()), model.size());
    ASSERT_EQ(ringbuf_free_space(r.get()), size - model.size());
    ASSERT_EQ(contents(r.get()), Bytes(model.begin(), model.end())) << "step " << step;
  }
}

// Size 1 wraps on every byte, and 7 is not a power of two, so index arithmetic by bit mask would
// fail. Each size runs with owned and with caller storage, eight runs in all.
INSTANTIATE_TEST_SUITE_P(Sizes, RingModel, testing::Combine(testing::Values(1u, 7u, 16u, 64u), testing::Bool()));

}  // namespace
