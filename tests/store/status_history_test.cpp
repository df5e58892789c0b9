// Group status history and the deletion of stored messages.
#include <gtest/gtest.h>

#include <string>

#include "rows_fixture.h"
#include "store/status_history.h"

using store_test::kNow;
using store_test::kPeerHigh;
using store_test::MessageRowsTest;
using store_test::RawDb;

namespace {

const uint64_t kDayMs = 24ull * 3600 * 1000;

class StatusHistoryTest : public MessageRowsTest {
 protected:
  void group(uint32_t gid, int members, uint64_t gmts) {
    std::string sql = "insert into contacts (uid, gid, address, flag, gmc, gmts) values (0, " + std::to_string(gid) +
                      ", 'g', 0, " + std::to_string(members) + ", " + std::to_string(gmts) + ")";
    ASSERT_EQ(1, executeSQL(s_, sql.c_str()));
  }
  void sent(uint64_t id, uint32_t gid, uint64_t ts, int status = 2) {
    ASSERT_EQ(0, save({id, (uint16_t)status, "", "m", ts, gid}));
  }
  std::string history(const std::string& where = "1") {
    RawDb raw(path("m.db"));
    return raw.column("select group_concat(id||':'||uid||':'||ifnull(dts, '-')||':'||ifnull(rts, '-'), '|') from "
                      "(select * from mstatus where " +
                      where + " order by id, uid)");
  }
};

TEST_F(StatusHistoryTest, FiveMembersAreCompleteAfterTheFifthRead) {
  group(9, 5, kNow - 10000);
  sent(100, 9, kNow);
  for (uint32_t uid = 1; uid <= 4; uid++) EXPECT_EQ(1, add_status_history(s_, 9, 100, uid, 3, kNow + uid)) << uid;
  EXPECT_EQ(0, add_status_history(s_, 9, 100, 5, 3, kNow + 5));
  EXPECT_EQ(0, add_status_history(s_, 9, 100, 1, 3, kNow + 99));  // a member's first time stays
  EXPECT_EQ("100:1:-:" + std::to_string(kNow + 1), history("uid=1"));
  EXPECT_EQ(1, add_status_history(s_, 9, 100, 1, 2, kNow + 50));  // delivered is counted apart
  EXPECT_EQ("100:1:" + std::to_string(kNow + 50) + ":" + std::to_string(kNow + 1), history("uid=1"));
  EXPECT_EQ(0, add_status_history(s_, 9, 100, 6, 1, kNow));  // only delivered and read are kept
  EXPECT_EQ("NULL", history("uid=6"));
  EXPECT_EQ(0, add_status_history(s_, 0, 101, 6, 3, kNow));  // one-to-one: kept, no count
  EXPECT_EQ("101:6:-:" + std::to_string(kNow), history("uid=6"));
}

TEST_F(StatusHistoryTest, MemberCountOfAnEarlierMessageOrNone) {
  group(8, 7, kNow + 10000);  // recorded after the messages: not theirs
  sent(150, 8, kNow - 1000);
  ASSERT_EQ(1, executeSQL(s_, "update messages set gmc=2 where mid='150'"));
  sent(200, 8, kNow);
  EXPECT_EQ(1, add_status_history(s_, 8, 200, 1, 2, kNow));
  EXPECT_EQ(0, add_status_history(s_, 8, 200, 2, 2, kNow));  // two members, as with message 150
  sent(300, 6, kNow);
  EXPECT_EQ(-1, add_status_history(s_, 6, 300, 1, 2, kNow));  // no count known
  group(5, 3, kNow + 10000);
  sent(400, 5, kNow);
  EXPECT_EQ(1, add_status_history(s_, 5, 400, 1, 2, kNow));  // the group's current count
}

TEST_F(StatusHistoryTest, OlderMessagesOfAWeekAreCompleted) {
  group(9, 5, kNow - 30 * kDayMs);
  sent(91, 9, kNow - 8 * kDayMs);  // older than a week
  sent(92, 9, kNow - 3 * kDayMs);
  sent(93, 9, kNow - 1 * kDayMs);
  sent(94, 9, kNow - 7200000, 3);  // read by everyone already
  sent(95, 9, kNow - 3600000);     // this member's read is recorded
  sent(96, 8, kNow - 3600000);     // another group
  sent(100, 9, kNow);
  for (uint32_t uid = 1; uid <= 4; uid++) ASSERT_EQ(1, add_status_history(s_, 9, 92, uid, 3, kNow - 2 * kDayMs));
  ASSERT_EQ(1, add_status_history(s_, 9, 95, 5, 3, kNow - 60000));
  EXPECT_EQ(92u, add_older_status_history(s_, 9, 100, 5, 3, kNow));
  EXPECT_EQ("92:5|93:5|95:5", RawDb(path("m.db"))
                                  .column("select group_concat(id||':'||uid, '|') from (select * from "
                                          "mstatus where uid=5 order by id)"));
  EXPECT_EQ("95:5:-:" + std::to_string(kNow - 60000), history("uid=5 and id=95"));
  EXPECT_EQ(0u, add_older_status_history(s_, 9, 777, 5, 3, kNow));  // not stored
}

TEST_F(StatusHistoryTest, OlderMessagesAreAtMostAHundred) {
  group(10, 5, kNow - 30 * kDayMs);
  for (uint64_t id = 1000; id < 1120; id++) sent(id, 10, kNow - 100000 + id, 1);
  sent(2000, 10, kNow);
  EXPECT_EQ(0u, add_older_status_history(s_, 10, 2000, 1, 2, kNow));
  RawDb raw(path("m.db"));
  EXPECT_EQ(100, raw.number("select count(1) from mstatus where uid=1"));
  EXPECT_EQ(1020, raw.number("select min(id) from mstatus where uid=1"));  // the newest hundred
}

TEST_F(StatusHistoryTest, DeleteAndBlank) {
  const uint64_t received = kPeerHigh | 5;
  MessageParams p = store_test::row_params({received, 18, "alice", "", 0, 0});
  p.flags = MSG_FLAG_RICH | 0x1;
  p.filepath = const_cast<char*>("Files/x.pdf");
  ASSERT_EQ(0, saveMessage(s_, &p, "alice", "rich body", 9));
  sent(6, 9, kNow);
  sent(7, 9, kNow);
  ASSERT_GE(executeSQL(s_, "insert into mstatus (id, uid, dts, rts) values (6, 1, 1, 1), (6, 2, 1, 0), (7, 1, 1, 0), "
                           "(55, 1, 1, 1)"),
            0);
  EXPECT_EQ(1, deleteMessage(s_, received, 1));
  EXPECT_EQ(std::to_string(received) + ": - :" + std::to_string(MSG_FLAG_BLANKED | 0x1) + ": :",
            rows("message||':'||flag||':'||thumbnail||':'||filepath"));
  EXPECT_EQ("NULL", history("id=55"));  // orphans went with the first change
  ASSERT_GE(executeSQL(s_, "insert into mstatus (id, uid, dts, rts) values (56, 1, 1, 1)"), 0);
  EXPECT_EQ(1, deleteMessage(s_, 6, 0));
  EXPECT_EQ(0, RawDb(path("m.db")).number("select count(1) from messages where mid='6'"));
  EXPECT_EQ("7:1:1:0|56:1:1:1", history());  // its history is gone; later orphans wait for another store
  EXPECT_EQ(0, deleteMessage(s_, 6, 0));
  EXPECT_EQ(1, deleteOrphanStatus(s_));
  EXPECT_EQ(1, deleteStatusHistory(s_, 7));
}

}  // namespace
