// MIME classes, short names and emoticons as tables.
#include "runtime/classify.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/files.h"
#include "runtime/log.h"

namespace {

// The text of a line after its "E<time>(<tid>): " prefix.
std::string body(const std::string& line) {
  // Cuts at the first "): ", so the same characters later in a message survive; a line without the
  // prefix comes back whole.
  size_t p = line.find("): ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

// The text drops leading blanks, ends before ';', '.' or '+', and holds at most 30 characters. An
// unknown main type such as "model" still succeeds with kind 0, while a text without a slash
// fails. The long x- type fails too, because its slash lies beyond the 30 characters kept. Empty,
// blank and null inputs succeed with everything zero.
TEST(Mime, Classes) {
  struct {
    const char* in;
    int result;
    int kind, sub;
    const char* text;
  } cases[] = {
      {"text/html; charset=utf-8", 0, MIME_TEXT, MIME_SUB_HTML, "text/html"},
      {"IMAGE/PNG", 0, MIME_IMAGE, MIME_SUB_PNG, "IMAGE/PNG"},
      {"image/jpeg", 0, MIME_IMAGE, MIME_SUB_JPEG, "image/jpeg"},
      {"image/jpg", 0, MIME_IMAGE, 0, "image/jpg"},
      {"  video/mp4", 0, MIME_VIDEO, 0, "video/mp4"},
      {"audio/ogg;codecs=opus", 0, MIME_AUDIO, 0, "audio/ogg"},
      {"font/woff2", 0, MIME_FONT, 0, "font/woff2"},
      {"Application/PDF", 0, MIME_APPLICATION, MIME_SUB_PDF, "Application/PDF"},
      {"application/vnd.api+json", 0, MIME_APPLICATION, 0, "application/vnd"},
      {"application/atom+xml", 0, MIME_APPLICATION, 0, "application/atom"},
      {"model/gltf+json", 0, 0, 0, "model/gltf"},
      {"text/htmlx", 0, MIME_TEXT, MIME_SUB_HTML, "text/htmlx"},  // the subtype's start decides
      {"application/abcdefghijklmnopqrstuvwxyz0123", 0, MIME_APPLICATION, 0, "application/abcdefghijklmnopqr"},
      {"x-a-very-long-main-type-name-here/b", -1, 0, 0, "x-a-very-long-main-type-name-h"},
      {"image", -1, 0, 0, "image"},
      {"", 0, 0, 0, ""},
      {"   ", 0, 0, 0, ""},
      {nullptr, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    MimeInfo info;
    // The filler exposes any checked field that mime_classify leaves unset, in the failing and
    // null rows too.
    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(mime_classify(c.in, &info), c.result);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.sub_kind, c.sub);
    EXPECT_STREQ(info.text, c.text);
  }
}

// The name is the first usable word, with a salutation kept in front. After a comma the given name
// wins, so "smith, john" gives "John", but a lone letter there is no name and "smith, j" stays
// whole. Without a usable word after it, as in "mr 42", the salutation is treated as plain text
// and gets no dot.
TEST(Names, ShortForms) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"mr john smith", "Mr. John"},
      {"john smith", "John"},
      {"smith, john", "John"},
      {"smith, j", "Smith, j"},
      {"j. smith", "J. Smith"},
      {"j smith", "J smith"},
      {"madonna", "Madonna"},
      {"DR who", "Dr. Who"},
      {"m smith", "Mr. Smith"},  // any beginning of a salutation
      {"shree ram kumar", "Shree Ram"},
      {"mrs", "Mrs"},
      {"mr.", "Mr."},
      {"mr 42", "Mr 42"},
      {"  anna", "Anna"},
      {"123 main st", "Main"},
      {" x, y", " x, y"},
      {"7smith, j", "7smith, j"},
      {"mary-jane watson", "Jane"},
      {"...", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    size_t room = (c.in ? strlen(c.in) : 0) + 7;  // the documented bound
    // The result can outgrow the input: "m smith" has 7 characters and "Mr. Smith" has 9. The four
    // extra bytes catch a write past the room.
    std::vector<char> out(room + 4, 'z');
    name_first(c.in, out.data(), room);
    EXPECT_STREQ(out.data(), c.out);
    EXPECT_EQ(out[room], 'z');
  }
}

TEST(Names, OutputIsBounded) {
  char out[8];
  memset(out, 'z', sizeof out);
  name_first("mr john smith", out, 4);
  EXPECT_STREQ(out, "Mr.");
  EXPECT_EQ(out[4], 'z');
  name_first("smith, j", out, 5);
  EXPECT_STREQ(out, "Smit");
  // Relies on the call before it having left "Smit" in the buffer; with size 0 not even a NUL may
  // be written.
  name_first("anything", out, 0);
  EXPECT_EQ(out[0], 'S');  // nothing written
}

// A word matches when it begins a known salutation, and the first match wins: "shr" fits both Shri
// and Shree and gives "Shri ", while "shre" fits only Shree. "mistress" begins none of them and
// fails.
TEST(Names, Salutations) {
  struct {
    const char* word;
    int result;
    const char* form;
  } cases[] = {
      {"mr", 0, "Mr. "},    {"Master", 0, "Mr. "}, {"mister", 0, "Mr. "}, {"mrs", 0, "Mrs. "},   {"miss", 0, "Ms. "},
      {"ms", 0, "Ms. "},    {"doc", 0, "Dr. "},    {"rev", 0, "Rev. "},   {"f", 0, "Fr. "},      {"md", 0, "Md. "},
      {"mohd", 0, "Mohd "}, {"shri", 0, "Shri "},  {"shr", 0, "Shri "},   {"shre", 0, "Shree "}, {"shree", 0, "Shree "},
      {"m", 0, "Mr. "},     {"mistress", -1, ""},  {"x", -1, ""},         {"sir", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Zero-filled, so the text compares correctly whether or not a NUL is appended, and a refused
    // word must leave it empty with the cursor unmoved.
    char buf[16] = "";
    char* cursor = buf;
    EXPECT_EQ(name_salutation(c.word, strlen(c.word), &cursor), c.result);
    EXPECT_STREQ(buf, c.form);
    EXPECT_EQ(cursor, buf + strlen(c.form));
  }
}

TEST(Emoticons, ToEmoji) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hi :)", "Hi \U0001F642"},
      {"8-)", "\U0001F60E"},
      {":-D", "\U0001F603"},
      {":d", "\U0001F603"},
      {"http://x", "http://x"},
      {":)x", ":)x"},
      {":):)", "\U0001F642\U0001F642"},
      {"a :( b", "a \U0001F641 b"},
      {":[ :]", "\U0001F641 \U0001F642"},
      {":/ :o :P :|", "\U0001F615 \U0001F62E \U0001F61B \U0001F610"},
      {";( ;) ;* ;p", "\U0001F622 \U0001F609 \U0001F618 \U0001F61C"},
      {"o) =) ^^", "\U0001F609 \U0001F60A \U0001F60A"},
      {"I <3 you", "I \u2764 you"},
      {"ok :).", "ok \U0001F642."},
      {"ok :)'", "ok \U0001F642'"},
      {"ok :),", "ok \U0001F642,"},
      {"\":)\"", "\"\U0001F642\""},
      {"O) #) : ) :- :", "O) #) : ) :- :"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[520];
    int len = emoticons_to_emoji(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out);
    // The length counts bytes without the NUL: "Hi :)" becomes 3 + 4 = 7.
    EXPECT_EQ(len, (int)strlen(c.out));
  }
}

TEST(Emoticons, OutputKeepsEightBytesFree) {
  char out[16];
  memset(out, 'z', sizeof out);
  // Fits a rule that a step needs 8 free bytes: at size 10 there are 10, 9 and 8 free before the
  // first three letters, then 7, so copying stops at 3.
  EXPECT_EQ(emoticons_to_emoji("abcdefghijklmnop", out, 10), 3);
  EXPECT_STREQ(out, "abc");
  // After "abcd" exactly 8 bytes are free, enough for the 4-byte emoji; the 4 left then stop the
  // rest.
  EXPECT_EQ(emoticons_to_emoji("abcd:) xyz", out, 12), 8);
  EXPECT_STREQ(out, "abcd\U0001F642");
  EXPECT_EQ(emoticons_to_emoji(":)", out, 7), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(emoticons_to_emoji(nullptr, out, sizeof out), 0);
  EXPECT_EQ(emoticons_to_emoji("x", out, 0), 0);

  // The store's use: at most 255 bytes of emoticons into 520 bytes.
  std::string many;
  // Each 3-byte ":) " turns into 5 bytes, so 255 bytes of input grow to 425.
  for (int i = 0; i < 85; i++) many += ":) ";
  char big[520];
  int len = emoticons_to_emoji(many.c_str(), big, sizeof big);
  EXPECT_LE(len, 511);
  EXPECT_EQ(len, (int)strlen(big));
}

TEST(Emoticons, Eyes) {
  for (char c : std::string("#8:;<=^oO")) EXPECT_EQ(is_emoticon_eye(c), 1) << c;
  // The explicit length keeps the final NUL in the string, so that it is tested as well.
  for (char c : std::string("a9>)-( \0", 8)) EXPECT_EQ(is_emoticon_eye(c), 0) << c;
}

TEST(EmojiDebug, LogLines) {
  LogCapture capture;
  // The four UTF-8 bytes are printed as one little-endian number, so the first byte, F0, ends up
  // lowest: 0x82999ff0.
  emoji_print_utf8_code(0x1F642);  // F0 9F 99 82
  emoji_print_utf8_code(0x41);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(body(capture.lines()[0]), "utf binary: 0x82999ff0\n");
  EXPECT_EQ(body(capture.lines()[1]), "utf binary: 0x41\n");

  // Lines are checked by index from 0, so the capture is emptied before each new step.
  capture.clear();
  name_test();
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(body(capture.lines()[0]), "name parse: n(mr john smith) f(Mr. John)\n");

  // mkdtemp writes the final name over the X's, so this must be an array and not a pointer to a
  // literal.
  char dir[] = "/tmp/kestro-emoji-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/emoji.json";
  std::string json =
      "{\"\xF0\x9F\x99\x82\": [\"slight smile\", \"smile\"], \"count\": 3, \"\xE2\x9D\xA4\": [\"heart\"]}";
  ASSERT_EQ(file_write(path.c_str(), json.data(), (uint32_t)json.size()), (int)json.size());
  capture.clear();
  EXPECT_EQ(emoji_list_from_json(path.c_str()), 0);
  // One line per name in each array, 2 + 1; "count" holds a number and adds none.
  ASSERT_EQ(capture.lines().size(), 3u);
  EXPECT_EQ(body(capture.lines()[0]), "emoji (\xF0\x9F\x99\x82) name (slight smile) len 4 code: 0x82999ff0\n");
  EXPECT_EQ(body(capture.lines()[1]), "emoji (\xF0\x9F\x99\x82) name (smile) len 4 code: 0x82999ff0\n");
  EXPECT_EQ(body(capture.lines()[2]), "emoji (\xE2\x9D\xA4) name (heart) len 3 code: 0xa49de2\n");

  // Valid JSON, but its top level is an array instead of an object, which is refused like a file
  // that does not exist.
  ASSERT_EQ(file_write(path.c_str(), "[1,2]", 5), 5);
  EXPECT_EQ(emoji_list_from_json(path.c_str()), -1);
  EXPECT_EQ(emoji_list_from_json((std::string(dir) + "/missing").c_str()), -1);
  std::filesystem::remove_all(dir);
}

}  // namespace
