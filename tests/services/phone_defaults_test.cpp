// The process-wide defaults of the phone-number module: own, network and
// stored default calling codes, and the majority country learnt from the
// numbers counted. A program of its own, as the statistics are process-wide.
#include <gtest/gtest.h>

#include "services/phone.h"

namespace {

// One test: its steps build on the statistics of the ones before.
TEST(PhoneDefaults, CodesAndTheMajorityCountry) {
  // Nothing known: a national number is validated as given only.
  EXPECT_EQ(0, default_country());
  EXPECT_EQ(nullptr, find_country_or_default(""));
  PhoneParse p{};
  EXPECT_EQ(-1, parse_number("415 555 0123", 0, nullptr, &p));

  // The stored default accepts valid calling codes only.
  EXPECT_EQ(-1, set_default_calling_code(999));
  EXPECT_EQ(-1, set_default_calling_code(0));
  EXPECT_EQ(0, set_default_calling_code(49));
  EXPECT_EQ(49, get_calling_code(2));
  EXPECT_EQ(49, default_country());  // too few numbers counted
  EXPECT_STREQ("DE", find_country_or_default("  ")->iso);

  // Network and own codes come first.
  EXPECT_EQ(44, set_network_mcc(234));
  EXPECT_EQ(44, get_calling_code(1));
  EXPECT_EQ(-1, set_network_mcc(201));
  EXPECT_EQ(44, get_calling_code(1));
  EXPECT_STREQ("GB", find_country_or_default(nullptr)->iso);
  EXPECT_EQ(33, set_own_country("FR"));
  EXPECT_EQ(33, default_calling_code(0));
  EXPECT_EQ(0, default_calling_code(PHONE_NO_DEFAULT));
  EXPECT_STREQ("FR", find_country_or_default("")->iso);
  EXPECT_EQ(-1, set_own_country("XX"));
  EXPECT_STREQ("IT", find_country_or_default("IT")->iso);
  // A national number is tried with the own code.
  EXPECT_EQ(PHONE_TYPE_MOBILE, parse_number("06 12 34 56 78", PHONE_FORMAT | PHONE_NO_COUNT, nullptr, &p));
  EXPECT_STREQ("33612345678", p.digits);
  EXPECT_STREQ("+33 6 12 34 56 78", p.formatted);
  EXPECT_EQ(0, set_own_country(nullptr));  // clears own, network code and MCC
  EXPECT_EQ(0, get_calling_code(0));
  EXPECT_EQ(0, get_calling_code(1));
  EXPECT_EQ(-1, set_network_mcc(0));

  // The own number sets the own code (and is the first number counted).
  ASSERT_NE(nullptr, parse_own_number("+46 70 123 45 67", nullptr));
  EXPECT_EQ(46, get_calling_code(0));
  EXPECT_EQ(nullptr, parse_own_number(nullptr, nullptr));
  EXPECT_EQ(0, get_calling_code(0));
  ASSERT_EQ(0, set_default_calling_code(1));

  // Ten counted numbers: the own number above, six in the United States (one
  // of them in a territory, counted for its main country as well), three
  // elsewhere.
  const char* counted[] = {"+1 201-555-0123", "+1 202-555-0123", "+1 212-555-0123",
                           "+1 268-464-1234", "+1 305-555-0123", "+1 415-555-0123",
                           "+49 30 123456",   "+44 7400 123456", "+33 6 12 34 56 78"};
  for (int i = 0; i < 8; i++) ASSERT_GE(parse_number(counted[i], 0, nullptr, &p), 1) << counted[i];
  ASSERT_EQ(0, set_default_calling_code(49));
  EXPECT_EQ(49, default_country());  // nine counted: the stored default still
  ASSERT_GE(parse_number(counted[8], 0, nullptr, &p), 1);
  EXPECT_EQ(1, default_country());
  EXPECT_EQ(6u, find_country("US")->usage);
  EXPECT_EQ(1u, find_country("AG")->usage);
  // Numbers not counted leave the statistics alone.
  EXPECT_GE(parse_number("+49 30 123456", PHONE_NO_COUNT, nullptr, &p), 1);
  EXPECT_EQ(6u, find_country("US")->usage);

  // National numbers are now also tried with the majority country's code.
  EXPECT_EQ(PHONE_TYPE_FIXED, parse_number("415 555 0123", PHONE_FORMAT | PHONE_NO_COUNT, nullptr, &p));
  EXPECT_STREQ("14155550123", p.digits);
  EXPECT_STREQ("+1 415-555-0123", p.formatted);
  // Not with PHONE_NO_DEFAULT.
  EXPECT_EQ(-1, parse_number("415 555 0123", PHONE_NO_DEFAULT | PHONE_NO_COUNT, nullptr, &p));
}

}  // namespace
