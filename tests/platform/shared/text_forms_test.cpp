// Text forms the macOS and Windows builds share and the Linux build does not:
// ordinary log lines name the function that logs, and json_escape writes
// UTF-8 sequences as \u escapes of their code points. Compiled by both
// configurations (the macOS stand-in build and the Windows build under wine).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/keys.h"
#include "runtime/json_writer.h"
#include "runtime/log.h"

namespace {

// ---- Log lines ----------------------------------------------------------------

// Lines written since the capture was installed; guarded by g_lines_mu.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

int keep_line(int, const char*, const char* text) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  g_lines.push_back(text);
  return 0;
}

// The log goes to keep_line from the first call on (once per process).
bool capture_installed() {
  static const int installed = log_set_callback(keep_line);
  return installed == 0;
}

// The lines the body wrote.
template <typename Body>
std::vector<std::string> lines_of(Body body) {
  EXPECT_TRUE(capture_installed());
  {
    std::lock_guard<std::mutex> lock(g_lines_mu);
    g_lines.clear();
  }
  body();
  std::lock_guard<std::mutex> lock(g_lines_mu);
  return g_lines;
}

// The ordinary-line prefix with the function name: time text, thread id and
// the name in parentheses.
std::regex named_prefix(const std::string& function) {
  return std::regex("^E[0-9]{4}-[0-9]{6}-[0-9]{3}\\(" + std::to_string(current_tid()) + "\\)\\(" + function + "\\): ");
}

void report_setting_missing(const char* name) { LOG_E("setting %s missing\n", name); }

TEST(TextForms, OrdinaryLinesNameTheFunction) {
  std::vector<std::string> got = lines_of([] { report_setting_missing("color"); });
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(std::regex_search(got[0], named_prefix("report_setting_missing"))) << got[0];
  EXPECT_EQ("setting color missing\n", got[0].substr(got[0].find("): ") + 3));

  // A line of the library: the key loader names itself.
  const char* path = "text-forms-junk.pem";
  FILE* f = fopen(path, "wb");
  ASSERT_NE(nullptr, f);
  fputs("not a key\n", f);
  fclose(f);
  got = lines_of([&] { EXPECT_EQ(nullptr, pem_load_private_key(path)); });
  remove(path);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(std::regex_search(got[0], named_prefix("pem_load_private_key"))) << got[0];
  EXPECT_NE(std::string::npos, got[0].find("): unable to parse private key in: text-forms-junk.pem\n")) << got[0];

  // Lines that named their function already keep their one name.
  got = lines_of([] { LOG_EF("conn_open", "state %s\n", "up"); });
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(std::regex_search(got[0], named_prefix("conn_open"))) << got[0];
  EXPECT_EQ(std::string::npos, got[0].find(")(", got[0].find("(conn_open)"))) << got[0];
}

// ---- JSON escapes -------------------------------------------------------------

TEST(TextForms, JsonEscapeWritesCodePoints) {
  struct Case {
    std::string in;
    int32_t n;  // bytes to take; 0: up to the NUL
    const char* want;
  };
  const Case cases[] = {
      {"plain ascii", 0, "plain ascii"},
      {"caf\xc3\xa9", 0, "caf\\u00e9"},                        // 2 bytes
      {"\xe2\x82\xac 5", 0, "\\u20ac 5"},                      // 3 bytes
      {"\xef\xbf\xbf", 0, "\\uffff"},                          // the last four-digit value
      {"\xf0\x9f\x98\x80!", 0, "\\ud83d\\ude00!"},             // above U+FFFF: the UTF-16 pair
      {"\xf4\x8f\xbf\xbf", 0, "\\udbff\\udfff"},               // U+10FFFF
      {"\xf7\xbf\xbf\xbf", 0, "\\ufffd"},                      // beyond what UTF-8 text holds
      {"a\xc3\xa9\"\n\x01/", 0, "a\\u00e9\\\"\\n\\u0001\\/"},  // with the other escapes
      {"\x9f"
       "a",
       0, "\\u009fa"},                            // a stray continuation byte: itself
      {"\xe2\x82\xac", 2, "\\u0082"},             // cut by n: what the taken bytes give
      {std::string("\xc3\0x", 3), 3, "\\u0003"},  // cut by a NUL inside n
      {"\xe2", 0, "\\u0002"},                     // cut by the NUL
      {"\xc3\xa9\xc3\xa9", 2, "\\u00e9"},         // n ends after the first
  };
  for (const Case& c : cases) {
    char out[64];
    int got = json_escape(c.in.c_str(), c.n, out, sizeof out);
    EXPECT_EQ(static_cast<int>(strlen(c.want)), got) << c.want;
    EXPECT_STREQ(c.want, out);
  }
}

// An escape that would not fit is not begun: the result is -1 and the output
// ends after the last whole escape.
TEST(TextForms, JsonEscapeStopsBeforeAnEscapeThatDoesNotFit) {
  struct Case {
    const char* in;
    int32_t size;
    int want;
    const char* out;
  };
  const Case cases[] = {
      {"\xc3\xa9", 9, 6, "\\u00e9"},                   // exactly room: size - 3 bytes of escapes
      {"\xc3\xa9", 8, -1, ""},                         // one byte short
      {"a\xc3\xa9", 9, -1, "a"},                       // the escape after a byte
      {"\xf0\x9f\x98\x80", 15, 12, "\\ud83d\\ude00"},  // the pair fits
      {"\xf0\x9f\x98\x80", 14, -1, ""},                // the pair is written whole or not at all
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(c.want, json_escape(c.in, 0, out, c.size)) << c.in << " in " << c.size;
    EXPECT_STREQ(c.out, out);
  }
}

}  // namespace
