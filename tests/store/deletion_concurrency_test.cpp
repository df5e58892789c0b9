// The edit limits are set by application threads while the worker reads
// them: received updates, a contact's remote deletions and code 518 check
// them on every message. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "store/contact_flags.h"

using store_test::AppTest;
using store_test::peer_id;

namespace {

constexpr int kRounds = 400;

// One application thread changes both limits while another, standing in for
// the worker, takes a contact's updates and deletions that read them. Each
// row ends as stored, blanked or edited; the limits in force at the end are
// the last ones set.
TEST_F(AppTest, EditLimitsChangeWhileTheWorkerReadsThem) {
  for (uint32_t low = 1; low <= kRounds; low++) {
    MessageParams p = received(peer_id(low), a->now_ms());
    p.status = MSG_STATUS_RECEIVED_READ;
    ASSERT_EQ(0, receive(&p, "original " + std::to_string(low)));
  }
  std::atomic<bool> done{false};
  std::thread app_thread([&] {
    for (int i = 0; i < kRounds * 4; i++)
      a->set_edit_limits(i % 2 ? 0 : (int32_t)DBAPP_EDIT_WINDOW_S, i % 2 ? 0 : 0xffff);
    a->set_edit_limits(DBAPP_EDIT_WINDOW_S, 0xffff);
    done = true;
  });
  for (uint32_t low = 1; low <= kRounds; low++) {
    const uint32_t ids[] = {low};
    in_store_call(
        a, [&] { return process_deletions(a, store_test::kPeerUid, store_test::kPeer, ids, 4, REMOTE_OP_BLANK); });
    MessageParams update = received(peer_id(low), a->now_ms());
    update.flags = MSG_FLAG_UPDATE;
    receive(&update, "edited");
  }
  app_thread.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ((int32_t)DBAPP_EDIT_WINDOW_S, a->set_edit_limits(-1, -1));
  EXPECT_EQ(0xffffu, a->remote_ops.load());
  // Each row is the original, blanked or edited: never anything else.
  store_test::RawDb raw(db_path);
  EXPECT_EQ(kRounds, raw.number("select count(*) from messages"));
  EXPECT_EQ(kRounds, raw.number("select count(*) from messages where cast(message as text) like 'original %' or "
                                "cast(message as text) in (' - ', 'edited')"));
}

}  // namespace
