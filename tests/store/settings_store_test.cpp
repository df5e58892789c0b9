// The settings table through the storage-backed engine's operations: text,
// number and binary values, deleting, counting and listing by name and by
// pattern, and names that are bound, never written into statements.
#include "store/settings_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../engine/quiet_listener.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/store_now.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// Records the settings it is told and answers stop_at's turn with -1.
class SettingLister : public QuietListener {
 public:
  int32_t on_setting(const char* name, const char* value) override {
    seen.emplace_back(name ? name : "NULL", value ? value : "NULL");
    return (int)seen.size() == stop_at ? -1 : 0;
  }
  std::vector<std::pair<std::string, std::string>> seen;
  int stop_at = 0;
};

class SettingsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = app(7);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("settings.db"));
    a->add_listener(0, &lister, 1);
  }
  std::string value_of(const char* name) {
    char* copy = nullptr;
    int rows = a->get_settings(name, &copy);
    std::string out = copy ? copy : (rows < 0 ? "<failed>" : "<none>");
    a->free_setting(copy);
    return out;
  }
  DBApp* a = nullptr;
  SettingLister lister;
};

TEST_F(SettingsTest, SetGetCountAndDeleteByNameAndPattern) {
  EXPECT_EQ(0, a->set_setting("m_im_a", "1"));  // a new name: the update changes nothing, then inserted
  EXPECT_EQ(0, a->set_setting("m_im_b", "2"));
  EXPECT_EQ(0, a->set_setting("m_im_b", "2"));  // the same value: still one changed row
  EXPECT_EQ(0, a->set_setting("m_imx", "3"));   // no "_" after "im": another name
  EXPECT_EQ(0, a->set_setting("other", "4"));
  EXPECT_EQ("2", value_of("m_im_b"));
  EXPECT_EQ(1, a->get_settings("m_im_b", nullptr));  // listed through on_setting
  EXPECT_EQ("m_im_b=2", lister.seen.back().first + "=" + lister.seen.back().second);

  struct Count {
    const char* name;
    const char* value;
    int count;
  } counts[] = {
      {"m_im_%", nullptr, 3}, {"m_im_a", nullptr, 1},  {"m_im_%", "2", 1},
      {"m_i%", "%", 3},       {"nothing", nullptr, 0}, {"m_i%", "_", 0},  // "_" is no pattern in a value without "%"
  };
  for (const Count& c : counts)
    EXPECT_EQ(c.count, a->count_settings(c.name, c.value)) << c.name << " " << (c.value ? c.value : "NULL");
  EXPECT_EQ(-1, a->count_settings(nullptr, nullptr));

  EXPECT_EQ(1, a->delete_setting("m_im_a"));
  EXPECT_EQ(0, a->delete_setting("m_im_a"));
  EXPECT_EQ(2, a->delete_setting("m_im_%"));  // m_im_b and m_imx ("_" matches any one character)
  EXPECT_EQ(0, a->count_settings("m_im%", nullptr));
  EXPECT_EQ("4", value_of("other"));
  EXPECT_EQ(-1, a->delete_setting(nullptr));
}

TEST_F(SettingsTest, NumbersAndTheirDefaults) {
  EXPECT_EQ(0, a->set_setting_int("big", 18446744073709551615ull));
  EXPECT_EQ("18446744073709551615", value_of("big"));
  EXPECT_EQ(18446744073709551615ull, a->get_setting_int("big", 5));
  EXPECT_EQ(0, a->set_setting_int("zero", 0));
  EXPECT_EQ(0u, a->get_setting_int("zero", 5));
  EXPECT_EQ(42u, a->get_setting_int("missing", 42));
  EXPECT_EQ(0, a->set_setting("word", "abc"));
  EXPECT_EQ(0u, a->get_setting_int("word", 42));
  EXPECT_EQ(0, a->set_setting("lead", "12abc"));
  EXPECT_EQ(12u, a->get_setting_int("lead", 42));
  // A binary-only row has no text value: the default.
  EXPECT_EQ(1, a->set_setting_binary("bin", "xy", 2));
  EXPECT_EQ(42u, a->get_setting_int("bin", 42));
}

TEST_F(SettingsTest, ListingVisitsEveryRowUntilANegativeAnswer) {
  RawDb raw(store_now(a)->path);
  raw.exec("delete from settings");
  for (const char* name : {"a1", "a2", "a3", "b1"}) ASSERT_EQ(0, a->set_setting(name, name));
  EXPECT_EQ(4, a->get_settings(nullptr, nullptr));
  EXPECT_EQ(4u, lister.seen.size());
  lister.seen.clear();
  lister.stop_at = 2;
  EXPECT_EQ(2, a->get_settings(nullptr, nullptr));
  EXPECT_EQ(2u, lister.seen.size());
  lister.seen.clear();
  lister.stop_at = 0;
  EXPECT_EQ(3, a->get_settings("a%", nullptr));
  for (const auto& row : lister.seen) EXPECT_EQ('a', row.first[0]);

  // With a name and a copy pointer the listener is not used; the first text
  // value is copied.
  lister.seen.clear();
  char* copy = reinterpret_cast<char*>(1);
  EXPECT_EQ(0, a->get_settings("zz", &copy));
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ(1, a->get_settings("a%", &copy));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ('a', copy[0]);
  a->free_setting(copy);
  EXPECT_TRUE(lister.seen.empty());

  // Without a listener (none kept by the engine) nothing can be listed.
  EXPECT_EQ(-1, getKeys(store_now(a), nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, getKeys(store_now(a), "a1", nullptr, nullptr));
}

TEST_F(SettingsTest, BinaryValues) {
  const unsigned char bytes[] = {0, 1, 2, 0xff, 0};
  EXPECT_EQ(1, a->set_setting_binary("blob", bytes, sizeof bytes));
  EXPECT_EQ(1, a->set_setting_binary("blob", bytes, 3));  // replaced
  Blob out = {0, 99, reinterpret_cast<uint8_t*>(1)};
  ASSERT_EQ(0, a->get_setting_binary("blob", &out));
  ASSERT_EQ(3u, out.len);
  EXPECT_EQ(0, memcmp(out.data, bytes, 3));
  EXPECT_EQ(0, out.data[3]);  // a NUL after the bytes
  free(out.data);
  // The text value and the binary value of one name live side by side.
  EXPECT_EQ(0, a->set_setting("blob", "text"));
  ASSERT_EQ(0, a->get_setting_binary("blob", &out));
  EXPECT_EQ(3u, out.len);
  free(out.data);
  ASSERT_EQ(0, a->get_setting_binary("missing", &out));
  EXPECT_EQ(nullptr, out.data);
  EXPECT_EQ(0u, out.len);
  ASSERT_EQ(0, a->get_setting_binary("other", &out));  // a text-only row: empty
  EXPECT_EQ(nullptr, out.data);

  EXPECT_EQ(-1, a->set_setting_binary(nullptr, bytes, 3));
  EXPECT_EQ(-1, a->set_setting_binary("x", nullptr, 3));
  EXPECT_EQ(-1, a->set_setting_binary("x", bytes, 0));
  EXPECT_EQ(-1, a->set_setting_binary("x", bytes, -4));
}

TEST_F(SettingsTest, NamesAndPatternsWithQuotesAreData) {
  const char* odd[] = {"it's", "a'; delete from settings; --", "%' or '1'='1", "\"q\""};
  for (const char* name : odd) ASSERT_EQ(0, a->set_setting(name, name)) << name;
  int before = a->count_settings("%", nullptr);
  for (const char* name : odd) {
    EXPECT_EQ(name, value_of(name));
    EXPECT_EQ(1, a->count_settings(name, name)) << name;
  }
  EXPECT_EQ(1, a->delete_setting("it's"));
  EXPECT_EQ(0, a->delete_setting("x' or name like '%"));
  EXPECT_EQ(1, a->delete_setting("%' or '1'='1"));  // a pattern: matches only itself here
  EXPECT_EQ(before - 2, a->count_settings("%", nullptr));
  EXPECT_EQ("18", value_of("dbschema"));
}

TEST_F(SettingsTest, WithoutAStoreEveryOperationFails) {
  DBApp* none = app(8);
  ASSERT_NE(nullptr, none);
  char* copy = nullptr;
  Blob out = {0, 5, reinterpret_cast<uint8_t*>(1)};
  EXPECT_EQ(-1, none->set_setting("a", "b"));
  EXPECT_EQ(-1, none->delete_setting("a"));
  EXPECT_EQ(-1, none->get_settings("a", &copy));
  EXPECT_EQ(-1, none->set_setting_int("a", 1));
  EXPECT_EQ(9u, none->get_setting_int("a", 9));
  EXPECT_EQ(-1, none->count_settings("a", nullptr));
  EXPECT_EQ(-1, none->set_setting_binary("a", "b", 1));
  EXPECT_EQ(-1, none->get_setting_binary("a", &out));
  EXPECT_EQ(nullptr, out.data);
  EXPECT_EQ(0, none->free_setting(nullptr));
}

TEST_F(SettingsTest, StepFailureIsLoggedAndGivesZero) {
  // A read-only table cannot take the write: a trigger refuses it.
  RawDb raw(store_now(a)->path);
  raw.exec("create trigger no_vb before insert on settings when new.name='locked' begin select raise(abort, 'no'); "
           "end");
  LogCapture log;
  EXPECT_EQ(0, a->set_setting_binary("locked", "x", 1));
  EXPECT_TRUE(log.contains("(setKeyBinary): sql error in update: insert or replace into settings"));
  EXPECT_EQ(-1, a->set_setting("locked", "x"));
  EXPECT_TRUE(log.contains("(insertOrUpdateKey): sql error in update: insert or ignore into settings"));
}

}  // namespace
