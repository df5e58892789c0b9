// Small text classifiers: MIME type codes, short person names, ASCII
// emoticons to emoji; and debugging helpers for emoji data.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
  MIME_IMAGE = 1,
  MIME_VIDEO = 2,
  MIME_AUDIO = 3,
  MIME_FONT = 7,
  MIME_TEXT = 8,
  MIME_APPLICATION = 10,
};

enum : uint8_t {
  MIME_SUB_PNG = 10,
  MIME_SUB_JPEG = 11,
  MIME_SUB_HTML = 80,
  MIME_SUB_PDF = 100,
};

enum { MIME_TEXT_MAX = 30 };

struct MimeInfo {
  uint8_t kind;      // MIME_IMAGE..MIME_APPLICATION, 0 for anything else
  uint8_t sub_kind;  // MIME_SUB_*, 0 otherwise
  char text[32];     // "type/subtype", at most MIME_TEXT_MAX characters
};

// Classifies a MIME type text (leading white space skipped, first 30
// characters read). 0 (a blank text: 0 with kind 0), or -1 when those
// characters hold no '/'. The text is cut after the subtype's letters and
// digits, so parameters and suffixes such as "+xml" are dropped.
int mime_classify(const char* text, MimeInfo* info);

// Short display form of a full name: "mr john smith" -> "Mr. John",
// "smith, john" -> "John", "j. smith" -> "J. Smith". Words are runs of ASCII
// letters. out receives at most out_size - 1 bytes and a NUL; strlen(name) + 7
// bytes always suffice.
void name_first(const char* name, char* out, size_t out_size);
// When the word (len bytes, any non-empty beginning of a salutation matches)
// is a salutation, appends its normal form ("Mr. ", "Dr. ", "Shree ", at
// most 6 bytes and a NUL) at *cursor, advances the cursor and answers 0;
// else -1.
int name_salutation(const char* word, size_t len, char** cursor);

// Copies text into out replacing ASCII emoticons (":)", ";-P", "<3", ...) by
// UTF-8 emoji; stops copying when fewer than 8 bytes of out remain. The
// output length (without its NUL).
int emoticons_to_emoji(const char* text, char* out, size_t out_size);
// 1 for a character that may begin an emoticon (# 8 : ; < = ^ o, and O),
// else 0.
int is_emoticon_eye(int c);

// Debugging helpers, not called by the library itself.
// Logs name_first over a list of sample names.
void name_test(void);
// Logs a code point's UTF-8 bytes as a little-endian number.
void emoji_print_utf8_code(uint32_t code_point);
// Logs every emoji of a JSON emoji list file ({"<emoji>": ["name", ...]}).
// 0, or -1 when the file cannot be read or parsed.
int emoji_list_from_json(const char* path);
