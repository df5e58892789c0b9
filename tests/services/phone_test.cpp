// Phone numbers: normalising, the packer, country and MCC lookups, the
// prefix-length table, validation, trimming and formatting. Every parse
// here passes PHONE_NO_COUNT (or a country text, which implies it), so the
// usage statistics stay untouched (phone_defaults_test covers them).
#include "services/phone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t kQuiet = PHONE_NO_COUNT | PHONE_NO_DEFAULT;

// ---- Normalising ------------------------------------------------------------

struct NormCase {
  const char* text;
  uint32_t flags;
  int result;
  const char* digits;  // when result >= 0
};

TEST(PhoneNormalize, Table) {
  const std::string d19 = "1234567890123456789", d20 = d19 + "0", d21 = d20 + "1";
  const NormCase cases[] = {
      {"+1 (212) 555-0100", 0, 1, "12125550100"},
      {"0044 20 7946 0000", 0, 1, "442079460000"},
      {"030 12345", 0, 0, "3012345"},
      {"tel:+44-20-7946-0000", 0, 1, "442079460000"},
      {"TEL:+1.212.555.0100", 0, 1, "12125550100"},
      {"  \xc2\xa0+49 30 123456", 0, 1, "4930123456"},
      {"++49 30 123456", 0, 1, "4930123456"},
      {"?49 30 123456", 0, 1, "4930123456"},
      {"011 44 20 7946 0000", 0, 1, "442079460000"},  // zero-one-one form
      {"011 4420", 0, 0, "114420"},                   // too short for it: one zero dropped
      {"00 49 30 123456", 0, 1, "4930123456"},
      {"000 49 30", 0, 1, "4930"},
      {"0 30 12345", 0, 0, "3012345"},
      {"212 555 0100", 0, 0, "2125550100"},
      {"(212) 555.0100", 0, 0, "2125550100"},
      {"+1 212 555 0100;ext=5", 0, 1, "12125550100"},
      {"+1 212 555 0100*5", 0, 1, "12125550100"},
      {"+1 212 555 0100,5", 0, 1, "12125550100"},
      {"+1 212 555 0100#", 0, 1, "12125550100"},
      {"1 +212", 0, -1, nullptr},   // '+' after a digit
      {"0+49 30", 0, -1, nullptr},  // '+' after a leading zero
      {" (+49) 30", 0, 1, "4930"},  // '+' before any digit
      {"+1 212 555 0100 x5", 0, -1, nullptr},
      {"+1 212 555 0100 x5", PHONE_SKIP_BAD, 1, "121255501005"},
      {"+1/212/555", 0, -1, nullptr},
      {"+1/212/555", PHONE_SKIP_BAD, 1, "1212555"},
      {"", 0, -1, nullptr},
      {"+", 0, -1, nullptr},
      {"000", 0, -1, nullptr},
      {d19.c_str(), 0, 0, d19.c_str()},
      {d19.c_str(), PHONE_LENGTH_POSSIBLE, 0, d19.c_str()},
      {d20.c_str(), 0, -1, nullptr},
      {d20.c_str(), PHONE_LENGTH_POSSIBLE, 0, d20.c_str()},
      {d20.c_str(), PHONE_SHORTER, 0, d20.c_str()},
      {d21.c_str(), PHONE_LENGTH_POSSIBLE, 0, d20.c_str()},  // the 20th digit ends the number
      {d21.c_str(), 0, -1, nullptr},
  };
  for (const NormCase& c : cases) {
    char digits[PHONE_NUMBER_MAX + 1];
    memset(digits, 'z', sizeof digits);
    int rc = normalize_number(c.text, digits, c.flags);
    EXPECT_EQ(c.result, rc) << "[" << c.text << "] flags " << std::hex << c.flags;
    if (c.result >= 0 && rc >= 0) {
      EXPECT_STREQ(c.digits, digits) << "[" << c.text << "]";
    }
  }
}

// ---- Packer -----------------------------------------------------------------

TEST(PhonePackString, WidthsRoundTripAndErrors) {
  PackString ps;
  EXPECT_EQ(0, pack_string_init(&ps, "abc"));
  EXPECT_EQ(3, ps.bits);
  EXPECT_EQ(0, pack_string_init(&ps, "0123456789abcdef"));
  EXPECT_EQ(5, ps.bits);
  EXPECT_EQ(0, pack_string_init(&ps, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  EXPECT_EQ(6, ps.bits);
  EXPECT_EQ(-1, pack_string_init(&ps, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!"));

  ASSERT_EQ(0, pack_string_init(&ps, phone_alphabet));
  ASSERT_EQ(5, ps.bits);
  const char* text = "(?:1[0-9]|2\\d{3})$";
  uint8_t packed[64];
  int n = pack_string_compress(&ps, text, packed, sizeof packed);
  EXPECT_EQ((int)((strlen(text) + 1) * 5 + 7) / 8, n);
  char out[64];
  EXPECT_EQ((int)strlen(text), pack_string_decompress(&ps, packed, out, sizeof out));
  EXPECT_STREQ(text, out);
  EXPECT_EQ(-1, pack_string_decompress(&ps, packed, out, strlen(text)));  // no room for the NUL
  EXPECT_EQ(-1, pack_string_compress(&ps, text, packed, 3));
  EXPECT_EQ(-1, pack_string_compress(&ps, "12a", packed, sizeof packed));  // 'a' is not in the alphabet
  const uint8_t unassigned[] = {0x1F, 0, 0, 0};                            // symbol 31 has no character
  EXPECT_EQ(-1, pack_string_decompress(&ps, unassigned, out, sizeof out));
}

// ---- Countries, MCCs and prefixes --------------------------------------------

TEST(PhoneCountry, LookupsByIsoKeyAndCode) {
  struct {
    const char* text;
    const char* iso;  // nullptr: none
  } cases[] = {
      {"US", "US"},   {"de", nullptr},  {"1", "US"},      {"44", "GB"},      {"7", "RU"},    {"358", "FI"},
      {"1268", "AG"}, {"441624", "IM"}, {"999", nullptr}, {"999", nullptr},  {"0", nullptr}, {"", nullptr},
      {"GG", "GG"},   {"001", nullptr}, {"800", "001"},   {"1000", nullptr},
  };
  for (const auto& c : cases) {
    PhoneCountry* row = find_country(c.text);
    if (!c.iso) {
      EXPECT_EQ(nullptr, row) << c.text;
    } else {
      ASSERT_NE(nullptr, row) << c.text;
      EXPECT_STREQ(c.iso, row->iso) << c.text;
    }
  }
  // Main rows head their key's chain; territories point at them.
  PhoneCountry* gb = find_country("GB");
  PhoneCountry* gg = find_country("GG");
  ASSERT_TRUE(gb && gg);
  EXPECT_TRUE(gb->flags & PHONE_MAIN_ROW);
  EXPECT_EQ(nullptr, gb->main);
  EXPECT_EQ(gb, gg->main);
  EXPECT_EQ(find_country("US"), find_country("AG")->main);
  int chain = 0;
  for (PhoneCountry* r = find_country("44"); r; r = r->next) chain++;
  EXPECT_EQ(3, chain);  // GB, then GG and JE (the Isle of Man has keys of its own)

  struct {
    const char* digits;
    const char* iso;
  } numbers[] = {{"12684641234", "AG"}, {"12015550123", "US"}, {"441624456789", "IM"}, {"447400123456", "GB"},
                 {"77710009998", "KZ"}, {"79123456789", "RU"}, {"358181234567", "AX"}, {"0123", nullptr}};
  for (const auto& n : numbers) {
    PhoneCountry* row = find_country_by_number(n.digits, phone_key_length(n.digits));
    if (!n.iso) {
      EXPECT_EQ(nullptr, row) << n.digits;
    } else {
      ASSERT_NE(nullptr, row) << n.digits;
      EXPECT_STREQ(n.iso, row->iso) << n.digits;
    }
  }
}

TEST(PhoneCountry, MobileCountryCodes) {
  const int cases[][2] = {{202, 30}, {234, 44}, {310, 1}, {311, 1}, {404, 91}, {748, 598},
                          {262, 49}, {250, 7},  {201, 0}, {751, 0}, {0, 0},    {203, 0}};
  for (const auto& c : cases) EXPECT_EQ(c[1], mcc_calling_code(c[0])) << c[0];
  int set = 0;
  for (int mcc = PHONE_MCC_FIRST; mcc <= PHONE_MCC_LAST; mcc++) set += mcc_calling_code(mcc) != 0;
  EXPECT_GT(set, 140);  // the MCCs the provider database knows
  ASSERT_NE(nullptr, find_country_by_mcc(202));
  EXPECT_STREQ("GR", find_country_by_mcc(202)->iso);
  EXPECT_STREQ("US", find_country_by_mcc(311)->iso);
  EXPECT_EQ(nullptr, find_country_by_mcc(201));
}

TEST(PhoneCountry, PrefixLengthTable) {
  EXPECT_EQ(4, phone_key_length("12684641234"));   // Antigua: 1268
  EXPECT_EQ(5, phone_key_length("358181234567"));  // Aland: 35818
  EXPECT_EQ(6, phone_key_length("441624456789"));  // Isle of Man: 441624
  EXPECT_EQ(7, phone_key_length("447457612345"));  // Isle of Man: 4474576
  EXPECT_EQ(2, phone_key_length("4930123456"));    // Germany: only 49
  EXPECT_EQ(4, phone_key_length("2908999"));       // Tristan da Cunha: 2908 under Saint Helena's 290
  EXPECT_EQ(3, phone_key_length("99"));            // nothing known: three digits
}

// ---- Validation ---------------------------------------------------------------

TEST(PhoneValidate, ResultsDistancesAndTheEightDigitRule) {
  NumberCheck c;
  EXPECT_EQ(1, is_valid_number("12015550123", PHONE_MASK_ALL, &c));
  EXPECT_EQ(PHONE_TYPE_FIXED, c.result);
  EXPECT_STREQ("US", c.country->iso);
  EXPECT_EQ(0, c.distance);
  EXPECT_EQ(1, is_valid_number("447400123456", PHONE_MASK_ALL, &c));
  EXPECT_EQ(PHONE_TYPE_MOBILE, c.result);
  // Mobile only: a fixed-line number is not one.
  EXPECT_EQ(-1, is_valid_number("4930123456", PHONE_MASK_MOBILE, &c));
  // The general pattern alone gives "possible".
  EXPECT_EQ(0, is_valid_number("4930123456", PHONE_MASK_GENERAL, &c));
  EXPECT_EQ(0, c.result);
  EXPECT_EQ(PHONE_TYPE_GENERAL, c.pattern->type);
  // Eight digits in all are invalid whatever the pattern (Tristan da Cunha's are 4 national digits).
  EXPECT_EQ(-1, is_valid_number("29089990", PHONE_MASK_ALL, &c));
  EXPECT_EQ(-1, is_valid_number("2908999", PHONE_MASK_ALL, &c));
  EXPECT_EQ(-1, is_valid_number("99912345678", PHONE_MASK_ALL, &c));  // no country
  // Longer and shorter than every length: that many digits away, either way.
  EXPECT_EQ(0, is_valid_number("1201555012345", PHONE_MASK_ALL | PHONE_LENGTH_POSSIBLE, &c));
  EXPECT_EQ(2, c.distance);
  EXPECT_EQ(-1, is_valid_number("1201555012345", PHONE_MASK_ALL, &c));
  EXPECT_EQ(0, is_valid_number("12015550123456", PHONE_MASK_ALL | PHONE_LENGTH_POSSIBLE, &c));
  EXPECT_EQ(3, c.distance);
}

TEST(PhoneParse, TrimToTheNearestShorterLength) {
  PhoneParse p{};
  // Default flags look for a shorter valid length and cut to it.
  EXPECT_EQ(PHONE_TYPE_FIXED, parse_number("+1 201 555 01234", kQuiet, nullptr, &p));
  EXPECT_STREQ("12015550123", p.digits);
  EXPECT_STREQ("2015550123", p.national);
  // Without PHONE_CUT the number is cut but only possible.
  EXPECT_EQ(0, parse_number("+1 201 555 01234", kQuiet | PHONE_MASK_ALL | PHONE_SHORTER, nullptr, &p));
  EXPECT_STREQ("12015550123", p.digits);
  // Strict: invalid.
  EXPECT_EQ(-1, parse_number("+1 201 555 01234", kQuiet | PHONE_MASK_ALL, nullptr, &p));
  EXPECT_EQ(nullptr, p.national);
}

TEST(PhoneParse, NationalNumbersWithACountryText) {
  PhoneParse p{};
  EXPECT_EQ(PHONE_TYPE_FIXED, parse_number("030 123456", PHONE_FORMAT, "DE", &p));
  EXPECT_STREQ("4930123456", p.digits);
  EXPECT_STREQ("+49 30 123456", p.formatted);
  // Digits that already begin with the code are tried as given, then with the code in front.
  EXPECT_EQ(PHONE_TYPE_MOBILE, parse_number("07400 123456", kQuiet | PHONE_FORMAT, "44", &p));
  EXPECT_STREQ("447400123456", p.digits);
  EXPECT_STREQ("+44 7400 123456", p.formatted);
  EXPECT_EQ(-1, parse_number("030 123456", kQuiet, "XX", &p));
  // With no country text, no own, network or default code a national number is taken as given.
  EXPECT_EQ(-1, parse_number("030 123456", kQuiet, nullptr, &p));
  EXPECT_EQ(0, parse_number("030 123456", kQuiet | PHONE_NORMALISE_ONLY, nullptr, &p));
  EXPECT_STREQ("30123456", p.digits);
}

// ---- Formatting ---------------------------------------------------------------

TEST(PhoneFormat, TerritoriesUseTheirMainCountry) {
  struct {
    const char* text;
    const char* iso;
    const char* formatted;
  } cases[] = {
      {"+44 7781 123456", "GG", "+44 7781 123456"},  // Guernsey: the United Kingdom's formats
      {"+1 268-464-1234", "AG", "+1 268-464-1234"},  // Antigua: the United States' formats
      {"+7 771 000 9998", "KZ", "+7 771 000 9998"},  // Kazakhstan: Russia's formats
      {"+33 6 12 34 56 78", "FR", "+33 6 12 34 56 78"}, {"+49 30 123456", "DE", "+49 30 123456"},
  };
  for (const auto& c : cases) {
    PhoneParse p{};
    EXPECT_GE(parse_number(c.text, kQuiet | PHONE_FORMAT, nullptr, &p), 1) << c.text;
    ASSERT_NE(nullptr, p.country) << c.text;
    EXPECT_STREQ(c.iso, p.country->iso);
    EXPECT_STREQ(c.formatted, p.formatted);
  }
  PhoneCountry* gg = find_country("GG");
  PhoneCountry* gb = find_country("GB");
  EXPECT_EQ(gb->first_format, gg->first_format);
  EXPECT_EQ(gb->format_count, gg->format_count);
}

TEST(PhoneFormat, NoFittingFormatGivesCodeAndNationalNumber) {
  PhoneParse p{};
  ASSERT_EQ(PHONE_TYPE_MOBILE, parse_number("+686 72001234", kQuiet, nullptr, &p));  // Kiribati: no formats
  NumberCheck check{};
  check.country = p.country;
  EXPECT_EQ(-1, format_number(&check, &p));
  EXPECT_STREQ("+686 72001234", p.formatted);
  check.country = nullptr;
  EXPECT_EQ(-1, format_number(&check, &p));
}

// Every format row's template, expanded over national numbers of every
// length the row takes, into buffers of every size up to the full text: the
// text either fits whole or the buffer is left empty, and nothing past the
// buffer is written.
TEST(PhoneFormat, NeverOverrunsTheBuffer) {
  const char kGuard = '\x5A';
  int formats_checked = 0;
  for (uint32_t i = 0; i < phone_country_count; i++) {
    PhoneCountry* row = &phone_countries[i];
    if (!(row->flags & PHONE_MAIN_ROW) || row->format_count == 0) continue;
    for (uint32_t f = 0; f < row->format_count; f++) {
      const PhoneFormat& fmt = phone_formats[row->first_format + f];
      for (int len = fmt.min_length; len <= fmt.max_length && len <= PHONE_NUMBER_MAX; len++) {
        std::string digits = std::to_string(row->calling_code) + std::string((size_t)len, '5');
        NumberCheck check{};
        check.country = row;
        char full[64];
        PhoneParse p{};
        p.formatted = full;
        p.formatted_size = sizeof full;
        p.digits = &digits[0];
        p.national = p.digits + std::to_string(row->calling_code).size();
        format_number(&check, &p);
        size_t need = strlen(full) + 1;
        for (size_t size = 1; size <= need; size++) {
          std::vector<char> buf(size + 8, kGuard);
          p.formatted = buf.data();
          p.formatted_size = (uint32_t)size;
          int rc = format_number(&check, &p);
          for (size_t g = size; g < buf.size(); g++) ASSERT_EQ(kGuard, buf[g]) << row->iso << " size " << size;
          if (size == need) {
            EXPECT_STREQ(full, buf.data());
          } else {
            EXPECT_EQ(-1, rc);
            EXPECT_STREQ("", buf.data());
          }
        }
        formats_checked++;
      }
    }
  }
  EXPECT_GT(formats_checked, 500);
}

}  // namespace
