// Group status history and the deletion of stored messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rows_fixture.h"
#include "store/message_reader.h"
#include "store/read_session.h"
#include "store/status_history.h"

using store_test::HistoryListener;
using store_test::kNow;
using store_test::kPeerHigh;
using store_test::MessageRowsTest;
using store_test::RawDb;
using store_test::RowListener;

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

// Own messages, their members' contact rows and recorded times.
class StatusTimeTest : public StatusHistoryTest {
 protected:
  void SetUp() override {
    StatusHistoryTest::SetUp();
    ASSERT_EQ(4, executeSQL(s_, "insert into contacts (uid, gid, address) values (1, 0, 'm1'), (2, 0, 'm2'), (3, 0, "
                                "'m3'), (4, 0, 'bob')"));
    sent(500, 7, kNow - 3000);                                      // a group message
    sent(501, 7, kNow - 2000);                                      // a later one
    ASSERT_EQ(0, save({600, 2, "bob", "first", kNow - 3000, 0}));   // one-to-one
    ASSERT_EQ(0, save({601, 3, "bob", "second", kNow - 2000, 0}));  // read by bob
    ASSERT_EQ(0, save({602, 3, "carol", "elsewhere", kNow - 1000, 0}));
    ASSERT_GE(executeSQL(s_, "insert into mstatus (id, uid, dts, rts) values (500, 1, 11, 12), (500, 2, 21, 0), "
                             "(501, 1, 31, 32), (501, 2, 41, 42), (601, 4, 51, 52), (602, 4, 61, 62)"),
              0);
  }
};

// Each member with its times, then the end call; an id without history
// gives only the end.
TEST_F(StatusTimeTest, HistoryListsEachMemberThenTheEnd) {
  HistoryListener listener;
  EXPECT_EQ(2, read_status_history(s_, 500, &listener));
  std::vector<std::string> expected = {"500:m1:11:12", "500:m2:21:0", "500:(null):0:0"};
  std::sort(listener.calls.begin(), listener.calls.end() - 1);
  EXPECT_EQ(expected, listener.calls);
  HistoryListener none;
  EXPECT_EQ(0, read_status_history(s_, 999, &none));
  EXPECT_EQ(std::vector<std::string>{"999:(null):0:0"}, none.calls);
}

// A member's recorded time; a read time not recorded comes from the same
// member's read of a later message of the conversation, never from another
// member's. The address is bound: a quote in it matches no member.
TEST_F(StatusTimeTest, TimesOfAMemberAndTheLaterReadFallBack) {
  struct Case {
    uint32_t id;
    const char* address;
    int read;
    uint64_t ms;
  } cases[] = {
      {500, "m1", 0, 11},  {500, "m1", 1, 12}, {500, "m2", 1, 42},  // unread: m2's read of 501
      {500, "m2", 0, 21},  {500, "m3", 1, 0},                       // m3 read nothing: not m1's or m2's time
      {600, "bob", 1, 52},                                          // bob read the later 601
      {600, "bob", 0, 0},                                           // delivery has no fall-back
      {601, "bob", 1, 52}, {999, "bob", 1, 0}, {500, "m1' or '1'='1", 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ms, getStatusTime(s_, c.id, c.address, c.read)) << c.id << " " << c.address << " " << c.read;
}

// The rows of each conversation, then a clear of one of them with each
// mode: the conversation keeps only its marker, at the time the mode
// gives; call logs, end-to-end notices and channels above 63 are not
// counted as messages; other conversations keep their rows.
TEST_F(StatusHistoryTest, ClearLeavesAMarkerWhereTheModeSays) {
  const uint64_t kLater = kNow + 60000;  // a time in the future
  auto fill = [&] {
    ASSERT_GE(executeSQL(s_, "delete from messages"), 0);
    ASSERT_EQ(0, save({1, 18, "bob", "b1", kNow - 9000, 0}));
    ASSERT_EQ(0, save({2, 1, "bob", "b2", kNow - 8000, 0}));
    ASSERT_EQ(0, save({3, 18, "carol", "c1", kNow - 5000, 0}));
    ASSERT_EQ(0, save({4, 1, "", "g1", kNow - 7000, 7}));
    ASSERT_EQ(0, save({5, 22, "carol", "call log", kNow - 1000, 0}));
    ASSERT_EQ(0, save({6, 35, "carol", "e2e notice", kNow - 10000, 0}));
    MessageParams control = store_test::row_params({7, 1, "carol", "", kNow - 500, 0});
    control.channel = 130;
    ASSERT_EQ(0, saveMessage(s_, &control, "carol", "c", 1));
  };
  struct Case {
    const char* address;
    uint32_t gid;
    uint64_t mode;
    int64_t marker_ms;  // -1: no clear
  } cases[] = {
      {"bob", 0, CLEAR_KEEP_PLACE, (int64_t)kNow - 8000},
      {"dave", 0, CLEAR_KEEP_PLACE, 0},  // an empty conversation
      {"", 7, CLEAR_KEEP_PLACE, (int64_t)kNow - 7000},
      {"bob", 0, CLEAR_TO_TOP, (int64_t)kNow - 5000 + 1},       // carol's c1 is the newest message
      {"carol", 0, CLEAR_TO_BOTTOM, (int64_t)kNow - 9000 - 1},  // bob's b1 the oldest
      {"bob", 0, kNow - 6000, (int64_t)kNow - 6000},            // a time between the oldest and now
      {"bob", 0, 3, (int64_t)kNow - 9000},                      // before the oldest: the oldest
      {"bob", 0, kLater, (int64_t)kNow},                        // after now: now
      {"", 0, CLEAR_KEEP_PLACE, -1},
  };
  for (const Case& c : cases) {
    fill();
    const std::string conversation = c.gid ? "gid=" + std::to_string(c.gid)
                                           : "sender='" + std::string(c.address) + "' and gid=0";
    const std::string others = "select count(1) from messages where not (" + conversation + ")";
    const int64_t other_rows = number(others);
    if (c.marker_ms < 0) {
      EXPECT_EQ(-1, clearMessages(s_, c.address, c.gid, c.mode));
      EXPECT_EQ(7, number("select count(1) from messages"));
      continue;
    }
    EXPECT_EQ(0, clearMessages(s_, c.address, c.gid, c.mode)) << c.address << " " << c.mode;
    RawDb raw(path("m.db"));
    EXPECT_EQ(std::to_string(c.marker_ms) + ",39,0, ," + std::to_string(c.gid) + "," + c.address,
              raw.column("select ts||','||status||','||channel||','||message||','||gid||','||sender from messages "
                         "where " +
                         conversation))
        << c.address << " " << c.mode;
    EXPECT_EQ(other_rows, number(others)) << c.address << " " << c.mode;
  }
}

// The marker shows in the summary, not in the conversation's pages; a
// second clear replaces it. An address with a quote clears nothing else.
TEST_F(StatusHistoryTest, TheMarkerIsInTheSummaryOnly) {
  ASSERT_EQ(0, save({1, 18, "bob", "b1", kNow - 9000, 0}));
  ASSERT_EQ(0, save({2, 18, "carol", "c1", kNow - 5000, 0}));
  ASSERT_EQ(0, clearMessages(s_, "bob", 0, CLEAR_TO_TOP));
  ASSERT_EQ(0, clearMessages(s_, "bob", 0, CLEAR_TO_TOP));
  EXPECT_EQ(1, number("select count(1) from messages where sender='bob'"));
  ReadSessionInfo* page = initReadSession(s_, nullptr, "bob", 0, 0, nullptr);
  page->id = 5;
  RowListener rows_read;
  EXPECT_EQ(0, readMessages(s_, page, 10, &rows_read));
  freeReadSession(s_, page);
  ReadSessionInfo* summary = initReadSession(s_, nullptr, nullptr, 0, RS_SUMMARY, nullptr);
  summary->id = 6;
  RowListener listed;
  EXPECT_EQ(2, readMessages(s_, summary, 10, &listed));
  freeReadSession(s_, summary);
  ASSERT_EQ(2u, listed.statuses.size());
  EXPECT_EQ(MSG_STATUS_CLEARED, listed.statuses[0]);  // on top: after carol's
  EXPECT_EQ("bob", listed.peers[0]);
  EXPECT_EQ("carol", listed.peers[1]);

  const std::string before = rows("sender||':'||status||':'||ts");
  EXPECT_EQ(0, clearMessages(s_, "a' or '1'='1", 0, CLEAR_KEEP_PLACE));
  EXPECT_EQ(before, rows("sender||':'||status||':'||ts", "sender != 'a'' or ''1''=''1'"));
  EXPECT_EQ(1, number("select count(1) from messages where sender='a'' or ''1''=''1' and status=39 and ts=0"));
}

}  // namespace
