// The storage-backed engine's own operations over a real database: new
// message ids, table resets, the newest message and the newest profile
// time.
#include <gtest/gtest.h>

#include <cinttypes>
#include <set>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/random.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store/read_session.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/store_now.h"
#include "support/wait.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// Runs the engine's own operations on a real database file and checks the results against rows
// written with plain SQL, or against draws predicted from this seed. The id tests preview the
// generator's draws, seed it again with the same value and compare the ids the engine then gives.
// Order matters there, because a stray draw between seeding and the engine call would shift the
// prediction. The reset tests add a clock set by hand and a separate handle on the file, so that
// time stamps and row counts can be compared exactly.
const uint64_t kSeed = 0x5eed5eedull;

// The process generator's draws after random_seed(seed). The generator
// steps through 64 increments, so it is left where the next
// random_seed(seed) repeats exactly these draws: a multiple of 64 draws
// after the seed's own two.
std::vector<uint32_t> preview_draws(uint64_t seed, int n) {
  random_seed(seed);
  std::vector<uint32_t> out;
  for (int i = 0; i < n; i++) out.push_back(random32());
  // For n = 9 this makes 53 more draws: 2 + 9 + 53 = 64. Adding 64 before the last remainder keeps
  // the count from going negative when n % 64 is 63, where 62 - 63 would be -1; the result is then
  // 63 draws, and 2 + 63 + 63 = 128.
  for (int i = 0; i < (62 - n % 64 + 64) % 64; i++) random32();
  return out;
}

// Realigns after drawn draws since random_seed (see preview_draws).
void realign(int drawn) {
  for (int i = 0; i < (62 - drawn % 64 + 64) % 64; i++) random32();
}

// Gives each test an engine with login uid 7 and an open, empty ops.db. Tests that need an engine
// without a store make a second one with app(8) and leave its database unopened.
class DBAppOpsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = app(7);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("ops.db"));
  }
  // Puts the given ids into the messages table so that new_message_id finds them taken. executeSQL
  // returns the number of rows changed, so the expected 1 also shows that the id was not there
  // before.
  void store_ids(const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids) {
      std::string sql = "insert into messages (mid, gid, channel, type, sender, ts, status, expiry, flag) values ('" +
                        std::to_string(id) + "', 0, 0, 0, 'bob', 1000, 1, 0, 0)";
      ASSERT_EQ(1, executeSQL(store_now(a), sql.c_str()));
    }
  }
  // Copies the ring of recent ids, oldest first, so that a later call cannot change what a test is
  // comparing.
  std::vector<uint32_t> recent() const {
    return std::vector<uint32_t>(a->recent_ids, a->recent_ids + DBAPP_RECENT_IDS);
  }
  DBApp* a = nullptr;
};

TEST_F(DBAppOpsTest, NewIdIsNeverOneOfTheLastEight) {
  std::vector<uint32_t> draws = preview_draws(kSeed, 9);
  random_seed(kSeed);
  // None of these draws is stored or recent, so each call takes exactly one draw and returns it
  // unchanged.
  for (int i = 0; i < 8; i++) EXPECT_EQ(draws[i], a->new_message_id());
  EXPECT_EQ(std::vector<uint32_t>(draws.begin(), draws.begin() + 8), recent());
  // Eight draws were used since seeding, so 54 more bring the total, with the seed's two, to 64.
  // Without this step the next random_seed would give other values and nothing would be passed
  // over.
  realign(8);
  // The same draws again: the eight recent ones are passed over.
  random_seed(kSeed);
  // This one call uses nine draws: the first eight match recent ids and the ninth is free.
  EXPECT_EQ(draws[8], a->new_message_id());
  std::vector<uint32_t> expected(draws.begin() + 1, draws.begin() + 9);  // oldest dropped
  EXPECT_EQ(expected, recent());
}

TEST_F(DBAppOpsTest, NewIdIsNeverAStoredId) {
  std::vector<uint32_t> draws = preview_draws(kSeed + 1, 3);
  store_ids({draws[0], draws[1]});
  random_seed(kSeed + 1);
  // The first two draws are rows in messages, so the third is the first free one. It is also
  // recorded as the newest recent id, at the back of the list.
  EXPECT_EQ(draws[2], a->new_message_id());
  EXPECT_EQ(draws[2], recent().back());
}

// The search for a free id is bounded by DBAPP_ID_TRIES. When each try hits a stored id, the call
// still returns the last draw instead of failing or looping on, and leaves the recent ids as they
// were. A caller can therefore receive an id that is already in the table.
TEST_F(DBAppOpsTest, AfterSixtyFourStoredDrawsTheLastIsGivenUnrecorded) {
  // One draw more than the limit is previewed, so that the call after the exhausted one can be
  // predicted too.
  std::vector<uint32_t> draws = preview_draws(kSeed + 2, DBAPP_ID_TRIES + 1);
  store_ids(std::vector<uint32_t>(draws.begin(), draws.begin() + DBAPP_ID_TRIES));
  std::vector<uint32_t> before = recent();
  random_seed(kSeed + 2);
  EXPECT_EQ(draws[DBAPP_ID_TRIES - 1], a->new_message_id());
  EXPECT_EQ(before, recent());
  EXPECT_EQ(draws[DBAPP_ID_TRIES], a->new_message_id());  // the next call draws on
}

// A read session's id is all that marks a history row as the answer to its
// request (the id went to the service alone): it follows from no draw of
// the seeded generator whose draws give the message ids a peer sees.
TEST_F(DBAppOpsTest, ASessionIdFollowsFromNoDrawOfTheMessageIdGenerator) {
  std::vector<uint32_t> draws = preview_draws(kSeed + 4, 8);
  random_seed(kSeed + 4);
  EXPECT_EQ(draws[0], a->new_message_id());  // on the wire
  const uint32_t id = a->read_session_open(0, RS_NO_PRESENCE, 0, "bob", 0, nullptr, nullptr);
  ASSERT_NE(0u, id);
  // One draw has gone to the message id, so a session id taken from the same generator would show
  // up among the seven that follow it in this list.
  for (uint32_t draw : draws) EXPECT_NE(draw, id);
}

// Scripted draws for message_id_candidate.
const uint32_t* g_script = nullptr;
// Hands out the next scripted value and moves on. The position is a global because the draw
// function takes no arguments. There is no end check, so a script must hold as many values as the
// candidate function will ask for.
uint32_t scripted() { return *g_script++; }

// The bits set in forced are replaced by those of values and the other bits keep the draw:
// 0x123456ff with forced 0xf0 and values 0x30 gives 0x1234563f. The zero check comes after the
// replacement, so 0x2a with forced 0xff and values 0 becomes 0 and is drawn again, which gives
// 0x100.
TEST(MessageIdCandidate, ForcedBitsAndNoZero) {
  struct Case {
    std::vector<uint32_t> draws;
    uint8_t forced, values;
    uint32_t id;
  } cases[] = {
      {{0x12345678}, 0, 0, 0x12345678},
      {{0x12345678}, 0x0f, 0x05, 0x12345675},
      {{0x1234567a}, 0x0f, 0x05, 0x12345675},
      {{0x123456ff}, 0xf0, 0x30, 0x1234563f},
      {{0, 7}, 0, 0, 7},                      // 0 is "no id": drawn again
      {{0x0000002a, 0x100}, 0xff, 0, 0x100},  // forced bits made it 0
      {{0x00000005, 0, 0x10}, 0x0f, 0x00, 0x10},
  };
  for (const Case& c : cases) {
    g_script = c.draws.data();
    EXPECT_EQ(c.id, message_id_candidate(scripted, c.forced, c.values));
    // The script must be used up exactly: stopping short would mean a zero was accepted, going
    // further would mean a usable draw was thrown away.
    EXPECT_EQ(c.draws.data() + c.draws.size(), g_script) << std::hex << c.draws[0];
  }
}

TEST_F(DBAppOpsTest, ForcedBitsOfTheSessionApply) {
  ASSERT_NE(nullptr, a->state);
  a->state->msgid_forced = 0x0f;
  a->state->msgid_values = 0x05;
  // With forced 0x0f and values 0x05 the low four bits of each id are 5, whatever was drawn.
  for (int i = 0; i < 200; i++) ASSERT_EQ(0x5u, a->new_message_id() & 0xfu);
  a->state->msgid_forced = 0;
  a->state->msgid_values = 0x05;  // ignored without forced bits
  std::set<uint32_t> low;
  for (int i = 0; i < 200; i++) low.insert(a->new_message_id() & 0xfu);
  // A single entry would mean the low four bits were still fixed; 200 free draws practically
  // cannot all agree in them.
  EXPECT_GT(low.size(), 1u);
}

// With no database there are no stored ids to look up, but the recent list belongs to the engine
// object and still works. The first call records draws[0], and after realigning and seeding again
// that same draw is refused in favour of draws[1].
TEST_F(DBAppOpsTest, WithoutAStoreIdsStillAvoidTheRecentOnes) {
  DBApp* none = app(8);
  ASSERT_NE(nullptr, none);
  std::vector<uint32_t> draws = preview_draws(kSeed + 3, 2);
  random_seed(kSeed + 3);
  EXPECT_EQ(draws[0], none->new_message_id());
  realign(1);
  random_seed(kSeed + 3);
  EXPECT_EQ(draws[1], none->new_message_id());
}

// Sets up one row in each table that a reset can empty, plus two settings, so that a count of 0
// afterwards is the work of the reset.
class ResetTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The clock is fixed before the database is opened, because opening writes the current time
    // into the initts setting that the tests compare.
    engine_clock_manual(kOpenMs);
    a = app(7);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("reset.db"));
    ASSERT_EQ(0, a->set_setting("app", "x"));
    ASSERT_EQ(1, a->set_setting_binary("g_data", "state", 5));
    raw = new RawDb(store_now(a)->path);
    raw->exec("insert into messages (mid, gid, channel, type, sender, ts, status, expiry, flag) values "
              "('11', 0, 0, 0, 'bob', 1000, 1, 0, 65536);"
              "insert into mstatus (id, uid, dts, rts) values (11, 8, 1, 2);"
              "insert into members (gid, address) values (40, 'bob');"
              "insert into contacts (uid, gid, address, flag) values (8, 0, 'bob', 4096);"
              "insert into synced (address, f) values ('bob', 1);");
  }
  // Runs even when an assertion stops SetUp early; raw is then still null and deleting it does
  // nothing. The handle goes before the base class cleans up, and the clock is put back for the
  // tests that follow.
  void TearDown() override {
    delete raw;
    engine_clock_system();
    StoreTest::TearDown();
  }
  // Row counts of messages, mstatus, members, contacts, synced, and whether
  // "app" and "g_data" are there.
  std::string contents() {
    std::string out;
    for (const char* table : {"messages", "mstatus", "members", "contacts", "synced"})
      out += std::to_string(raw->number(std::string("select count(*) from ") + table)) + " ";
    out += std::to_string(raw->number("select count(*) from settings where name in ('app', 'g_data')"));
    return out;
  }
  static constexpr uint64_t kOpenMs = 1700000000000ull;
  DBApp* a = nullptr;
  RawDb* raw = nullptr;
};

// Mask 1 empties messages, mstatus and members, 2 empties contacts and synced, and 4 empties the
// settings. The resets run one after another on the same file, so the zeros add up from step to
// step.
TEST_F(ResetTest, EachMaskEmptiesItsTables) {
  EXPECT_EQ("1 1 1 1 1 2", contents());
  {
    LogCapture log;
    EXPECT_EQ(0, a->reset_database(1));
    EXPECT_TRUE(log.contains("resetting database: 1\n"));
  }
  EXPECT_EQ("0 0 0 1 1 2", contents());
  EXPECT_EQ(0, a->reset_database(2));
  EXPECT_EQ("0 0 0 0 0 2", contents());
  std::string initts = raw->column("select val from settings where name='initts'");
  EXPECT_EQ(std::to_string(kOpenMs), initts);
  // Moving the clock makes the initts written by the settings reset differ from the one written at
  // opening.
  engine_clock_advance(5 * kClockSecond);
  EXPECT_EQ(0, a->reset_database(4));
  EXPECT_EQ("0 0 0 0 0 0", contents());
  Blob state = {0, 0, nullptr};
  // A setting that is gone is not an error: the call returns 0 and the blob has no data.
  EXPECT_EQ(0, a->get_setting_binary("g_data", &state));
  EXPECT_EQ(nullptr, state.data);
  EXPECT_EQ(std::to_string(kOpenMs + 5000), raw->column("select val from settings where name='initts'"));
  // The schema number and the login uid are present again after the settings were emptied, so the
  // file stays usable without being reopened.
  EXPECT_EQ("18", raw->column("select val from settings where name='dbschema'"));
  EXPECT_EQ("7", raw->column("select val from settings where name='uid'"));
}

TEST_F(ResetTest, SettingsResetLeavesTheOtherRowsAsTheyWere) {
  // The schema is current: its upgrade steps (moving flag bits, dropping
  // group members) must not run again over the rows that stay.
  std::vector<std::string> messages = raw->rows("select * from messages");
  std::vector<std::string> contacts = raw->rows("select * from contacts");
  EXPECT_EQ(0, a->reset_database(4));
  EXPECT_EQ("1 1 1 1 1 0", contents());
  EXPECT_EQ(messages, raw->rows("select * from messages"));
  EXPECT_EQ(contacts, raw->rows("select * from contacts"));
  // The two flag values are checked on their own as well, since flag bits are what a repeated
  // upgrade would move.
  EXPECT_EQ("65536", raw->column("select flag from messages"));
  EXPECT_EQ("4096", raw->column("select flag from contacts"));
  EXPECT_EQ("1", raw->column("select f from synced"));
}

// Mask 3 does the work of 1 and 2 in one call, and mask 0 succeeds without touching a row. An
// engine with no open store returns -1.
TEST_F(ResetTest, MasksCombineAndNoStoreFails) {
  EXPECT_EQ(0, a->reset_database(3));
  EXPECT_EQ("0 0 0 0 0 2", contents());
  EXPECT_EQ(0, a->reset_database(0));
  EXPECT_EQ("0 0 0 0 0 2", contents());
  DBApp* none = app(8);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(-1, none->reset_database(7));
}

// Newest means the highest ts, not the highest id: bob's message has the largest 64-bit id, yet
// message 6 wins overall with ts 4000. A null, empty or blank address asks for all senders. Quotes
// in an address are matched as text, so o'brien finds message 7 and the last case finds no sender.
TEST_F(DBAppOpsTest, NewestMessageOverallAndOfASender) {
  uint64_t t = 99;
  EXPECT_EQ(0u, a->last_message(nullptr, &t));
  EXPECT_EQ(0u, t);
  RawDb raw(store_now(a)->path);
  raw.exec("insert into messages (mid, gid, sender, ts) values ('18446744073709551615', 0, 'bob', 3000), "
           "('5', 0, 'bob', 2000), ('6', 0, 'carol', 4000), ('7', 0, 'o''brien', 1000)");
  struct Case {
    const char* address;
    uint64_t id, ts;
  } cases[] = {
      {nullptr, 6, 4000},   {"", 6, 4000},    {"  ", 6, 4000},        {"bob", 18446744073709551615ull, 3000},
      {"o'brien", 7, 1000}, {"nobody", 0, 0}, {"x' or '1'='1", 0, 0},
  };
  for (const Case& c : cases) {
    // The time starts at 99 so that a result of 0 shows it was written even when nothing matched.
    t = 99;
    EXPECT_EQ(c.id, a->last_message(c.address, &t)) << (c.address ? c.address : "NULL");
    EXPECT_EQ(c.ts, t) << (c.address ? c.address : "NULL");
  }
  EXPECT_EQ(6u, a->last_message(nullptr, nullptr));
  DBApp* none = app(8);
  ASSERT_NE(nullptr, none);
  t = 99;
  EXPECT_EQ(0u, none->last_message("bob", &t));
  EXPECT_EQ(0u, t);
}

TEST_F(DBAppOpsTest, NewestProfileTime) {
  EXPECT_EQ(0u, a->get_contact_profile_time(0));
  RawDb raw(store_now(a)->path);
  raw.exec("insert into contacts (uid, gid, address, prts) values (1, 0, 'a', 100), (2, 0, 'b', 300), "
           "(0, 9, 'g', 900)");
  // The highest prts among the two user rows is returned, although no row has uid 5. The row with
  // uid 0 and gid 9 holds 900 and is passed over.
  EXPECT_EQ(300u, a->get_contact_profile_time(5));
  DBApp* none = app(8);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0u, none->get_contact_profile_time(0));
}

}  // namespace
