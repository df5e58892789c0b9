// Table synced: the batched upsert against one-by-one upserts and the
// connection's parameter limit, the flags a contact-sync reply brings, the
// request encoding, and the look-ups by address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/profile.h"
#include "runtime/tlv.h"
#include "store/message_store.h"
#include "store/synced_store.h"
#include "store_fixture.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

Blob text(const std::string& s) { return Blob{0, (uint32_t)s.size(), (uint8_t*)s.data()}; }
Blob text(const char* s) { return Blob{0, (uint32_t)strlen(s), (uint8_t*)s}; }

// Counts the upsert statements a connection runs.
int count_upserts(unsigned, void* context, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql && strncmp(sql, "insert or replace into synced", 29) == 0) ++*static_cast<int*>(context);
  return 0;
}

class SyncedStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    memory_folder = true;
    StoreTest::SetUp();
    s_ = open_store("synced.db");
    ASSERT_EQ(1, isOpen(s_));
    executeSQL(s_, "pragma synchronous=off");
    sqlite3_trace_v2(s_->db, SQLITE_TRACE_STMT, count_upserts, &upserts_);
  }
  // Every row as id:address:f:u in id order.
  std::vector<std::string> rows(MessageStore* s) {
    RawDb raw(s->path);
    return raw.rows("select id||':'||address||':'||f||':'||u from synced order by id");
  }
  int64_t id_of(const std::string& address) {
    RawDb raw(s_->path);
    return raw.number("select id from synced where address='" + address + "'");
  }
  void put(const std::string& address, uint64_t f, int u) {
    Blob a = text(address);
    ASSERT_EQ(0, addContactsToSync(s_, &a, 1, f, 0xffffffffu, 0, u));
  }

  MessageStore* s_ = nullptr;
  int upserts_ = 0;
};

TEST_F(SyncedStoreTest, ABatchGivesTheRowsOfOneByOneUpsertsInFewStatements) {
  // 20,000 addresses, every tenth one twice and a thousand already stored
  // (half with the same flags, half with others).
  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++) names.push_back("user" + std::to_string(i) + "@example.invalid");
  for (int i = 0; i < 20000; i += 10) names.push_back(names[i]);
  std::vector<Blob> all;
  for (const std::string& n : names) all.push_back(text(n));
  MessageStore* single = open_store("single.db");
  executeSQL(single, "pragma synchronous=off");
  for (MessageStore* s : {s_, single}) {
    for (int i = 0; i < 1000; i++) ASSERT_EQ(0, addContactsToSync(s, &all[i * 7], 1, i % 2 ? 5 : 6, 0xffff, 0, 1));
  }
  upserts_ = 0;
  ASSERT_EQ(0, addContactsToSync(s_, all.data(), (int32_t)all.size(), 5, 0xffff, 0, 0));
  int limit = sqlite3_limit(s_->db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  int per_statement = (limit - 3) / 3;
  EXPECT_EQ(((int)all.size() + per_statement - 1) / per_statement, upserts_) << "limit " << limit;
  EXPECT_LE(upserts_, 3);
  ASSERT_LE(0, executeSQL(single, "begin"));  // one transaction: the rows are what counts
  for (const Blob& a : all) ASSERT_EQ(0, addContactsToSync(single, &a, 1, 5, 0xffff, 0, 0));
  ASSERT_LE(0, executeSQL(single, "commit"));
  std::vector<std::string> batched = rows(s_), one_by_one = rows(single);
  EXPECT_EQ(20000u, batched.size());
  EXPECT_EQ(one_by_one, batched);
}

TEST_F(SyncedStoreTest, StatementsStayWithinTheParameterLimit) {
  // 30 parameters: nine rows and the clause's three.
  sqlite3_limit(s_->db, SQLITE_LIMIT_VARIABLE_NUMBER, 30);
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++) names.push_back("p" + std::to_string(i));
  std::vector<Blob> all;
  for (const std::string& n : names) all.push_back(text(n));
  for (int changed = 0; changed < 2; changed++) {
    upserts_ = 0;
    ASSERT_EQ(0, addContactsToSync(s_, all.data(), 100, 3 + changed, 0xff, changed, 1));
    EXPECT_EQ(12, upserts_);  // 100 / 9, rounded up
    std::string sql = "select count(*) from synced where u=1 and f=" + std::to_string(3 + changed);
    EXPECT_EQ(100, getIntValue(s_, sql.c_str(), 0, -1));
  }
  // With room for one row only, each row is a statement of its own.
  sqlite3_limit(s_->db, SQLITE_LIMIT_VARIABLE_NUMBER, 6);
  upserts_ = 0;
  ASSERT_EQ(0, addContactsToSync(s_, all.data(), 5, 9, 0xff, 0, 0));
  EXPECT_EQ(5, upserts_);
  EXPECT_EQ(5, getIntValue(s_, "select count(*) from synced where f=9", 0, -1));
}

TEST_F(SyncedStoreTest, FlagsFromASyncReply) {
  const uint64_t kLastRow = 3;
  put("fresh-local", 0x10005, 1);  // id 1, still to be reported
  put("same", 0x20003, 0);         // id 2
  put("resync", 0x20001, 0);       // id 3
  put("taken", 0x20001, 0);        // id 4 > kLastRow: changed after the request
  put("old", 0x20001, 0);          // id 5
  ASSERT_EQ(0, executeSQL(s_, "update synced set id=0 where address='old'") < 0);  // taken by the service
  struct Case {
    const char* address;
    uint32_t flags;
    int32_t resync;
    uint32_t returned;
    int64_t stored;
    bool moves;
  } cases[] = {
      {"new", 2, 0, 2, 0x30002, true},              // no row: added
      {"fresh-local", 2, 0, 2, 0x30002, true},      // u set: the service's flags, u cleared
      {"same", 3, 0, 3, 0x20003 + 0x10000, false},  // version differs: stored as sent
      {"resync", 2, 1, 1, 0x20001, true},           // resync: the stored flags go back, row moves
      {"taken", 2, 0, 2, 0x20001, false},           // changed after the request: kept
      {"old", 2, 0, 2, 0x30002, false},             // taken by the service: replaced
  };
  for (const Case& c : cases) {
    int64_t before = id_of(c.address);
    Blob a = text(c.address);
    EXPECT_EQ(c.returned, resetContactToSync(s_, &a, c.flags, 3, c.resync, kLastRow)) << c.address;
    EXPECT_EQ(c.stored, getSyncedFlags(s_, c.address)) << c.address;
    EXPECT_EQ(0,
              getIntValue(s_, ("select u from synced where address='" + std::string(c.address) + "'").c_str(), 0, -1))
        << c.address;
    if (before > 0) {
      EXPECT_EQ(c.moves, id_of(c.address) != before) << c.address;
    }
  }
  // Equal flags change nothing.
  int64_t id = id_of("same");
  Blob same = text("same");
  EXPECT_EQ(3u, resetContactToSync(s_, &same, 3, 3, 1, kLastRow));
  EXPECT_EQ(id, id_of("same"));
}

TEST_F(SyncedStoreTest, ARequestCarriesTheRowsOfTheFirstRowsFlags) {
  put("a1", 2, 0);
  put("a2", 2, 0);
  put("a3", 3, 0);
  put("a4", 2, 0);
  struct Case {
    uint64_t after;
    int32_t limit;
    int items;
    uint32_t tag16;
    uint64_t tag19;
  } cases[] = {
      {0, 10, 2, 2, 2},  // flags 2, 2, 3: the first two
      {0, 1, 1, 2, 1},   // the limit
      {2, 10, 1, 3, 3},  // after id 2
      {4, 10, 0, 0, 0},  // nothing after the last row
  };
  for (const Case& c : cases) {
    uint8_t buf[4096];
    ProfileRecord rec;
    memset(&rec, 0, sizeof rec);
    TlvCursor enc;
    EXPECT_EQ(0, encodeContactsToSync(s_, &enc, buf, sizeof buf, &rec, c.after, c.limit));
    ProfileRecord decoded;
    Blob items[8];
    ASSERT_LT(0, profile_decode_plain(buf, (uint32_t)enc.pos, &decoded, items, 8)) << c.after;
    EXPECT_EQ(c.items, decoded.item_count) << c.after << "/" << c.limit;
    EXPECT_EQ(c.tag16, decoded.value16) << c.after;
    EXPECT_EQ(c.tag19, decoded.value19) << c.after;
    if (c.items > 0) {
      EXPECT_EQ("a" + std::to_string(c.after + 1), std::string((char*)items[0].data, items[0].len));
    }
  }
  // A row still to be reported goes with 0x8000; its version goes as tag 13.
  put("a5", 0x40002, 1);
  uint8_t buf[4096];
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  TlvCursor enc;
  ASSERT_EQ(0, encodeContactsToSync(s_, &enc, buf, sizeof buf, &rec, 4, 10));
  ProfileRecord decoded;
  Blob items[4];
  ASSERT_LT(0, profile_decode_plain(buf, (uint32_t)enc.pos, &decoded, items, 4));
  EXPECT_EQ(1, decoded.item_count);
  EXPECT_EQ(0x8002u, decoded.value16);
  EXPECT_EQ(4, decoded.value13);
}

TEST_F(SyncedStoreTest, CheckMarksTheAddressesFound) {
  for (int i = 0; i < 10; i += 2) put("c" + std::to_string(i), 0x1f005 + i, 0);  // c0, c2, ... c8
  for (int n : {3, 10}) {                                                        // a linear search, then the map
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back("c" + std::to_string(i) + "tail");
    std::vector<Blob> a;
    for (std::string& name : names) a.push_back(Blob{7, 2, (uint8_t*)name.data()});  // counted: "cN"
    a[1].len = 0;  // only a NUL ends it: "c1tail", not stored
    int expected = 0;
    for (int i = 0; i < n; i++) expected += i % 2 == 0;
    EXPECT_EQ(expected, check_synced_contacts(s_, a.data(), n)) << n;
    for (int i = 0; i < n; i++) {
      uint16_t mark = i % 2 == 0 ? (uint16_t)(((0x1f005 + i) & 0x0fff) | 0xf000) : 0;
      EXPECT_EQ(mark, a[i].type) << n << " " << i;
    }
    EXPECT_EQ(6u, a[1].len);
  }
  // No address with text: -1, and nothing is run.
  Blob none[] = {{5, 0, nullptr}, {5, 0, (uint8_t*)""}};
  EXPECT_EQ(-1, check_synced_contacts(s_, none, 2));
  EXPECT_EQ(-1, check_synced_contacts(s_, none, 0));
}

TEST_F(SyncedStoreTest, LookUpsByAddress) {
  put("both", 3, 0);
  put("second", 2, 0);
  put("negative", (uint64_t)-1, 0);
  struct Case {
    const char* address;
    int flag1, flag2, count;
    int64_t flags;
  } cases[] = {
      {"both", 1, 1, 1, 3},
      {"second", 0, 1, 1, 2},
      {"negative", 0, 0, 1, -1},
      {"unknown", 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    Blob a = text(c.address);
    EXPECT_EQ(c.flag1, hasSyncFlag1(s_, c.address)) << c.address;
    EXPECT_EQ(c.flag2, hasSyncFlag2(s_, &a)) << c.address;
    EXPECT_EQ(c.count, countSynced(s_, &a)) << c.address;
    EXPECT_EQ(c.flags, getSyncedFlags(s_, c.address)) << c.address;
  }
  char* all = getSyncedAddresses(s_);
  ASSERT_NE(nullptr, all);
  EXPECT_STREQ("both,negative,second", all);  // in the order of the address index
  free(all);
  executeSQL(s_, "delete from synced");
  EXPECT_EQ(nullptr, getSyncedAddresses(s_));
}

}  // namespace
