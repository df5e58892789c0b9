// The contact-sync state is written by the worker (replies, notices) and by
// application threads (requests) at once, while the state is saved: every
// field stays race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/profile.h"
#include "engine/session_state.h"
#include "store/contact_sync.h"
#include "store/control.h"
#include "store_fixture.h"
#include "support/store_now.h"

using store_test::StoreTest;

namespace {

// A reply holding only a positions entry with position A, B and C = n.
std::vector<uint8_t> positions(uint32_t n) {
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.flags = SYNC_ENTRY_POSITIONS;
  r.value17 = n;
  r.value19 = n;
  r.value43 = n;
  std::vector<uint8_t> out((size_t)profile_encode_size(&r, nullptr, 0) + 1);
  const int32_t len = profile_encode_full(out.data(), (uint32_t)out.size(), &r, 0, nullptr, 0, 0);
  out.resize(len > 0 ? (size_t)len : 0);
  return out;
}

class ContactSyncConcurrency : public StoreTest {};

TEST_F(ContactSyncConcurrency, RepliesRequestsAndSavesRunTogether) {
  DBApp* a = app(500);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, a->open_database("m.db"));
  a->conn_status = CONN_ONLINE;
  constexpr uint32_t kRounds = 40;
  std::atomic<bool> done{false};
  std::thread replies([&] {
    for (uint32_t n = 1; n <= kRounds; n++) {
      const std::vector<uint8_t> body = positions(n);
      in_store_call(a, [&] { return process_contact_sync(a, body.data(), (int32_t)body.size()); });
      if (n % 5 == 0) in_store_call(a, [&] { return process_contact_sync(a, " ", 1); });
    }
    done = true;
  });
  std::thread requests([&] {
    while (!done) {
      in_store_call(a, [&] { return contact_sync(a, 1, 0); });
      in_store_call(a, [&] { return contact_sync_if_pending(a); });
    }
  });
  std::thread saves([&] {
    while (!done) {
      in_store_call(a, [&] { return save_settings(a); });
      in_store_call(a, [&] { return can_sync_contacts(a); });
    }
  });
  replies.join();
  requests.join();
  saves.join();
  SessionState* s = a->state;
  EXPECT_EQ(kRounds, s->sync_position);
  EXPECT_EQ(kRounds, s->sync_position_2);
  EXPECT_EQ(kRounds, s->sync_position_3);
  EXPECT_GE(a->sync_requests.load(), 1u);
}

}  // namespace
