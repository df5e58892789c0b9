// Cross-check of the phone-number module against Debian's libphonenumber on
// the example numbers of every region and type (phone_crosscheck.h): the
// same validity and, for valid numbers, the same calling code, canonical
// digits and international format. Where the two designs differ by intent,
// the case is listed below with the reason, and the test requires exactly
// the listed cases to differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "services/phone.h"

#if KESTRO_HAVE_LIBPHONENUMBER
#include "services/phone_crosscheck.h"

namespace {

using phone_crosscheck::Case;
using phone_crosscheck::Reading;

// Every type, no default country, no statistics, formatted.
const uint32_t kFlags = PHONE_MASK_ALL | PHONE_NO_DEFAULT | PHONE_NO_COUNT | PHONE_FORMAT;

// Reasons for an intended difference.
const char* const kEightDigits = "8 digits or fewer in all (calling code included) are invalid whatever the pattern";
// Most rows with this reason are too-long forms, which add_forms makes by appending a 7: "+359 43
// 012 345" becomes "+359 43 012 3457". A short number can move from one reason to another: WS
// "+685 22123" has 8 digits in all and falls under kEightDigits, while "+685 221237" has 9 and is
// listed here.
const char* const kPrefixMatch =
    "patterns match at the start of the number and the type's lengths decide, where the reference "
    "matches the whole number: a digit more or less is valid when the type allows that length";
// Applies to national forms whose text opens with the bracket, such as AM "(010) 123456": the
// first character is '(' and so the zero behind it stays in the number.
const char* const kParenZero = "a trunk zero is dropped only at the very start of the text, not after '('";
// Only national forms carry such a prefix. RU "8 (912) 345-67-89" is listed, but its international
// form is not and so has to agree with the reference.
const char* const kTrunkPrefix = "national prefixes other than a leading 0 (8, 06) are not removed";
// In IT "02 1234 5678" the zero belongs to the number itself, so dropping it loses a digit. The
// international form keeps the zero behind the calling code and is not listed.
const char* const kLeadingZero = "a national number's own leading zero is taken for the trunk prefix and dropped";
// AR "011 15-2345-6789" is 16 characters long and starts with 011, so it is read as an
// international number although the country text "AR" is handed along with it.
const char* const kZeroOneOne = "0 followed by 11 and more than 10 characters reads as the 011 international prefix";
// Both the international and the national SK form contain the slash. Their too-short and too-long
// variants contain it too but need no row, because a refused text and an invalid reference reading
// count as the same.
const char* const kSlash = "'/' is not a separator: without 0x1000 the text is refused";
// reference() builds its digits from the number as it stands after Parse, so a rewrite shows up in
// the comparison even when the typed text already starts with a calling code.
const char* const kRewrite = "the reference rewrites the digits with its national-prefix transform rules";

// One row excuses one case. Rows are found by exact region and text, so spaces, dots and brackets
// must be written just as the reference library formats them; a change in its example numbers or
// grouping means the rows have to be adapted.
struct Difference {
  // Part of the key because regions can share a text: "02000" occurs for both NO and SJ, and "+39
  // 899 123 4567" for both IT and VA, each needing its own row.
  const char* region;
  const char* text;
  // Shown only in the failure message of a listed case that agrees after all; it has no influence
  // on the comparison.
  const char* reason;
};

// clang-format off
const Difference kDifferences[] = {
    {"AC", "+247 62889", kEightDigits},
    {"AC", "62889", kEightDigits},
    {"AC", "+247 40123", kEightDigits},
    {"AC", "40123", kEightDigits},
    {"AM", "(010) 123456", kParenZero},
    {"AR", "011 15-2345-6789", kZeroOneOne},
    {"AU", "(02) 1234 5678", kParenZero},
    {"AU", "+61 16 312 3", kEightDigits},
    {"AZ", "(012) 312 34 56", kParenZero},
    {"BA", "+387 61 123 4567", kPrefixMatch},
    {"BD", "+880 2-71112347", kPrefixMatch},
    {"BG", "+359 43 012 3457", kPrefixMatch},
    {"BR", "+55 4004-12347", kPrefixMatch},
    {"BW", "0800 012 345", kLeadingZero},
    {"BY", "8 0152 45-09-11", kTrunkPrefix},
    {"BY", "8 029 491-19-11", kTrunkPrefix},
    {"BY", "8 801 123 4567", kTrunkPrefix},
    {"BY", "+375 801 123 45677", kPrefixMatch},
    {"BY", "8 902 123 4567", kTrunkPrefix},
    {"BY", "8 024 912-34-56", kTrunkPrefix},
    {"BZ", "0-800-1234-123", kLeadingZero},
    {"CA", "+1 310-1234", kEightDigits},
    {"CA", "310-1234", kEightDigits},
    {"CC", "(08) 9162 1234", kParenZero},
    {"CG", "06 123 4567", kLeadingZero},
    {"CI", "01 23 45 6789", kLeadingZero},
    {"CK", "+682 21 234", kEightDigits},
    {"CK", "21 234", kEightDigits},
    {"CK", "+682 71 234", kEightDigits},
    {"CK", "71 234", kEightDigits},
    {"CN", "+86 10 1234 56787", kPrefixMatch},
    {"CN", "+86 168123457", kPrefixMatch},
    {"CN", "+86 400 123 45677", kPrefixMatch},
    {"CU", "(07) 1234567", kParenZero},
    {"CX", "(08) 9164 1234", kParenZero},
    {"CZ", "+420 700 123 4567", kPrefixMatch},
    {"CZ", "+420 972 123 4567", kPrefixMatch},
    {"CZ", "+420 93 123 456 7897", kPrefixMatch},
    {"DE", "+49 900 1 2345677", kPrefixMatch},
    {"DE", "+49 700 1234 56787", kPrefixMatch},
    {"DE", "+49 18500 1234567", kPrefixMatch},
    {"DZ", "+213 12 34 56 787", kPrefixMatch},
    {"EC", "(02) 212-3456", kParenZero},
    {"EC", "(02) 890-1234", kParenZero},
    {"EE", "+372 900 12347", kPrefixMatch},
    {"FJ", "0800 123 4567", kLeadingZero},
    {"FK", "+500 31234", kEightDigits},
    {"FK", "31234", kEightDigits},
    {"FK", "+500 51234", kEightDigits},
    {"FK", "51234", kEightDigits},
    {"GA", "01 44 12 34", kLeadingZero},
    {"GA", "06 03 12 34", kLeadingZero},
    {"GA", "+241 06 03 12 347", kRewrite},
    {"HR", "+385 1 2345 6787", kPrefixMatch},
    {"HR", "+385 74 123 4567", kPrefixMatch},
    {"HU", "(06 1) 234 5678", kParenZero},
    {"HU", "06 20 123 4567", kTrunkPrefix},
    {"HU", "06 80 123 456", kTrunkPrefix},
    {"HU", "+36 80 123 4567", kPrefixMatch},
    {"HU", "06 90 123 456", kTrunkPrefix},
    {"HU", "06 21 123 4567", kTrunkPrefix},
    {"HU", "06 38 123 4567", kTrunkPrefix},
    {"ID", "(021) 8350123", kParenZero},
    {"ID", "+62 800 12345677", kPrefixMatch},
    {"IE", "(022) 12345", kParenZero},
    {"IE", "+353 22 123457", kPrefixMatch},
    {"IE", "+353 700 123 4567", kPrefixMatch},
    {"IE", "(0818) 123 456", kParenZero},
    {"IE", "+353 818 123 4567", kPrefixMatch},
    {"IL", "+972 1599-1234567", kPrefixMatch},
    {"IQ", "+964 1 234 56787", kPrefixMatch},
    {"IR", "+98 9601", kEightDigits},
    {"IR", "09601", kEightDigits},
    {"IT", "02 1234 5678", kLeadingZero},
    {"IT", "+39 899 123 4567", kPrefixMatch},
    {"IT", "+39 848 123 4567", kPrefixMatch},
    {"IT", "+39 178 123 45677", kPrefixMatch},
    {"JO", "(06) 200 1234", kParenZero},
    {"JO", "+962 881 012347", kPrefixMatch},
    {"JP", "+81 120-123-4567", kPrefixMatch},
    {"JP", "+81 60-123-45677", kPrefixMatch},
    {"JP", "+81 570-123-4567", kPrefixMatch},
    {"KH", "+855 23 756 7897", kPrefixMatch},
    {"KH", "+855 91 234 5677", kPrefixMatch},
    {"KH", "+855 1900 123 45", kPrefixMatch},
    {"KI", "+686 31234", kEightDigits},
    {"KI", "31234", kEightDigits},
    {"KR", "+82 15-2345-67897", kPrefixMatch},
    {"KZ", "8 (71234) 5 67 89", kTrunkPrefix},
    {"KZ", "8 (771) 000 9998", kTrunkPrefix},
    {"KZ", "8 (800) 123-45-67", kTrunkPrefix},
    {"KZ", "8 (809) 123-45-67", kTrunkPrefix},
    {"KZ", "8 (751) 123 4567", kTrunkPrefix},
    {"KZ", "8 (808) 123-45-67", kTrunkPrefix},
    {"LB", "+961 1 123 4567", kPrefixMatch},
    {"LR", "+231 21 234 5677", kPrefixMatch},
    {"LT", "(8-312) 34567", kTrunkPrefix},
    {"LT", "(8-612) 34567", kTrunkPrefix},
    {"LT", "8 800 12 345", kTrunkPrefix},
    {"LT", "8 900 12 345", kTrunkPrefix},
    {"LT", "8 808 12 345", kTrunkPrefix},
    {"LT", "8 801 23 456", kTrunkPrefix},
    {"LT", "8 700 12 345", kTrunkPrefix},
    {"LT", "8 707 12 345", kTrunkPrefix},
    {"ME", "+382 80 080 0027", kPrefixMatch},
    {"MM", "+95 9 212 34567", kPrefixMatch},
    {"MM", "+95 1 333 12347", kPrefixMatch},
    {"MN", "+976 5312 34567", kPrefixMatch},
    {"MO", "0800 501", kLeadingZero},
    {"MX", "+52 222 123 45677", kPrefixMatch},
    {"MY", "+60 12-345 67897", kPrefixMatch},
    {"NA", "+264 88 612 3457", kPrefixMatch},
    {"NC", "05.00.12", kLeadingZero},
    {"NE", "08 123 456", kLeadingZero},
    {"NE", "09 12 34 56", kLeadingZero},
    {"NF", "+672 10 660", kRewrite},
    {"NL", "+31 14020", kEightDigits},
    {"NL", "14 020", kEightDigits},
    {"NO", "+47 02000", kEightDigits},
    {"NO", "02000", kEightDigits},
    {"NU", "+683 7012", kEightDigits},
    {"NU", "7012", kEightDigits},
    {"NZ", "+64 70 123 45677", kPrefixMatch},
    {"PE", "(01) 1234567", kParenZero},
    {"PE", "(0800) 12345", kParenZero},
    {"PE", "(0805) 12345", kParenZero},
    {"PE", "(0801) 12345", kParenZero},
    {"PE", "(0802) 12345", kParenZero},
    {"PH", "(02) 3234 5678", kParenZero},
    {"PH", "+63 2 3234 567", kPrefixMatch},
    {"PH", "+63 2 3234 56787", kPrefixMatch},
    {"PK", "(021) 23456789", kParenZero},
    {"PK", "(021) 111 825 888", kParenZero},
    {"PK", "+92 21 111 825 8887", kPrefixMatch},
    {"PY", "(021) 234 5678", kParenZero},
    {"RS", "+381 60 12345677", kPrefixMatch},
    {"RU", "8 (301) 123-45-67", kTrunkPrefix},
    {"RU", "8 (912) 345-67-89", kTrunkPrefix},
    {"RU", "8 (800) 123-45-67", kTrunkPrefix},
    {"RU", "8 (809) 123-45-67", kTrunkPrefix},
    {"RU", "8 (808) 123-45-67", kTrunkPrefix},
    {"SB", "+677 40123", kEightDigits},
    {"SB", "40123", kEightDigits},
    {"SB", "+677 18123", kEightDigits},
    {"SB", "18123", kEightDigits},
    {"SB", "+677 51123", kEightDigits},
    {"SB", "51123", kEightDigits},
    {"SE", "+46 77 123 45 677", kPrefixMatch},
    {"SH", "+290 22158", kEightDigits},
    {"SH", "22158", kEightDigits},
    {"SH", "+290 51234", kEightDigits},
    {"SH", "51234", kEightDigits},
    {"SH", "+290 26212", kEightDigits},
    {"SH", "26212", kEightDigits},
    {"SI", "(01) 234 56 78", kParenZero},
    {"SJ", "+47 02000", kEightDigits},
    {"SJ", "02000", kEightDigits},
    {"SK", "+421 2/212 345 67", kSlash},
    {"SK", "02/212 345 67", kSlash},
    {"SL", "(022) 221234", kParenZero},
    {"SL", "(025) 123456", kParenZero},
    {"SM", "0549 886377", kLeadingZero},
    {"SO", "+252 7 11234567", kPrefixMatch},
    {"SR", "+597 211-2347", kPrefixMatch},
    {"SZ", "0800 1234", kLeadingZero},
    {"TA", "+290 8999", kEightDigits},
    {"TA", "8999", kEightDigits},
    {"TK", "+690 3101", kEightDigits},
    {"TK", "3101", kEightDigits},
    {"TK", "+690 31017", kEightDigits},
    {"TK", "+690 7290", kEightDigits},
    {"TK", "7290", kEightDigits},
    {"TK", "+690 72907", kEightDigits},
    {"TM", "(8 12) 34-56-78", kTrunkPrefix},
    {"TM", "8 66 123456", kTrunkPrefix},
    {"TO", "+676 20-123", kEightDigits},
    {"TO", "20-123", kEightDigits},
    {"TO", "0800 222", kLeadingZero},
    {"TR", "(0212) 345 67 89", kParenZero},
    {"TV", "+688 20 123", kEightDigits},
    {"TV", "20 123", kEightDigits},
    {"TV", "+688 90 12347", kPrefixMatch},
    {"TW", "+886 70 1234 56787", kPrefixMatch},
    {"UZ", "8 66 905 01 23", kTrunkPrefix},
    {"UZ", "8 91 234 56 78", kTrunkPrefix},
    {"VA", "06 6981 2345", kLeadingZero},
    {"VA", "+39 899 123 4567", kPrefixMatch},
    {"VA", "+39 848 123 4567", kPrefixMatch},
    {"VA", "+39 178 123 45677", kPrefixMatch},
    {"VN", "+84 19920007", kPrefixMatch},
    {"VU", "+678 22123", kEightDigits},
    {"VU", "22123", kEightDigits},
    {"VU", "+678 81123", kEightDigits},
    {"VU", "81123", kEightDigits},
    {"VU", "+678 30123", kEightDigits},
    {"VU", "30123", kEightDigits},
    {"WS", "+685 22123", kEightDigits},
    {"WS", "22123", kEightDigits},
    {"WS", "+685 221237", kPrefixMatch},
    {"YE", "+967 1 234 5677", kPrefixMatch},
    {"ZW", "+263 13 123457", kPrefixMatch},
    {"001", "+882 34 212347", kPrefixMatch},
    {"001", "+883 510 012 3457", kPrefixMatch},
};
// clang-format on

Reading ours(const Case& c) {
  // Value-initialised because country is tested for null below even when the parse fails.
  PhoneParse p{};
  // An empty country text becomes null, meaning no country was given; reference() expresses the
  // same with "ZZ". Together with PHONE_NO_DEFAULT this keeps a text without a calling code from
  // being read under some fallback country.
  int rc = parse_number(c.text.c_str(), kFlags, c.country.empty() ? nullptr : c.country.c_str(), &p);
  // A result of 1 or more counts as valid. Without a country the calling code is 0, the value
  // reference() also returns when its parse fails.
  return Reading{rc >= 1, p.country ? p.country->calling_code : 0, p.digits, p.formatted};
}

// Validity decides first. Two invalid readings are the same whatever else they hold, since
// reference() returns empty strings after a parsing error while a number it parsed but found
// invalid still has digits. Two valid readings must match in every field, down to the spaces and
// hyphens of the formatted text.
bool same(const Reading& a, const Reading& b) {
  if (a.valid != b.valid) return false;
  return !a.valid || (a.calling_code == b.calling_code && a.digits == b.digits && a.formatted == b.formatted);
}

// The digits already include the calling code, so a reading of "+49 30 123456" prints as "valid
// +49 4930123456 '+49 30 123456'". A failed reference parse prints +0 with empty digits and empty
// quotes.
std::string describe(const Reading& r) {
  // The brackets are needed: + binds tighter than ?:, so without them the rest of the text would
  // be joined to the "invalid +" branch only.
  return (r.valid ? "valid +" : "invalid +") + std::to_string(r.calling_code) + " " + r.digits + " '" + r.formatted +
         "'";
}

// Works as a two-way check. Each case looks up its row and removes it once met, so what remains at
// the end are rows that no case produced. Mismatches use EXPECT, which lets one run report all of
// them.
TEST(PhoneCrossCheck, ExampleNumbersOfEveryRegionAndType) {
  std::map<std::pair<std::string, std::string>, const char*> listed;
  // Assigning through the key means that a repeated region and text would collapse into one entry
  // holding the last reason.
  for (const Difference& d : kDifferences) listed[{d.region, d.text}] = d.reason;
  auto cases = phone_crosscheck::cases();
  // Stops the test before the loop if the reference yields too few cases, as a nearly empty list
  // would otherwise compare almost nothing. Each example number gives four cases, or three for a
  // non-geographic code, which has no national form.
  ASSERT_GT(cases.size(), 4000u);
  std::map<std::string, int> regions;
  size_t agreed = 0, valid = 0;
  for (const Case& c : cases) {
    Reading a = ours(c), b = phone_crosscheck::reference(c);
    auto it = listed.find({c.region, c.text});
    bool expected_same = it == listed.end();
    // Fails in both directions: when an unlisted case differs and when a listed one agrees. The
    // iterator is dereferenced only for a listed case, since for the others it equals end().
    EXPECT_EQ(expected_same, same(a, b)) << c.region << " " << phone_crosscheck::form_name(c.form) << " [" << c.text
                                         << "]: ours " << describe(a) << ", reference " << describe(b)
                                         << (expected_same ? "" : std::string(" (listed: ") + it->second + ")");
    // Has to follow the message above, which still reads the reason through the iterator. After
    // the removal, a second case with the same region and text would be expected to agree; cases()
    // skips repeated example numbers within a region.
    if (!expected_same) listed.erase(it);
    // Counts agreement whether or not the case is listed. In a passing run with distinct rows,
    // this count and the number of listed differences add up to the number of cases.
    agreed += same(a, b);
    // Looks at validity alone, so it also counts cases that are valid on both sides but differ in
    // digits or format.
    valid += a.valid && b.valid;
    // All non-geographic codes share the key "001" and so count as a single region.
    regions[c.region]++;
  }
  // A row is left over when its text is mistyped or the reference no longer generates it, so stale
  // rows cannot stay in the table unnoticed.
  EXPECT_TRUE(listed.empty()) << listed.size() << " listed differences were not met";
  EXPECT_GT(regions.size(), 240u);
  printf("%zu cases in %zu regions: %zu agree (%zu valid in both), %zu listed differences\n", cases.size(),
         regions.size(), agreed, valid, sizeof kDifferences / sizeof kDifferences[0]);
}

}  // namespace

#else

// Has the same suite and test name as the full version, so a build without the library reports the
// test as skipped instead of lacking it. An undefined macro counts as 0 in #if and also leads
// here.
TEST(PhoneCrossCheck, ExampleNumbersOfEveryRegionAndType) { GTEST_SKIP() << "built without libphonenumber"; }

#endif
