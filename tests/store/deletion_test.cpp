// DBApp's deletion operations on one engine that is not connected: what a
// list deletion leaves in the store, the edit limits, and the status
// history handed to the application. Requests to peers and linked devices
// are in deletion_pair_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "rows_fixture.h"
#include "runtime/clock.h"
#include "store/message_rows.h"
#include "store/status_history.h"
#include "support/store_now.h"

using store_test::AppTest;
using store_test::HistoryListener;
using store_test::peer_id;
using store_test::RawDb;

namespace {

const uint64_t kT0 = 1700000000000ull;

class DeletionTest : public AppTest {
 protected:
  void SetUp() override {
    engine_clock_manual(kT0);
    AppTest::SetUp();
  }
  void TearDown() override {
    AppTest::TearDown();
    engine_clock_system();
  }
  // A stored row: own (32-bit id) to bob or received from him.
  void stored(uint64_t id, int status, uint64_t age_s, uint64_t flags = 0, const char* filepath = nullptr) {
    MessageParams p = outgoing(id);
    p.status = (uint16_t)status;
    p.when = kT0 - age_s * 1000;
    p.flags = flags;
    p.filepath = const_cast<char*>(filepath);
    const std::string body = "text " + std::to_string(id);
    ASSERT_EQ(0, saveMessage(store_now(a), &p, store_test::kPeer, body.data(), (int32_t)body.size()));
  }
  std::string row(uint64_t id) {
    RawDb raw(db_path);
    return raw.column("select message||':'||flag||':'||thumbnail||':'||ifnull(filepath, '') from messages where mid='" +
                      std::to_string(id) + "'");
  }
  int64_t history_rows(uint32_t id) {
    RawDb raw(db_path);
    return raw.number("select count(1) from mstatus where id=" + std::to_string(id));
  }
};

// Blanking keeps a marker row (text " - ", bit 57, no rich bit, no file);
// a recall deletes an unsent or failed own message even when blanking was
// asked; deleting removes the row and its status history. Ids of 0 and
// unknown ids are passed over.
TEST_F(DeletionTest, BlankKeepsAMarkerAndDeleteRemovesTheRow) {
  const std::string blanked = " - :" + std::to_string(MSG_FLAG_BLANKED | 0x1) + ": :";
  stored(11, MSG_STATUS_SENT, 10, MSG_FLAG_RICH | 0x1, "Files/a.pdf");
  stored(12, MSG_STATUS_PENDING, 10, 0x1);
  stored(13, MSG_STATUS_UNDELIVERABLE, 10, 0x1);
  stored(peer_id(14), MSG_STATUS_RECEIVED, 10, MSG_FLAG_RICH | 0x1, "Files/b.pdf");
  stored(15, MSG_STATUS_PENDING, 10, 0x1);
  const uint64_t recalled[] = {0, 11, 12, 13, peer_id(14), 99};
  EXPECT_EQ(0, a->delete_message_list(recalled, 6, 1, 1));
  EXPECT_EQ(blanked, row(11));
  EXPECT_EQ("", row(12));
  EXPECT_EQ("", row(13));
  EXPECT_EQ(blanked, row(peer_id(14)));
  // Without recall an unsent message is blanked like the others.
  const uint64_t local[] = {15};
  EXPECT_EQ(0, a->delete_message_list(local, 1, 1, 0));
  EXPECT_EQ(blanked, row(15));

  stored(16, MSG_STATUS_READ, 10);
  ASSERT_EQ(0, add_status_history(store_now(a), 0, 16, 5, MSG_STATUS_READ, kT0));
  ASSERT_EQ(1, history_rows(16));
  const uint64_t gone[] = {16, peer_id(14)};
  EXPECT_EQ(0, a->delete_message_list(gone, 2, 0, 0));
  EXPECT_EQ("", row(16));
  EXPECT_EQ(0, history_rows(16));
  EXPECT_EQ("", row(peer_id(14)));
}

// A negative value leaves its field alone; the answer is the window.
TEST_F(DeletionTest, EditLimitsChangeWhatIsGiven) {
  struct Case {
    int32_t window, mask;
    int32_t answer;
    uint32_t remote_ops;
  } cases[] = {
      {-1, -1, DBAPP_EDIT_WINDOW_S, DBAPP_REMOTE_OPS},
      {60, -1, 60, DBAPP_REMOTE_OPS},
      {-1, 0x4, 60, 0x4},
      {0, -1, 0, 0x4},
      {-5, 0, 0, 0},
      {28800, 0xffff, 28800, 0xffff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer, a->set_edit_limits(c.window, c.mask)) << c.window << " " << c.mask;
    EXPECT_EQ((uint32_t)c.answer, a->edit_window.load());
    EXPECT_EQ(c.remote_ops, a->remote_ops.load());
  }
}

// The status history of an own message reaches the application: each
// member, then the end; ids of 2^32 or more are no own messages.
TEST_F(DeletionTest, StatusHistoryGoesToTheApplication) {
  HistoryListener history;
  a->add_listener(0, &history, 1);
  ASSERT_EQ(2, executeSQL(store_now(a), "insert into contacts (uid, gid, address) values (1, 0, 'm1'), (2, 0, 'm2')"));
  ASSERT_EQ(0, add_status_history(store_now(a), 0, 500, 1, MSG_STATUS_DELIVERED, 11));
  ASSERT_EQ(0, add_status_history(store_now(a), 0, 500, 2, MSG_STATUS_READ, 22));
  EXPECT_EQ(2, a->get_status_history(500));
  ASSERT_EQ(3u, history.calls.size());
  std::sort(history.calls.begin(), history.calls.end() - 1);
  EXPECT_EQ((std::vector<std::string>{"500:m1:11:0", "500:m2:0:22", "500:(null):0:0"}), history.calls);
  EXPECT_EQ(-1, a->get_status_history(1ull << 32 | 500));
  EXPECT_EQ(22u, a->status_time(500, "m2", 1));
  EXPECT_EQ(11u, a->status_time(500, "m1", 0));
  EXPECT_EQ(0u, a->status_time(1ull << 32 | 500, "m2", 1));
  EXPECT_EQ(0u, a->status_time(500, " ", 1));
  EXPECT_EQ(0u, a->status_time(500, nullptr, 1));
  a->add_listener(0, nullptr, 1);
  EXPECT_EQ(0, a->get_status_history(500));  // nobody to tell
}

// Without a store nothing is read or changed.
TEST_F(DeletionTest, WithoutAStore) {
  DBApp* none = app(store_test::kOwnUid + 1);
  ASSERT_NE(nullptr, none);
  const uint64_t ids[] = {1, 2};
  EXPECT_EQ(0, none->delete_message_list(ids, 2, 1, 1));
  EXPECT_EQ(-1, none->clear_conversation("bob", 0, CLEAR_TO_TOP));
  EXPECT_EQ(-1, none->get_status_history(500));
  EXPECT_EQ(0u, none->status_time(500, "m1", 1));
  EXPECT_EQ(0, none->delete_conversation(1, nullptr, 0, 0));
  EXPECT_EQ(60, none->set_edit_limits(60, -1));
  EXPECT_EQ(-1, a->clear_conversation(" ", 0, CLEAR_TO_TOP));
}

}  // namespace
