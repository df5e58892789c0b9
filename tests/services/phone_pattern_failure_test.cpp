// A pattern that does not compile is marked failed once; its type stops
// matching and the rest of its country keeps working. A program of its own:
// the pattern must not have been compiled before the engine is swapped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "services/phone.h"

namespace {

std::string g_refused;  // the text the test engine refuses
std::atomic<int> g_refusals{0};

void* refusing_compile(const char* text) {
  if (g_refused == text) {
    g_refusals++;
    return nullptr;
  }
  return phone_regex_engine_default()->compile(text);
}

int passing_match(void* code, const char* subject) { return phone_regex_engine_default()->match(code, subject); }

const PhoneRegexEngine kRefusing = {refusing_compile, passing_match};

TEST(PhonePatternFailure, MarkedOnceAndTheCountryStillWorks) {
  PhoneCountry* de = find_country("DE");
  ASSERT_NE(nullptr, de);
  PhonePattern* mobile = nullptr;
  for (uint32_t i = 0; i < de->pattern_count; i++) {
    if (phone_patterns[de->first_pattern + i].type == PHONE_TYPE_MOBILE)
      mobile = &phone_patterns[de->first_pattern + i];
  }
  ASSERT_NE(nullptr, mobile);
  char text[4096];
  ASSERT_GT(phone_pool_text(phone_pattern_pool, phone_pattern_pool_size, mobile->offset, text, sizeof text), 0);
  g_refused = text;
  phone_set_regex_engine(&kRefusing);

  const uint32_t flags = PHONE_MASK_ALL | PHONE_NO_COUNT | PHONE_NO_DEFAULT | PHONE_FORMAT;
  PhoneParse p{};
  for (int round = 0; round < 3; round++) {
    // A mobile number: only the general pattern is left to match it.
    EXPECT_EQ(0, parse_number("+49 1512 3456789", flags, nullptr, &p));
    EXPECT_EQ(PHONE_TYPE_GENERAL, p.pattern->type);
    // Fixed-line numbers are unaffected.
    EXPECT_EQ(PHONE_TYPE_FIXED, parse_number("+49 30 123456", flags, nullptr, &p));
    EXPECT_STREQ("+49 30 123456", p.formatted);
  }
  EXPECT_EQ(1, g_refusals.load());
  EXPECT_EQ(1, mobile->failed.load());
  EXPECT_EQ(nullptr, mobile->compiled.load());
  phone_set_regex_engine(nullptr);
}

}  // namespace
