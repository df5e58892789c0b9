// Writers on several threads over one store connection each report their
// own statement's change count, never one of another thread's statement.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/message_store.h"
#include "store/settings_store.h"
#include "store_fixture.h"

using store_test::StoreTest;

namespace {

// Four threads run updates that change 1, 50, 1 and 7 rows through one shared MessageStore, so a
// count picked up from another thread's statement mostly shows as a wrong number. Mismatches add
// up in an atomic, checked once the threads have joined.
class StoreConcurrencyTest : public StoreTest {};

TEST_F(StoreConcurrencyTest, ChangeCountsBelongToTheirOwnStatements) {
  MessageStore* s = open_store("counts.db");
  ASSERT_EQ(1, isOpen(s));
  // Without waiting for disk syncs, the 1,600 small commits below stay quick.
  executeSQL(s, "pragma synchronous=off");
  ASSERT_EQ(0, executeSQL(s, "create table one (v integer)"));
  ASSERT_EQ(0, executeSQL(s, "create table many (v integer)"));
  ASSERT_EQ(1, executeSQL(s, "insert into one values (0)"));
  std::string rows = "insert into many values (0)";
  // Starts at 1 because the string already holds one row: 1 + 49 = 50.
  for (int i = 1; i < 50; i++) rows += ", (0)";
  ASSERT_EQ(50, executeSQL(s, rows.c_str()));
  ASSERT_EQ(0, setKey(s, "counter", "0"));

  const int kRounds = 400;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++)
      if (executeSQL(s, "update one set v=v+1") != 1) wrong++;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++)
      if (executeSQL(s, "update many set v=v+1") != 50) wrong++;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++)
      if (insertOrUpdateKey(s, "counter", std::to_string(i).c_str(), 0) != 1) wrong++;
  });
  // Rowids 1 to 7 of the table whose 50 rows another thread updates.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++)
      if (executeSQL(s, "update many set v=v+1 where rowid <= 7") != 7) wrong++;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  // Counts alone could hide a lost update: 400 increments from 0 must leave 400.
  EXPECT_EQ(kRounds, getIntValue(s, "select v from one", 0, -1));
}

}  // namespace
