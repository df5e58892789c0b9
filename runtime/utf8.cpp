// UTF-8 validation, cleaning, encoding and the modified form.
#include "runtime/utf8.h"

namespace {

// Validates, cleans and converts UTF-8 held in caller-supplied buffers, keeping no state between
// calls. Checking, sanitizing and the conversion to the modified form share one walk: classify
// judges the character at an offset, and its size moves the walk on. Decoding a single sequence
// and converting back from the modified form look at the bytes themselves and are more lenient, so
// neither proves a text valid.
enum : uint32_t {
  kLastLead = 0xF4,           // the last byte that starts a sequence (up to U+10FFFF)
  kLastCodePoint = 0x10FFFF,  // the last Unicode code point
};

enum Kind { kEnd, kAllowed, kControl, kInvalid, kSequence };

// For kEnd and kInvalid the size is 0, so a walk must leave its loop on them before adding the
// size, or it would never advance.
struct Step {
  Kind kind;
  int size;        // bytes of a valid sequence (1 for single bytes)
  uint32_t value;  // code point of a valid sequence
};

inline size_t effective_len(size_t len) { return len ? len : (size_t)UTF8_MAX_TEXT; }

// Classifies the character at t[i] (i < len) by the shared rule set. An
// invalid, overlong or truncated sequence is kInvalid, and so is a lead
// byte from 0xF5 up or a value above U+10FFFF.
Step classify(const uint8_t* t, size_t i, size_t len) {
  uint8_t c = t[i];
  if (c == 0) return {kEnd, 0, 0};
  if (c < 0x80) {
    if (c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E)) return {kAllowed, 1, c};
    return {kControl, 1, c};
  }
  if (c < 0xC0) return {kInvalid, 0, 0};
  int size;
  uint32_t value, min;
  if (c < 0xE0) {
    size = 2, value = c & 0x1F, min = 0x80;
  } else if (c < 0xF0) {
    size = 3, value = c & 0x0F, min = 0x800;
  } else if (c <= kLastLead) {
    size = 4, value = c & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 0, 0};
  }
  // Must come before the continuation bytes are read; since i < len, the subtraction cannot wrap.
  if (len - i < (size_t)size) return {kInvalid, 0, 0};
  for (int k = 1; k < size; k++) {
    uint8_t cc = t[i + k];
    if ((cc & 0xC0) != 0x80) return {kInvalid, 0, 0};
    value = (value << 6) | (cc & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 gives 0, below 0x80. Surrogates pass, as ED A0 80
  // gives 0xD800, which is above 0x800.
  if (value < min || value > kLastCodePoint) return {kInvalid, 0, 0};
  return {kSequence, size, value};
}

}  // namespace

int utf8_check(const void* text, size_t len) {
  if (!text) return 0;
  const uint8_t* t = static_cast<const uint8_t*>(text);
  len = effective_len(len);
  int fours = 0;
  for (size_t i = 0; i < len;) {
    Step s = classify(t, i, len);
    if (s.kind == kEnd) break;
    if (s.kind == kControl || s.kind == kInvalid) return 0;
    if (s.size == 4) fours++;
    i += (size_t)s.size;
  }
  return 1 + fours;
}

int utf8_sanitize(char* text, size_t len) {
  if (!text) return 0;
  uint8_t* t = reinterpret_cast<uint8_t*>(text);
  len = effective_len(len);
  size_t i = 0;
  while (i < len) {
    Step s = classify(t, i, len);
    if (s.kind == kEnd) return (int)i;
    if (s.kind == kInvalid) break;
    // One byte replaces one byte, so the offsets of the rest of the text do not move.
    if (s.kind == kControl) t[i] = 0x20;
    i += (size_t)s.size;
  }
  // Overwrites the lead byte of a bad sequence, so no part of it stays: "ab" followed by a lone E2
  // is cut to length 2.
  t[i] = 0;
  return (int)i;
}

int utf8_from_codepoint(uint32_t cp, uint8_t* out) {
  if (cp <= 0x7F) {
    out[0] = (uint8_t)cp;
    return 1;
  }
  if (cp <= 0x7FF) {
    out[0] = (uint8_t)(0xC0 | (cp >> 6));
    out[1] = (uint8_t)(0x80 | (cp & 0x3F));
    return 2;
  }
  // For example, U+20AC becomes E2 82 AC.
  if (cp <= 0xFFFF) {
    out[0] = (uint8_t)(0xE0 | (cp >> 12));
    out[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (uint8_t)(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    out[0] = (uint8_t)(0xF0 | (cp >> 18));
    out[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (uint8_t)(0x80 | (cp & 0x3F));
    return 4;
  }
  return -1;
}

int utf8_sequence_value(const void* text, size_t len, uint32_t* cp) {
  if (!text || len == 0) return 0;
  const uint8_t* t = static_cast<const uint8_t*>(text);
  uint8_t c = t[0];
  int size;
  uint32_t value;
  if (c < 0xC0) {
    size = 1, value = c;
  } else if (c < 0xE0) {
    size = 2, value = c & 0x1F;
  } else if (c < 0xF0) {
    size = 3, value = c & 0x0F;
  } else {
    size = 4, value = c & 0x07;
  }
  // A sequence cut short yields the bits gathered so far: E2 82 with len 2 answers 2 and the value
  // 0x82.
  int n = 1;
  while (n < size && (size_t)n < len && t[n]) value = (value << 6) | (t[n++] & 0x3F);
  if (cp) *cp = value;
  return n;
}

int utf8_to_modified(const void* text, size_t len, uint8_t* out) {
  if (!text || !out) return 0;
  const uint8_t* t = static_cast<const uint8_t*>(text);
  len = effective_len(len);
  size_t i = 0, o = 0;
  while (i < len) {
    Step s = classify(t, i, len);
    if (s.kind == kEnd) break;
    // Output already written stays in out without an end marker, so a 0 answer means its content
    // must not be used.
    if (s.kind == kControl || s.kind == kInvalid) return 0;
    if (s.size < 4) {
      for (int k = 0; k < s.size; k++) out[o++] = t[i + k];
    } else {
      // The high half needs the value less 0x10000, while the low ten bits are the same in both.
      // U+1F600 gives u = 0xF600 and the bytes ED A0 BD ED B8 80.
      uint32_t v = s.value, u = v - 0x10000;
      out[o++] = 0xED;
      out[o++] = (uint8_t)(0xA0 | (u >> 16));
      out[o++] = (uint8_t)(0x80 | ((u >> 10) & 0x3F));
      out[o++] = 0xED;
      out[o++] = (uint8_t)(0xB0 | ((v >> 6) & 0x0F));
      out[o++] = (uint8_t)(0x80 | (v & 0x3F));
    }
    i += (size_t)s.size;
  }
  // This pair cannot occur earlier in the output, because classify refuses it as overlong.
  out[o] = 0xC0;
  out[o + 1] = 0x80;
  out[o + 2] = 0;
  return (int)o;
}

int utf8_from_modified(const void* text, size_t len, uint8_t* out) {
  if (!out) return 0;
  if (!text) {
    out[0] = 0;
    return 0;
  }
  const uint8_t* t = static_cast<const uint8_t*>(text);
  len = effective_len(len);
  size_t i = 0, o = 0;
  while (i < len && t[i]) {
    if (t[i] == 0xC0 && i + 1 < len && t[i + 1] == 0x80) break;
    // The length test comes first so that the later bytes are read only when all six exist. A
    // surrogate half without its partner is copied byte by byte below.
    if (t[i] == 0xED && len - i >= 6 && (t[i + 1] & 0xF0) == 0xA0 && (t[i + 2] & 0x80) && t[i + 3] == 0xED &&
        (t[i + 4] & 0xF0) == 0xB0 && (t[i + 5] & 0x80)) {
      // Adding 1 restores the 0x10000 taken off: ED A0 BD ED B8 80 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600. The largest result is 0x10FFFF, so the encoder cannot answer -1 here.
      uint32_t cp = ((uint32_t)((t[i + 1] & 0x0F) + 1) << 16) | ((uint32_t)(t[i + 2] & 0x3F) << 10) |
                    ((uint32_t)(t[i + 4] & 0x0F) << 6) | (uint32_t)(t[i + 5] & 0x3F);
      o += (size_t)utf8_from_codepoint(cp, out + o);
      i += 6;
      continue;
    }
    out[o++] = t[i++];
  }
  out[o] = 0;
  return (int)o;
}
