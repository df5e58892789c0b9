// The generated phone-number tables: every pool entry unpacks to the text
// the generator packed, the pools hold nothing else, the tables end where
// they should, and a rerun of the generator reproduces the committed file
// byte for byte. Needs python3 and python3-phonenumbers (install-deps.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "services/phone.h"
#include "support/command.h"

namespace {

const std::string kScript = std::string(KESTRO_SOURCE_DIR) + "/scripts/gen-phone-tables.py";

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored. A file that cannot be opened yields an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Walks a pool entry by entry: offset -> unpacked text.
std::map<uint32_t, std::string> unpack_all(const uint8_t* pool, uint32_t size) {
  std::map<uint32_t, std::string> out;
  uint32_t at = 0;
  while (at < size) {
    char text[4096];
    int n = phone_pool_text(pool, size, at, text, sizeof text);
    // Stopping here leaves the offset short of the size, so an entry that does not unpack fails
    // the check after the loop.
    if (n < 0) break;
    out[at] = text;
    // An entry takes one byte plus its 5-bit symbols, terminator included, rounded up to whole
    // bytes. Three characters make 4 symbols, 20 bits, 3 bytes, so the next entry starts 4 further
    // on.
    at += 1 + (uint32_t)(((size_t)n + 1) * 5 + 7) / 8;
  }
  EXPECT_EQ(size, at) << "the pool does not end on an entry";
  return out;
}

TEST(PhoneTables, EveryPoolEntryUnpacksToItsSourceText) {
  bool ok = false;
  std::string listing = run_command("/usr/bin/python3 " + kScript + " --texts", &ok, false);
  ASSERT_TRUE(ok && !listing.empty()) << "the generator did not run";
  auto patterns = unpack_all(phone_pattern_pool, phone_pattern_pool_size);
  auto templates = unpack_all(phone_template_pool, phone_template_pool_size);
  std::istringstream lines(listing);
  std::string line;
  size_t seen_p = 0, seen_t = 0;
  while (std::getline(lines, line)) {
    // Each line is kind, offset and text, separated by tabs. With no first tab, a + 1 wraps to 0
    // and the second search fails too, so checking b covers both.
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    ASSERT_NE(std::string::npos, b) << line;
    std::string kind = line.substr(0, a), text = line.substr(b + 1);
    uint32_t offset = (uint32_t)strtoul(line.c_str() + a + 1, nullptr, 10);
    auto& pool = kind == "P" ? patterns : templates;
    // Must come before the [] below, which would insert an empty entry for an unknown offset and
    // upset the final count.
    ASSERT_TRUE(pool.count(offset)) << kind << " offset " << offset;
    EXPECT_EQ(text, pool[offset]) << kind << " offset " << offset;
    (kind == "P" ? seen_p : seen_t)++;
  }
  // Every listed offset was found above, so equal counts mean the pool holds no entry the
  // generator did not list, as long as no offset is listed twice.
  EXPECT_EQ(patterns.size(), seen_p);
  EXPECT_EQ(templates.size(), seen_t);
}

TEST(PhoneTables, RowsPointIntoTheTables) {
  // The index equal to the count is deliberate: each table has a closing row with calling code 0
  // after its last real one.
  EXPECT_EQ(0, phone_countries[phone_country_count].calling_code);
  EXPECT_EQ(0, phone_patterns[phone_pattern_count].calling_code);
  EXPECT_EQ(0, phone_formats[phone_format_count].calling_code);
  // Five bits give 32 symbols and the terminator takes one, leaving 31 for characters.
  EXPECT_LE(strlen(phone_alphabet), 31u);
  for (uint32_t i = 0; i < phone_country_count; i++) {
    const PhoneCountry& c = phone_countries[i];
    EXPECT_EQ(i, c.index);
    EXPECT_LE(c.first_pattern + c.pattern_count, phone_pattern_count) << c.iso;
    EXPECT_LE(c.first_format + c.format_count, phone_format_count) << c.iso;
    for (uint32_t p = 0; p < c.pattern_count; p++) {
      EXPECT_EQ(c.calling_code, phone_patterns[c.first_pattern + p].calling_code) << c.iso;
    }
    if (i > 0) {
      EXPECT_LE(strcmp(phone_countries[i - 1].iso, c.iso), 0) << "rows out of ISO order at " << c.iso;
    }
  }
  for (const uint16_t* c = phone_codes2; *c; c++) EXPECT_TRUE(*c >= 10 && *c <= 99);
  for (const uint16_t* c = phone_codes3; *c; c++) EXPECT_TRUE(*c >= 100 && *c <= 999);
}

TEST(PhoneTables, RerunReproducesTheCommittedFile) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/phone_tables_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string out = std::string(dir) + "/phone_tables.cpp";
  bool ok = false;
  run_command("/usr/bin/python3 " + kScript + " " + out, &ok);
  ASSERT_TRUE(ok);
  std::string fresh = read_file(out);
  unlink(out.c_str());
  rmdir(dir);
  // Without this, two unreadable files would compare as equal.
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(fresh == read_file(std::string(KESTRO_SOURCE_DIR) + "/services/phone_tables.cpp"))
      << "services/phone_tables.cpp differs from the generator's output: rerun scripts/gen-phone-tables.py";
}

}  // namespace
