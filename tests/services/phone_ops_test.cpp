// The phone-number operations of the utilities interface: the network's
// country, the own number and country, country look-ups and parsing into
// the application's record, with the names a sync keeps.
#include <gtest/gtest.h>

#include <string>

#include "services/phone_sync_fixture.h"

using namespace ps;

namespace {

// A record full of leftovers, its spare byte set.
PhoneNumberInfo stale_info() {
  PhoneNumberInfo info;
  memset(&info, 0x5A, sizeof info);
  info.digits[sizeof info.digits - 1] = 0;
  info.formatted[sizeof info.formatted - 1] = 0;
  info.contact_name = "stale";
  info.country_name = "stale";
  info.iso = "ZZ";
  info.national = "stale";
  info.spare = 0xA5;
  return info;
}

void expect_country(const PhoneNumberInfo& info, int code, const char* iso) {
  EXPECT_EQ(code, info.calling_code);
  EXPECT_STREQ(iso, info.iso);
  EXPECT_NE(nullptr, info.country_name);
  EXPECT_EQ(0xA5, info.spare);  // the application's byte is never touched
  EXPECT_EQ(nullptr, info.contact_name);
  EXPECT_EQ(nullptr, info.national);
  EXPECT_STREQ("", info.digits);
}

class PhoneOpsTest : public PhoneSyncTest {};

TEST_F(PhoneOpsTest, NetworkOwnNumberAndOwnCountrySetAndReadBack) {
  SyncApp* e = engine(nullptr);
  IKestroUtils* u = query_utils(e);
  EXPECT_EQ(49, u->phone_set_mcc(262));
  EXPECT_EQ(49, get_calling_code(1));
  EXPECT_EQ(-1, u->phone_set_mcc(999));
  EXPECT_EQ(-1, u->phone_set_mcc(0));
  EXPECT_EQ(0, get_calling_code(1));

  struct Case {
    const char* what;
    std::function<int32_t(PhoneNumberInfo*)> op;
    int32_t result;
    int code;  // own calling code afterwards (and the record's)
    const char* iso;
  } cases[] = {
      {"own number", [&](PhoneNumberInfo* i) { return u->phone_set_own_number("+33 6 12 34 56 78", nullptr, i); }, 0,
       33, "FR"},
      {"national own number and country",
       [&](PhoneNumberInfo* i) { return u->phone_set_own_number("030 123456", "DE", i); }, 0, 49, "DE"},
      {"own number that does not parse", [&](PhoneNumberInfo* i) { return u->phone_set_own_number("+", nullptr, i); },
       -1, 49, nullptr},
      {"own country by ISO code", [&](PhoneNumberInfo* i) { return u->phone_set_country("JP", i); }, 0, 81, "JP"},
      {"own country by calling code", [&](PhoneNumberInfo* i) { return u->phone_set_country("44", i); }, 0, 44, "GB"},
      {"unknown country", [&](PhoneNumberInfo* i) { return u->phone_set_country("XX", i); }, -1, 44, nullptr},
      {"blank country", [&](PhoneNumberInfo* i) { return u->phone_set_country("", i); }, -1, 44, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneNumberInfo info = stale_info();
    EXPECT_EQ(c.result, c.op(&info));
    EXPECT_EQ(c.code, get_calling_code(0));
    if (c.result == 0) {
      expect_country(info, c.code, c.iso);
    } else {
      EXPECT_EQ(0, info.calling_code);  // cleared all the same
      EXPECT_EQ(nullptr, info.iso);
      EXPECT_EQ(0xA5, info.spare);
    }
  }
  // The own country is read back for a blank text.
  PhoneNumberInfo info = stale_info();
  ASSERT_EQ(0, u->phone_get_country("  ", &info));
  expect_country(info, 44, "GB");
  EXPECT_EQ(1, phone_sync_of(e)->own_known);
}

TEST_F(PhoneOpsTest, NoCountryForgetsTheOwnAndTheNetworksCountry) {
  SyncApp* e = engine(nullptr);
  IKestroUtils* u = query_utils(e);
  PhoneNumberInfo info = stale_info();
  ASSERT_EQ(0, u->phone_set_country("JP", &info));
  ASSERT_EQ(49, u->phone_set_mcc(262));
  ASSERT_EQ(81, get_calling_code(0));

  info = stale_info();
  EXPECT_EQ(-1, u->phone_set_country(nullptr, &info));
  EXPECT_EQ(0, info.calling_code);
  EXPECT_EQ(0xA5, info.spare);
  EXPECT_EQ(0, get_calling_code(0));
  EXPECT_EQ(0, get_calling_code(1));
  // Nothing is left to give a number without its calling code a country.
  EXPECT_EQ(0, default_calling_code(0));
}

TEST_F(PhoneOpsTest, CountryLookups) {
  SyncApp* e = engine(nullptr);
  IKestroUtils* u = query_utils(e);
  struct Case {
    const char* text;
    int mcc;  // -1: look the text up instead
    int32_t result;
    int code;
    const char* iso;
  } cases[] = {
      {"FR", -1, 0, 33, "FR"},      {"49", -1, 0, 49, "DE"},      {"7", -1, 0, 7, "RU"},
      {"XX", -1, -1, 0, nullptr},   {nullptr, 440, 0, 81, "JP"},  {nullptr, 310, 0, 1, nullptr},
      {nullptr, 1, -1, 0, nullptr}, {nullptr, 0, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : std::to_string(c.mcc));
    PhoneNumberInfo info = stale_info();
    int32_t r = c.mcc < 0 ? u->phone_get_country(c.text, &info) : u->phone_get_country_by_mcc(c.mcc, &info);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(c.code, info.calling_code);
    if (c.iso) {
      EXPECT_STREQ(c.iso, info.iso);
    }
    if (r < 0) {
      EXPECT_EQ(nullptr, info.country_name);
    }
    EXPECT_EQ(0xA5, info.spare);
  }
  EXPECT_EQ(-1, u->phone_unsupported(1, 2, 3));
  // Without an own country a blank text finds the network's: the one the
  // application set with set_network_operator, applied by the look-up.
  e->set_network_operator(208, 1, "op");
  PhoneNumberInfo info = stale_info();
  EXPECT_EQ(0, u->phone_get_country_by_mcc(262, &info));
  EXPECT_EQ(49, info.calling_code);
  EXPECT_EQ(33, get_calling_code(1));
  ASSERT_EQ(0, u->phone_get_country(nullptr, &info));
  EXPECT_STREQ("FR", info.iso);
}

TEST_F(PhoneOpsTest, PrepareAppliesTheNetworkAndTheStoredDefault) {
  SyncApp* e = engine(nullptr);
  e->get_session_state()->phone_country = 41;
  e->set_network_operator(234, 10, "op");
  EXPECT_EQ((int32_t)PHONE_DEFAULT_FLAGS, query_utils(e)->phone_prepare());
  EXPECT_EQ(44, get_calling_code(1));
  EXPECT_EQ(41, get_calling_code(2));
}

TEST_F(PhoneOpsTest, ParseWritesIntoTheRecord) {
  SyncApp* e = engine(nullptr);
  IKestroUtils* u = query_utils(e);
  PhoneNumberInfo info = stale_info();
  int32_t r = u->phone_parse("+49 30 123456", PHONE_MASK_ALL | PHONE_FORMAT | kNoCount, nullptr, &info);
  EXPECT_EQ(PHONE_TYPE_FIXED, r);
  EXPECT_STREQ("4930123456", info.digits);
  EXPECT_STREQ("+49 30 123456", info.formatted);
  EXPECT_EQ(49, info.calling_code);
  EXPECT_STREQ("DE", info.iso);
  EXPECT_EQ(info.digits + 2, info.national);
  EXPECT_EQ(nullptr, info.contact_name);  // no sync knows the number
  EXPECT_EQ(0xA5, info.spare);

  // A national number takes the country given.
  r = u->phone_parse("030 123456", kNoCount, "DE", &info);
  EXPECT_LT(0, r);
  EXPECT_STREQ("4930123456", info.digits);
  EXPECT_STREQ("", info.formatted);  // not asked to format

  // Refused: blank text, no record.
  EXPECT_EQ(-1, u->phone_parse("", 0, nullptr, &info));
  EXPECT_EQ(-1, u->phone_parse(nullptr, 0, nullptr, &info));
  EXPECT_EQ(-1, u->phone_parse("+49 30 123456", 0, nullptr, nullptr));
  // An invalid number: the record is written into, not cleared.
  info = stale_info();
  EXPECT_EQ(-1, u->phone_parse("+49 1", kNoCount, nullptr, &info));
  EXPECT_STREQ("491", info.digits);
  EXPECT_STREQ("ZZ", info.iso);
}

TEST_F(PhoneOpsTest, ParseFindsTheNamesOfTheOpenAndThePreviousSync) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  IKestroUtils* u = query_utils(e);
  uint32_t mode = kAllToApp | PHONE_SYNC_KEEP_NAMES;
  ASSERT_EQ(0, u->contacts_sync_begin(kNoCount, mode, 0));
  u->contacts_sync_add("+49 30 123456", "Anna");
  u->contacts_sync_add("+49 30 654321", " ");
  PhoneNumberInfo info = stale_info();
  // The name only: a name found gives 0, none -1.
  EXPECT_EQ(0, u->phone_parse("+49 (30) 123-456", PHONE_NAME_ONLY, nullptr, &info));
  EXPECT_STREQ("Anna", info.contact_name);
  EXPECT_EQ(-1, u->phone_parse("+49 30 654321", PHONE_NAME_ONLY, nullptr, &info));  // a blank name is none
  EXPECT_EQ(nullptr, info.contact_name);
  info.contact_name = "stale";
  EXPECT_EQ(-1, u->phone_parse("no digits", PHONE_NAME_ONLY, nullptr, &info));
  EXPECT_STREQ("stale", info.contact_name);  // no number: nothing written
  ASSERT_EQ(2, u->contacts_sync_end());

  // After the end the previous sync's names serve; a national text finds
  // the name through its canonical number.
  info = stale_info();
  EXPECT_EQ(PHONE_TYPE_FIXED, u->phone_parse("030 123456", kNoCount, "DE", &info));
  EXPECT_STREQ("Anna", info.contact_name);
  EXPECT_EQ(0, u->phone_parse("+4930123456", PHONE_NAME_ONLY, nullptr, &info));
  EXPECT_STREQ("Anna", info.contact_name);
}

// A name the record was given stays readable after the lists it came from
// are gone: the next sync's end, and a reset.
TEST_F(PhoneOpsTest, ANameGivenOutOutlivesTheSyncThatKeptIt) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  IKestroUtils* u = query_utils(e);
  uint32_t mode = kAllToApp | PHONE_SYNC_KEEP_NAMES;
  struct Step {
    const char* name;  // the name the sync keeps for the number
    bool reset;        // a reset follows the sync
  } steps[] = {{"Anna", false}, {"Anna", false}, {"Anna B.", true}, {"Bert", false}};
  std::vector<PhoneNumberInfo> given;
  std::vector<std::string> names;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(0, u->contacts_sync_begin(kNoCount, mode, 0));
    u->contacts_sync_add("+49 30 123456", st.name);
    ASSERT_LE(0, u->contacts_sync_end());
    if (st.reset) {
      EXPECT_EQ(0, u->contacts_sync_reset());
    }
    PhoneNumberInfo info = stale_info();
    int found = u->phone_parse("+49 30 123456", PHONE_NAME_ONLY, nullptr, &info);
    EXPECT_EQ(st.reset ? -1 : 0, found);
    if (found != 0) continue;
    given.push_back(info);
    names.push_back(st.name);
    for (size_t i = 0; i < given.size(); i++) EXPECT_STREQ(names[i].c_str(), given[i].contact_name) << i;
  }
  EXPECT_EQ(given[0].contact_name, given[1].contact_name);  // an unchanged name is copied once
}

}  // namespace
