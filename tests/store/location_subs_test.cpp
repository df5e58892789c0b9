// The lsubs table (location subscriptions and shares) through DBApp's
// subscribe_location, and the members table's bookkeeping rows and odd
// addresses, on a storage-backed engine over a real database file. Times
// come from the manual engine clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "runtime/clock.h"
#include "store/location_subs.h"
#include "store/members_store.h"
#include "support/store_now.h"

using store_test::kOwnUid;
using store_test::RawDb;
using store_test::StoreTest;

namespace {

constexpr uint64_t kNowMs = 1700000000000ull;
constexpr uint32_t kNow = (uint32_t)(kNowMs / 1000);
constexpr uint64_t kSecond = 1000000;

class LocationSubsTest : public store_test::AppTest {
 protected:
  void SetUp() override {
    engine_clock_manual(kNowMs);
    AppTest::SetUp();
  }
  void TearDown() override {
    AppTest::TearDown();
    engine_clock_system();
  }
  int32_t sub(int32_t type, const std::string& peer, uint32_t distance = 0, uint32_t duration = 0, uint32_t max = 4) {
    return a->subscribe_location(type, peer.c_str(), distance, duration, max);
  }
  // The peer's row as "dl,dh,f,ts,rts,ets" ("" when none).
  std::string row(const std::string& peer) {
    RawDb raw(db_path);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.db(), "select dl, dh, f, ts, rts, ets from lsubs where peer=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, peer.data(), (int)peer.size(), SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW)
      for (int i = 0; i < 6; i++) {
        const char* v = (const char*)sqlite3_column_text(st, i);
        out += (i ? "," : "") + std::string(v ? v : "NULL");
      }
    sqlite3_finalize(st);
    return out;
  }
  int64_t rows() { return RawDb(db_path).number("select count(*) from lsubs"); }
  static std::string at(uint32_t offset) { return std::to_string(kNow + offset); }
  void advance_s(uint32_t s) { engine_clock_advance(s * kSecond); }
};

TEST_F(LocationSubsTest, SubscriptionIsWrittenOnceAndAnswersTheSecondsLeft) {
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "bob", 500, 120));
  EXPECT_EQ("0,500,0," + at(0) + ",NULL," + at(120), row("bob"));
  advance_s(30);
  // Active: the seconds left, whatever the type, and nothing is written.
  EXPECT_EQ(90, sub(LSUB_SUBSCRIBE, "bob", 900, 600));
  EXPECT_EQ(90, sub(LSUB_QUERY, "bob"));
  EXPECT_EQ("0,500,0," + at(0) + ",NULL," + at(120), row("bob"));
  // A query for a peer without a subscription writes nothing.
  EXPECT_EQ(0, sub(LSUB_QUERY, "carol"));
  EXPECT_EQ(1, rows());
  // Once it ended, the peer may subscribe again.
  advance_s(90);
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "bob", 700, 60));
  EXPECT_EQ("0,700,0," + at(120) + ",NULL," + at(180), row("bob"));
}

TEST_F(LocationSubsTest, LimitCountsTheOtherActiveSubscriptions) {
  struct Case {
    int others;    // active subscriptions of other peers
    uint32_t max;  // the limit
    int32_t subscribe, query;
  } cases[] = {
      {2, 3, 0, 0}, {3, 3, -1, -1}, {4, 3, -1, -1}, {0, 0, -1, -1},  // a limit of 0 refuses every subscription
  };
  for (const Case& c : cases) {
    RawDb(db_path).exec("delete from lsubs");
    for (int i = 0; i < c.others; i++) ASSERT_EQ(0, sub(LSUB_SUBSCRIBE, "p" + std::to_string(i), 10, 300, 10));
    EXPECT_EQ(c.query, sub(LSUB_QUERY, "bob", 0, 0, c.max)) << c.others << " of " << c.max;
    EXPECT_EQ(c.subscribe, sub(LSUB_SUBSCRIBE, "bob", 10, 300, c.max)) << c.others << " of " << c.max;
    EXPECT_EQ(c.subscribe == 0, !row("bob").empty());
  }
}

TEST_F(LocationSubsTest, CheckComparesTheDistanceWithTheBounds) {
  struct Case {
    int32_t type;  // how the row was made: a share stores dl, a subscription dh
    uint32_t bound, distance;
    int32_t expected;
  } cases[] = {
      {LSUB_SHARE, 100, 50, 1},        {LSUB_SHARE, 100, 150, 0},     {LSUB_SHARE, 100, 100, 0},
      {LSUB_SUBSCRIBE, 500, 600, 1},   {LSUB_SUBSCRIBE, 500, 400, 0}, {LSUB_SUBSCRIBE, 500, 500, 0},
      {LSUB_SUBSCRIBE, 0, 1000000, 0},  // dh 0: no upper bound
  };
  for (const Case& c : cases) {
    RawDb(db_path).exec("delete from lsubs");
    ASSERT_EQ(0, sub(c.type, "bob", c.bound, 300));
    advance_s(10);
    EXPECT_EQ(c.expected, sub(LSUB_CHECK, "bob", c.distance)) << c.type << " " << c.bound << " " << c.distance;
    // The check notes when it ran.
    EXPECT_EQ(std::to_string(engine_clock_s()), RawDb(db_path).column("select rts from lsubs where peer='bob'"));
  }
  EXPECT_EQ(-1, sub(LSUB_CHECK, "carol", 50));  // no row
  advance_s(300);
  EXPECT_EQ(-1, sub(LSUB_CHECK, "bob", 50));  // ended
}

TEST_F(LocationSubsTest, ShareWritesItsRowAndDurationZeroCancels) {
  EXPECT_EQ(0, sub(LSUB_SHARE, "bob", 250, 900));
  EXPECT_EQ("250,NULL,NULL," + at(0) + "," + at(0) + "," + at(900), row("bob"));
  advance_s(100);
  EXPECT_EQ(0, sub(LSUB_SHARE, "bob", 300, 60));  // a repeated share replaces distance and end
  EXPECT_EQ("300,NULL,NULL," + at(0) + "," + at(100) + "," + at(160), row("bob"));
  EXPECT_EQ(0, sub(LSUB_SHARE, "carol", 10, 60));
  EXPECT_EQ(0, sub(LSUB_SHARE, "bob", 300, 0));  // duration 0: cancelled
  EXPECT_EQ("", row("bob"));
  EXPECT_EQ(-1, sub(LSUB_SHARE, "bob", 300, 0));  // nothing left to cancel
  EXPECT_EQ(-1, sub(LSUB_CANCEL, "bob"));
  EXPECT_EQ(0, sub(LSUB_CANCEL, "carol"));
  EXPECT_EQ(0, rows());
}

TEST_F(LocationSubsTest, EndedRowsStayUntilTheNextAttemptWithoutAnActiveRow) {
  ASSERT_EQ(0, sub(LSUB_SUBSCRIBE, "carol", 10, 60));
  ASSERT_EQ(0, sub(LSUB_SHARE, "dave", 10, 60));
  ASSERT_EQ(0, sub(LSUB_SUBSCRIBE, "bob", 10, 600));
  advance_s(61);
  EXPECT_EQ(-1, sub(LSUB_CHECK, "carol", 5));
  EXPECT_EQ(539, sub(LSUB_SUBSCRIBE, "bob", 10, 600));  // active: no purge
  EXPECT_EQ(3, rows());
  // Ended rows do not count towards the limit, and the attempt purges them.
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "erin", 10, 60, 2));
  EXPECT_EQ("bob|erin", RawDb(db_path).column("select peer from lsubs order by peer"));
}

TEST_F(LocationSubsTest, PeersSharesNeitherTakeNorReplaceTheAccountsSubscriptions) {
  // Two peers share for as long as a duration reaches: the limit of 2 still
  // leaves room for the account's own subscriptions.
  ASSERT_EQ(0, sub(LSUB_SHARE, "p1", 10, 0xFFFFFFFFu));
  ASSERT_EQ(0, sub(LSUB_SHARE, "p2", 10, 0xFFFFFFFFu));
  EXPECT_EQ(0, sub(LSUB_QUERY, "carol", 0, 0, 2));
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "carol", 500, 600, 2));
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "dave", 500, 600, 2));
  EXPECT_EQ(-1, sub(LSUB_SUBSCRIBE, "erin", 500, 600, 2));  // two subscriptions: full
  // A share from a subscribed peer leaves the subscription as it is, and so
  // does the end of that share.
  const std::string carol = "0,500,0," + at(0) + ",NULL," + at(600);
  EXPECT_EQ(0, sub(LSUB_SHARE, "carol", 70, 0xFFFFFFFFu));
  EXPECT_EQ(carol, row("carol"));
  EXPECT_EQ(-1, sub(LSUB_SHARE, "carol", 70, 0));
  EXPECT_EQ(carol, row("carol"));
  EXPECT_EQ(1, sub(LSUB_CHECK, "carol", 501));  // the subscription's bound still holds
  // Once the subscription ended, the peer's share takes the row, as a share.
  advance_s(600);
  EXPECT_EQ(0, sub(LSUB_SHARE, "carol", 70, 60));
  EXPECT_EQ("70,NULL,NULL," + at(0) + "," + at(600) + "," + at(660), row("carol"));
  // A subscription that follows an ended share counts as a subscription.
  advance_s(60);
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "carol", 300, 600, 2));
  EXPECT_EQ("0,300,0," + at(660) + "," + at(600) + "," + at(1260), row("carol"));
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "erin", 300, 600, 2));  // dave's ended: room for one
  EXPECT_EQ(-1, sub(LSUB_SUBSCRIBE, "frank", 300, 600, 2));
}

// A peer's running share is no subscription of this account: asking
// about one answers none, and subscribing writes the subscription over the
// share's row, which then outlives the end of the share. When a location was
// last received (rts) is its own mark and stays.
TEST_F(LocationSubsTest, SubscriptionIsWrittenOverAPeersShare) {
  ASSERT_EQ(0, sub(LSUB_SHARE, "anna", 250, 3600));
  advance_s(10);
  EXPECT_EQ(0, sub(LSUB_QUERY, "anna"));
  EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, "anna", 500, 600));
  EXPECT_EQ("0,500,0," + at(10) + "," + at(0) + "," + at(610), row("anna"));
  EXPECT_EQ(600, sub(LSUB_QUERY, "anna"));
  EXPECT_EQ(1, sub(LSUB_CHECK, "anna", 501));
  // Anna ends her share: the subscription stays, and counts.
  EXPECT_EQ(-1, sub(LSUB_SHARE, "anna", 0, 0));
  EXPECT_EQ("0,500,0," + at(10) + "," + at(10) + "," + at(610), row("anna"));
  EXPECT_EQ(-1, sub(LSUB_SUBSCRIBE, "bob", 500, 600, 1));
}

TEST_F(LocationSubsTest, SecondsLeftStayPositiveForTheLongestDurations) {
  // A share for 0xFFFFFFFF s is cut to the longest duration; asking about
  // the peer answers the seconds left, not a refusal.
  ASSERT_EQ(0, sub(LSUB_SHARE, "bob", 10, 0xFFFFFFFFu));
  EXPECT_EQ(at(LSUB_MAX_DURATION_S), RawDb(db_path).column("select ets from lsubs where peer='bob'"));
  ASSERT_EQ(0, sub(LSUB_SUBSCRIBE, "carol", 10, 0x80000000u));
  advance_s(1);
  EXPECT_EQ((int32_t)LSUB_MAX_DURATION_S - 1, sub(LSUB_QUERY, "carol"));
  // A row written to end further ahead than an int reaches answers the most
  // an int holds.
  RawDb(db_path).exec("insert into lsubs (peer,dl,dh,f,ts,ets) values ('dave',0,10,0,1," +
                      std::to_string((int64_t)kNow + 0xFFFFFFFFll) + ")");
  EXPECT_EQ(INT32_MAX, sub(LSUB_QUERY, "dave"));
}

TEST_F(LocationSubsTest, BlankPeerAndNoStoreAreRefused) {
  EXPECT_EQ(-1, a->subscribe_location(LSUB_SUBSCRIBE, nullptr, 1, 60, 4));
  EXPECT_EQ(-1, sub(LSUB_SUBSCRIBE, "  "));
  EXPECT_EQ(-1, sub(LSUB_SHARE, "", 1, 60));
  EXPECT_EQ(0, rows());
  DBApp* closed = app(kOwnUid + 1);
  ASSERT_NE(nullptr, closed);
  EXPECT_EQ(-1, closed->subscribe_location(LSUB_SHARE, "bob", 1, 60, 4));
  EXPECT_EQ(-1, setLocationSubscription(nullptr, LSUB_SHARE, "bob", 1, 60, 4));
}

// Peers come from received messages: quotes, percent signs and very long
// addresses are values, never statement text.
std::vector<std::string> odd_addresses() {
  return {"o'hara", "x' or '1'='1", "100%", "%", "_", "a\"b;--", std::string(5000, 'q') + "'"};
}

TEST_F(LocationSubsTest, OddPeersNeitherBreakNorChangeAStatement) {
  ASSERT_EQ(0, sub(LSUB_SUBSCRIBE, "bystander", 10, 600, 100));
  for (const std::string& peer : odd_addresses()) {
    SCOPED_TRACE(peer.substr(0, 20));
    EXPECT_EQ(0, sub(LSUB_SUBSCRIBE, peer, 500, 120, 100));
    EXPECT_EQ("0,500,0," + at(0) + ",NULL," + at(120), row(peer));
    EXPECT_EQ(120, sub(LSUB_QUERY, peer, 0, 0, 100));
    EXPECT_EQ(1, sub(LSUB_CHECK, peer, 501));
    EXPECT_EQ(0, sub(LSUB_CANCEL, peer));
    EXPECT_EQ(0, sub(LSUB_SHARE, peer, 70, 60));
    EXPECT_EQ("70", RawDb(db_path).column("select dl from lsubs where length(peer)=" + std::to_string(peer.size())));
    EXPECT_EQ(0, sub(LSUB_SHARE, peer, 70, 0));
    EXPECT_EQ("bystander", RawDb(db_path).column("select peer from lsubs"));
  }
}

// ---- members ---------------------------------------------------------------------

TEST_F(LocationSubsTest, BookkeepingRowsStaySingleBesideOddMembers) {
  MessageStore* s = store_now(a);
  for (int32_t type : {MEMBER_LIST_TIME, MEMBER_LIST_ARG, MEMBER_REMOVAL_TIME}) {
    SCOPED_TRACE(type);
    uint32_t last = 4000000000u + (uint32_t)type;
    for (uint32_t v : {5u + 10 * type, 6u + 10 * type, last}) EXPECT_EQ(1, setMemberValue(s, 7, type, v));
    EXPECT_EQ(last, getMemberValue(s, 7, type));
    EXPECT_EQ(1, RawDb(db_path).number("select count(*) from members where gid=7 and type=" + std::to_string(type)));
  }
  std::vector<std::string> members = odd_addresses();
  for (const std::string& m : members) {
    EXPECT_EQ(1, setMember(s, 7, m.data(), (int32_t)m.size(), 2, MEMBER_ADD));
    EXPECT_EQ(0, setMember(s, 7, m.data(), (int32_t)m.size(), -1, MEMBER_ADD));  // keeps its role
  }
  // The bookkeeping values survive and are no members.
  EXPECT_EQ(4000000012u, getMemberValue(s, 7, MEMBER_LIST_ARG));
  EXPECT_EQ((int)members.size(), readMembers(s, 1, 7, 0, 100, nullptr));
  EXPECT_EQ((int64_t)members.size(), RawDb(db_path).number("select count(*) from members where gid=7 and type=2"));
  // Removing "%" removes that member alone.
  EXPECT_EQ(1, setMember(s, 7, "%", 1, 0, MEMBER_REMOVE));
  EXPECT_EQ((int)members.size() - 1, readMembers(s, 1, 7, 0, 100, nullptr));
}

}  // namespace
