// Fuzz target for the JSON parser and reader.
//
// Every input is parsed with and without the UTF-8 encoder (any crash, leak
// or read past the text is a finding), walked through the reader functions,
// and, when it parses, written back with the JSON writer and parsed again:
// the second tree must equal the first.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/json.h"
#include "runtime/json_writer.h"

namespace {

char* nul_terminated(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) abort();
  memcpy(text, data, size);
  text[size] = '\0';
  return text;
}

int on_string(void* user, const char* key, const char* value) {
  *static_cast<size_t*>(user) += strlen(key) + strlen(value);
  return 0;
}

int on_change(void* user, const char* key, int) {
  *static_cast<size_t*>(user) += strlen(key);
  return 0;
}

// Writes node as standard JSON. 0, or -1 when the tree cannot be written
// back exactly (a blank key, which the writer takes for "no key"; a
// subnormal double, which strtod reports as out of range; a full writer).
int write_node(JsonEncoder* e, const nx_json* n) {
  const char* key = n->key;
  if (key) {
    bool blank = true;
    for (const char* p = key; *p && blank; ++p) blank = *p == ' ' || (*p >= '\t' && *p <= '\r');
    if (blank) return -1;
  }
  switch (n->type) {
    case NX_JSON_NULL: return json_encode_raw(e, key, "null");
    case NX_JSON_BOOL: return json_encode_bool(e, key, n->integer != 0);
    case NX_JSON_INTEGER: return json_encode_int(e, key, n->integer);
    case NX_JSON_DOUBLE: {
      if (std::fpclassify(n->number) == FP_SUBNORMAL) return -1;
      char num[64];
      snprintf(num, sizeof num - 2, "%.17g", n->number);
      if (!strpbrk(num, ".eE")) strcat(num, ".0");  // stays a double
      return json_encode_raw(e, key, num);
    }
    case NX_JSON_STRING: {
      // Blank strings are refused by json_encode_string: quote by hand.
      size_t len = strlen(n->string);
      size_t size = len * 6 + 8;
      char* quoted = static_cast<char*>(malloc(size));
      if (!quoted) abort();
      quoted[0] = '"';
      int r = json_escape(n->string, static_cast<int32_t>(len), quoted + 1, static_cast<int32_t>(size - 2));
      if (r < 0) abort();  // sized for the worst case
      quoted[1 + r] = '"';
      quoted[2 + r] = '\0';
      r = json_encode_raw(e, key, quoted);
      free(quoted);
      return r;
    }
    case NX_JSON_OBJECT:
    case NX_JSON_ARRAY: {
      bool object = n->type == NX_JSON_OBJECT;
      if ((object ? json_encode_obj_start(e, key) : json_encode_array_start(e, key)) != 0) return -1;
      for (const nx_json* c = n->first_child; c; c = c->next_sibling)
        if (write_node(e, c) != 0) return -1;
      return object ? json_encode_obj_end(e) : json_encode_array_end(e);
    }
  }
  return -1;
}

bool same_tree(const nx_json* a, const nx_json* b) {
  if (a->type != b->type || a->count != b->count) return false;
  if ((a->key == nullptr) != (b->key == nullptr)) return false;
  if (a->key && strcmp(a->key, b->key) != 0) return false;
  switch (a->type) {
    case NX_JSON_BOOL:
    case NX_JSON_INTEGER:
      if (a->integer != b->integer) return false;
      break;
    case NX_JSON_DOUBLE:
      if (a->number != b->number || std::signbit(a->number) != std::signbit(b->number)) return false;
      break;
    case NX_JSON_STRING:
      if (strcmp(a->string, b->string) != 0) return false;
      break;
    default: break;
  }
  const nx_json* ca = a->first_child;
  const nx_json* cb = b->first_child;
  for (; ca && cb; ca = ca->next_sibling, cb = cb->next_sibling)
    if (!same_tree(ca, cb)) return false;
  return ca == nullptr && cb == nullptr;
}

void round_trip(const nx_json* doc) {
  // A top value, scalars included, is written as a bare value and a comma
  // that json_encode_done removes.
  JsonEncoder e;
  if (json_encode_init_alloc(&e, 0) != 0) abort();
  if (write_node(&e, doc) == 0) {
    uint32_t len = 0;
    const char* out = json_encode_done(&e, &len);
    if (!out) abort();
    char* again = nul_terminated(reinterpret_cast<const uint8_t*>(out), len);
    const nx_json* back = nx_json_load_utf8(again);
    if (!back || !same_tree(doc, back)) {
      fprintf(stderr, "round trip differs: %.200s\n", out);
      abort();
    }
    nx_json_release(back);
    free(again);
  }
  json_encode_free(&e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* plain = nul_terminated(data, size);
  const nx_json* doc = json_load(plain);
  nx_json_release(doc);
  free(plain);

  char* text = nul_terminated(data, size);
  doc = nx_json_load_utf8(text);
  if (doc) {
    if (doc->key) abort();
    round_trip(doc);
    nx_json_release(doc);
  }
  free(text);

  size_t sink = 0;
  json_foreach_string(reinterpret_cast<const char*>(data), size, on_string, &sink);
  if (size > 0) {
    // A document compared with a copy of itself is unchanged. The empty
    // prefix selects every member and skips the equal-bytes shortcut, so
    // both copies are parsed and walked.
    char* copy = nul_terminated(data, size);
    char* probe = nul_terminated(data, size);
    const nx_json* parsed = json_load(probe);
    if (parsed && json_compare(reinterpret_cast<const char*>(data), size, copy, size, "", 0, on_change, &sink) != 0)
      abort();
    nx_json_release(parsed);
    free(probe);
    // The two halves of the input compared as two documents.
    json_compare(reinterpret_cast<const char*>(data), size / 2, copy + size / 2, size - size / 2, nullptr, 0, on_change,
                 &sink);
    free(copy);
  }
  return 0;
}
