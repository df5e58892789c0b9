// Phone numbers: normalising, country lookup, validation and formatting.
#include "services/phone.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/maps.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

namespace {

// START_DISTANCE is both the limit a check begins with and the distance of a local-only length, so
// such a length is accepted only while no closer pattern has been seen. MAX_DISTANCE lies above
// it, so a pattern with no usable length is rejected.
enum { PACK_BITS = 5, MAX_DISTANCE = 1000, START_DISTANCE = 100, SMALL_TEXT = 128 };

// The four codes are atomics read without the mutex, and 0 in them means unset. The leader and the
// usage total have to agree with each other and therefore share table_mutex.
struct PhoneState {
  mutex_t table_mutex;   // guards usage counts, leader, usage_total and pattern compiling
  StrMap countries;      // keys, ISO codes and "code-%u" texts to rows (own lock)
  U64Map pattern_cache;  // pool offset to compiled pattern (own lock)
  AllocPool* texts;      // the "code-%u" keys the country map holds
  PackString packer;     // the table alphabet
  std::atomic<int> own_code;
  std::atomic<int> network_mcc;
  std::atomic<int> network_code;
  std::atomic<int> stored_default;
  PhoneCountry* leader;   // main row with the highest usage; table_mutex
  uint32_t usage_total;   // table_mutex
  PhoneCountry sentinel;  // cached for calling codes without a country
};

PhoneState g_phone;
pthread_once_t g_phone_once = PTHREAD_ONCE_INIT;
std::atomic<const PhoneRegexEngine*> g_regex_engine{nullptr};

const PhoneRegexEngine* regex_engine(void) {
  const PhoneRegexEngine* e = g_regex_engine.load(std::memory_order_acquire);
  return e ? e : phone_regex_engine_default();
}

// Holds for codes 1 to 999. Callers use it to step over the calling code at the start of a full
// number, for example 2 characters for 49.
int code_digits(int code) { return code <= 9 ? 1 : code <= 99 ? 2 : 3; }

// ---- Initialisation ---------------------------------------------------------

// Adds a row under its key. The main row of a calling code stays at the
// head of its key's chain; other rows go in front of the rows listed before
// them (behind the main row).
void index_row(PhoneCountry* row) {
  // A main row that arrives late takes the else branch: it is put in front of the chain and
  // replaces the old head under the key.
  void* old = g_phone.countries.get(row->key);
  auto* head = static_cast<PhoneCountry*>(old);
  if (head && (head->flags & PHONE_MAIN_ROW) && !(row->flags & PHONE_MAIN_ROW)) {
    row->next = head->next;
    head->next = row;
  } else {
    row->next = head;
    g_phone.countries.put(row->key, row);
  }
  char c = row->iso[0];
  // The first row seen with an ISO code keeps it; later rows with the same code are reachable only
  // through their key's chain.
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && !g_phone.countries.get(row->iso)) {
    g_phone.countries.put(row->iso, row);
  }
}

// Main rows and inherited formats, once every key is in the map.
void link_row(PhoneCountry* row) {
  if (!(row->flags & PHONE_MAIN_ROW)) {
    char code[8];
    snprintf(code, sizeof code, "%u", row->calling_code);
    auto* main = static_cast<PhoneCountry*>(g_phone.countries.get(code));
    if (main != row && main && (main->flags & PHONE_MAIN_ROW)) row->main = main;
  }
  if (row->format_count == 0 && row->main_iso) {
    auto* from = static_cast<PhoneCountry*>(g_phone.countries.get(row->main_iso));
    // The calling codes must agree because find_format skips a format whose code differs from its
    // row's. The range is copied as it stands now, so the source row needs formats of its own or
    // an earlier place in the table.
    if (from && from->calling_code == row->calling_code) {
      row->first_format = from->first_format;
      row->format_count = from->format_count;
    }
  }
}

// Runs inside pthread_once, so the helpers called here use the map directly. find_country and its
// relatives begin with phonenumber_init and would enter the same pthread_once again.
void init_once(void) {
  mutex_init(&g_phone.table_mutex);
  g_phone.countries.init();
  g_phone.pattern_cache.init();
  g_phone.texts = allocpool_create(4096, 4096);
  // pack_string_decompress reads symbols of PACK_BITS whatever the packer says, so the alphabet
  // must have 16 to 31 characters to give the 5 bits the pools are read with.
  if (pack_string_init(&g_phone.packer, phone_alphabet) < 0 || g_phone.packer.bits != PACK_BITS) {
    LOG_EF("phonenumber_init", "table alphabet of %zu characters is not 5-bit\n", strlen(phone_alphabet));
  }
  for (uint32_t i = 0; i < phone_country_count; i++) index_row(&phone_countries[i]);
  for (uint32_t i = 0; i < phone_country_count; i++) link_row(&phone_countries[i]);
}

// ---- Patterns ---------------------------------------------------------------

// The compiled pattern of a pool entry: the row's pointer, else the cache's,
// else compiled now. A failure marks the row failed, once.
void* get_pattern(uint16_t offset, std::atomic<void*>* slot, std::atomic<uint8_t>* failed) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished pattern. This path takes no lock and serves all calls after the first
  // success or failure.
  void* code = slot->load(std::memory_order_acquire);
  if (code || failed->load(std::memory_order_acquire)) return code;
  mutex_lock(&g_phone.table_mutex);
  // Another thread may have compiled or failed the pattern while this one waited for the mutex, so
  // both values are read again.
  code = slot->load(std::memory_order_relaxed);
  if (!code && !failed->load(std::memory_order_relaxed)) {
    // The cache is keyed by pool offset, so rows that share a pool entry share one compiled
    // pattern and each row only stores the pointer.
    code = g_phone.pattern_cache.get(offset);
    if (!code) {
      char small[SMALL_TEXT];
      // The first byte of an entry gives its text size in units of 16 characters: 8 means 128 and
      // fits the stack buffer, 9 means 144 and goes to the heap. An offset outside the pool gives
      // 0, and phone_pool_text then refuses it.
      size_t need = offset < phone_pattern_pool_size ? 16u * phone_pattern_pool[offset] : 0;
      char* text = need <= SMALL_TEXT ? small : static_cast<char*>(malloc(need));
      if (text && phone_pool_text(phone_pattern_pool, phone_pattern_pool_size, offset, text, need) >= 0) {
        code = regex_engine()->compile(text);
      }
      if (code) g_phone.pattern_cache.put(offset, code);
      if (text != small) free(text);
    }
    if (code) {
      slot->store(code, std::memory_order_release);
    } else {
      failed->store(1, std::memory_order_release);
      LOG_EF("get_pattern", "pattern at offset %u does not compile; its rows no longer match\n", offset);
    }
  }
  mutex_unlock(&g_phone.table_mutex);
  return code;
}

// Distance of a length from the pattern's lengths: 0 when allowed, 100 for
// a local-only length.
int length_distance(const PhonePattern* p, int len) {
  // Local-only lengths are tested first, so they give 100 even when the length also lies within
  // the allowed range.
  if ((p->local_only[0] && len == p->local_only[0]) || (p->local_only[1] && len == p->local_only[1])) {
    return START_DISTANCE;
  }
  if (p->min_length && len >= p->min_length && len <= p->max_length) return 0;
  int d = MAX_DISTANCE;
  if (p->min_length) d = len < p->min_length ? p->min_length - len : len - p->max_length;
  if (d > MAX_DISTANCE) d = MAX_DISTANCE;
  // The exact lengths can only bring the distance down. With a range of 10 to 11, an exact length
  // of 14 and len 13, the range gives 2 and the exact length 1, so the result is 1.
  for (uint8_t e : p->exact) {
    if (!e) continue;
    int de = len > e ? len - e : e - len;
    if (de < d) d = de;
  }
  return d;
}

// The longest valid length below len, 0 when none.
int shorter_length(const PhonePattern* p, int len) {
  int best = 0;
  // The maximum is taken as the first guess and a longer exact length may replace it. With
  // max_length 11, an exact length of 12 and len 14 the result is 12.
  if (p->max_length && p->max_length < len && len - p->max_length < 100) best = p->max_length;
  for (uint8_t e : p->exact) {
    if (e && e < len && e > best) best = e;
  }
  return best;
}

// 1 exact, 0 possible (a match whose length is off, with PHONE_LENGTH_POSSIBLE),
// -1 no match.
int test_pattern(PhonePattern* p, const char* digits, int len, NumberCheck* check) {
  if (p->failed.load(std::memory_order_acquire) || p->calling_code == 0) return -1;
  void* code = get_pattern(p->offset, &p->compiled, &p->failed);
  if (!code) return -1;
  // The pattern covers the national part only, so the calling code is skipped, while the lengths
  // compared below count the whole number including the code.
  if (regex_engine()->match(code, digits + code_digits(p->calling_code)) < 0) return -1;
  int d = length_distance(p, len);
  // check->distance carries over from pattern to pattern within one is_valid_number call. It only
  // shrinks, so a later pattern is accepted only when its length fits at least as well as the best
  // so far.
  if (d > check->distance) return -1;
  if (d < check->distance || check->distance == 0) check->distance = d;
  if (d == 0) {
    check->trim_length = 0;
    return 1;
  }
  if (check->flags & PHONE_SHORTER) {
    // The shortest cut offered by the accepted patterns is kept together with that pattern's type,
    // which finish may turn into the result. An exact length clears it again, since nothing has to
    // be cut.
    int s = shorter_length(p, len);
    if (s > 0 && (check->trim_length == 0 || s < check->trim_length)) {
      check->trim_length = s;
      check->trim_type = p->type;
    }
  }
  return (check->flags & PHONE_LENGTH_POSSIBLE) ? 0 : -1;
}

// ---- Countries --------------------------------------------------------------

PhoneCountry* visible(void* row) {
  auto* r = static_cast<PhoneCountry*>(row);
  return (!r || r == &g_phone.sentinel || r->calling_code == 0) ? nullptr : r;
}

// The first row of a calling code (for 358 Finland, for 7 Russia), cached
// under "code-<code>"; codes without a country cache the sentinel.
PhoneCountry* country_of_code(unsigned long code) {
  if (code == 0 || code > 999) return nullptr;
  char key[16];
  snprintf(key, sizeof key, "code-%lu", code);
  void* cached = g_phone.countries.get(key);
  // A cached sentinel ends the lookup here with NULL, which spares unknown codes a scan of the
  // whole table each time.
  if (cached) return visible(cached);
  PhoneCountry* found = &g_phone.sentinel;
  for (uint32_t i = 0; i < phone_country_count; i++) {
    PhoneCountry* r = &phone_countries[i];
    if (r->calling_code != code) continue;
    if (code == 358 && strcasecmp(r->name, "Finland") != 0) continue;
    if (code == 7 && strcasecmp(r->name, "Russia") != 0) continue;
    found = r;
    break;
  }
  // The key was built on the stack, so a pool copy goes into the map. When the copy fails the
  // answer is still returned, just not cached. Two threads may both scan and store, but they
  // arrive at the same row.
  char* stored = allocpool_strdup(g_phone.texts, key);
  if (stored) g_phone.countries.put(stored, found);
  return visible(found);
}

// Goes through the text form so that a row listed under the bare code is preferred; find_country
// falls back to country_of_code when there is none.
PhoneCountry* country_of_int(int code) {
  if (code <= 0) return nullptr;
  char text[16];
  snprintf(text, sizeof text, "%d", code);
  return find_country(text);
}

// ---- Usage statistics -------------------------------------------------------

void count_use(PhoneCountry* row) {
  mutex_lock(&g_phone.table_mutex);
  row->usage++;
  PhoneCountry* counted = row;
  if (row->main) {
    row->main->usage++;
    counted = row->main;
  }
  g_phone.usage_total++;
  if (!g_phone.leader || counted->usage > g_phone.leader->usage) g_phone.leader = counted;
  mutex_unlock(&g_phone.table_mutex);
}

// ---- Parsing ----------------------------------------------------------------

struct Candidate {
  NumberCheck check;
  char digits[PHONE_DIGITS_SIZE];
};

// Ranks a result: 2 for a recognised type, 1 for merely possible (0), 0 for no match (-1).
int number_class(const NumberCheck* c) { return c->result >= 1 ? 2 : c->result == 0 ? 1 : 0; }

// The better of two candidates.
Candidate* choose(Candidate* a, Candidate* b, uint32_t flags) {
  int ca = number_class(&a->check), cb = number_class(&b->check);
  if (ca != cb) return ca > cb ? a : b;
  if (ca == 0) return a;
  if (flags & PHONE_TAKE_FIRST) return a;
  if (flags & PHONE_TAKE_SECOND) return b;
  if (a->check.secondary) return a;
  if (b->check.secondary) return b;
  if (b->check.distance < a->check.distance) return b;
  if (b->check.distance == a->check.distance && strlen(b->digits) <= 10) return b;
  return a;
}

// Validates code + digits into the candidate.
void validate_with_code(Candidate* c, int code, const char* digits, uint32_t flags) {
  snprintf(c->digits, sizeof c->digits, "%d%s", code, digits);
  is_valid_number(c->digits, flags, &c->check);
}

int finish(Candidate* c, uint32_t flags, PhoneParse* parse) {
  NumberCheck* check = &c->check;
  // Applies the cut that test_pattern noted, for numbers that are only possible. With 14 digits
  // and a trim length of 12 the last two go, and PHONE_CUT also raises the result from 0 to the
  // type of the pattern that asked for the cut.
  if (check->trim_length && check->result == 0 && check->trim_length < (int)sizeof c->digits) {
    c->digits[check->trim_length] = 0;
    if (flags & PHONE_CUT) check->result = check->trim_type;
  }
  // No size is known for a caller's digits buffer, so it must have room for whatever a candidate
  // can hold.
  if (parse->digits != c->digits) strcpy(parse->digits, c->digits);
  if (!(flags & PHONE_NO_COUNT) && check->result > 0 && check->country) count_use(check->country);
  check->chosen = 1;
  parse->country = check->country;
  parse->pattern = check->pattern;
  if (check->country && check->result != -1) {
    // The national part points into the digits buffer, not to a copy. It is valid only as long as
    // that buffer is, and with the built-in buffer a copied record would still point into the old
    // one.
    parse->national = parse->digits + code_digits(check->country->calling_code);
    if (flags & PHONE_FORMAT) format_number(check, parse);
  }
  return check->result;
}

// Default buffers and a cleared record; the caller's buffers are kept.
void reset_parse(PhoneParse* parse) {
  char* digits = parse->digits;
  char* formatted = parse->formatted;
  uint32_t size = parse->formatted_size;
  memset(parse, 0, sizeof *parse);
  parse->digits = digits ? digits : parse->digits_buf;
  if (formatted && size) {
    parse->formatted = formatted;
    parse->formatted_size = size;
  } else {
    parse->formatted = parse->formatted_buf;
    parse->formatted_size = sizeof parse->formatted_buf;
  }
  parse->digits[0] = 0;
  parse->formatted[0] = 0;
}

// ---- Formatting -------------------------------------------------------------

// Bounded appends; overflow is sticky.
struct TextOut {
  char* buf;
  size_t size;
  size_t len;
  int overflow;
};

void put_char(TextOut* o, char c) {
  // One byte stays reserved for the terminator, so a size of 5 takes 4 characters. The text is
  // terminated after each append.
  if (o->len + 1 >= o->size) {
    o->overflow = 1;
    return;
  }
  o->buf[o->len++] = c;
  o->buf[o->len] = 0;
}

// Stops at the terminator or after n characters, whichever comes first, so callers may pass the
// size of a whole buffer as n.
void put_text(TextOut* o, const char* s, size_t n) {
  for (size_t i = 0; i < n && s[i]; i++) put_char(o, s[i]);
}

// Uses the first row of the chain that has formats at all; if none of them fits, later rows are
// not tried. A lower priority number wins, the earlier format wins a tie, and priority 0 ends the
// search at once.
PhoneFormat* find_format(PhoneCountry* row, const char* national) {
  while (row && row->format_count == 0) row = row->next;
  if (!row) return nullptr;
  int len = (int)strlen(national), best_priority = 256, matched = 0;
  PhoneFormat* best = nullptr;
  for (uint32_t i = 0; i < row->format_count; i++) {
    PhoneFormat* f = &phone_formats[row->first_format + i];
    if (f->calling_code != row->calling_code) {
      LOG_EF("find_format", "*** BUG *** format does not match country code: index %u pt code %u ph code %u\n",
             row->first_format + i, (unsigned)f->calling_code, row->calling_code);
      continue;
    }
    if (len < f->min_length || len > f->max_length) continue;
    int has_pattern = f->pattern != PHONE_NO_PATTERN && f->pattern < phone_pattern_pool_size;
    // A format without a pattern fits by length alone, so it is considered only while nothing else
    // has matched. One with a pattern and a lower priority number can still replace it.
    if (!has_pattern && matched) continue;
    if (best && f->priority >= best_priority) continue;
    if (has_pattern) {
      if (f->failed.load(std::memory_order_acquire)) continue;
      void* code = get_pattern(f->pattern, &f->compiled, &f->failed);
      if (!code || regex_engine()->match(code, national) < 0) continue;
    }
    matched = 1;
    if (f->priority == 0) return f;
    best = f;
    best_priority = f->priority;
  }
  return best;
}

// "x" n skips n national digits, "$" n copies n; n 0 stands for the digits
// beyond the format's minimum length. Other characters are copied.
void expand_template(TextOut* o, const char* tmpl, const char* national, int min_length) {
  int len = (int)strlen(national), pos = 0;
  for (const char* t = tmpl; *t && pos < len; t++) {
    if ((*t == 'x' || *t == '$') && t[1] >= '0' && t[1] <= '9') {
      int n = t[1] == '0' ? len - min_length : t[1] - '0';
      if (n > len - pos) n = len - pos;
      if (n < 0) n = 0;
      if (*t == '$') put_text(o, national + pos, (size_t)n);
      pos += n;
      t++;
    } else {
      put_char(o, *t);
    }
  }
  put_text(o, national + pos, (size_t)(len - pos));
}

}  // namespace

// ---------------------------------------------------------------------------
// Packer
// ---------------------------------------------------------------------------

int pack_string_init(PackString* ps, const char* alphabet) {
  memset(ps, 0, sizeof *ps);
  size_t n = strlen(alphabet);
  if (n > 62) return -1;
  // Symbol 0 is reserved as the terminator, so 5 bits hold 31 characters and not 32.
  ps->bits = n <= 7 ? 3 : n <= 15 ? 4 : n <= 31 ? 5 : 6;
  for (size_t i = 0; i < n; i++) {
    auto c = static_cast<uint8_t>(alphabet[i]);
    // A repeated character keeps its first symbol, and the symbol of its later position stays
    // unassigned, which the decompressor reports as bad data.
    if (c >= 128 || ps->symbol[c]) continue;
    ps->symbol[c] = (uint8_t)(i + 1);
    ps->character[i + 1] = c;
  }
  return 0;
}

// Symbols are packed from the lowest bit up, and the terminator is packed as symbol 0. With 5
// bits, symbols 1 and 2 give 1 + 2 * 32 = 65, so the bytes are 0x41 and 0x00. Returns the byte
// count, or -1 for a foreign character or a full buffer.
int pack_string_compress(const PackString* ps, const char* text, uint8_t* out, size_t out_size) {
  uint32_t acc = 0, bits = 0;
  size_t n = 0;
  for (const char* p = text;; p++) {
    auto c = static_cast<uint8_t>(*p);
    uint8_t sym = c < 128 ? ps->symbol[c] : 0;
    if (c && !sym) {
      LOG_EF("pack_string_compress", "*** BUG *** pack_string_compress: unsupported characater %c\n", *p);
      return -1;
    }
    acc |= (uint32_t)sym << bits;
    bits += (uint32_t)ps->bits;
    for (; bits >= 8; bits -= 8, acc >>= 8) {
      if (n >= out_size) return -1;
      out[n++] = (uint8_t)acc;
    }
    if (!c) break;
  }
  if (bits) {
    if (n >= out_size) return -1;
    out[n++] = (uint8_t)acc;
  }
  return (int)n;
}

// The input has no length of its own: reading ends at symbol 0 or once out_size symbols are used
// up, so out_size also bounds the bytes read. The text must be shorter than out_size, and after -1
// the output is not terminated.
int pack_string_decompress(const PackString* ps, const uint8_t* packed, char* out, size_t out_size) {
  uint32_t acc = 0, bits = 0;
  size_t n = 0;
  for (;;) {
    if (n >= out_size) return -1;
    while (bits < PACK_BITS) {
      acc |= (uint32_t)*packed++ << bits;
      bits += 8;
    }
    uint8_t sym = acc & ((1u << PACK_BITS) - 1);
    acc >>= PACK_BITS;
    bits -= PACK_BITS;
    if (sym == 0) break;
    if (!ps->character[sym]) {
      LOG_EF("pack_string_decompress", "*** BUG *** pack_string_decompress: unsupported data 0x%x 0x%x\n", sym,
             (unsigned)n);
      return -1;
    }
    out[n++] = (char)ps->character[sym];
  }
  out[n] = 0;
  return (int)n;
}

int phone_pool_text(const uint8_t* pool, uint32_t pool_size, uint32_t offset, char* out, size_t out_size) {
  phonenumber_init();
  if (offset >= pool_size) return -1;
  // At most the entry's own size, and never past the pool's end.
  size_t limit = 16u * pool[offset];
  // Limits the symbols to those the remaining bytes can hold: 10 bytes after the size byte give 80
  // / 5 = 16. The smallest of this, the entry's size and the caller's buffer is passed on, which
  // keeps the decompressor inside the pool.
  size_t room = (size_t)(pool_size - offset - 1) * 8 / PACK_BITS;
  if (limit > room) limit = room;
  return pack_string_decompress(&g_phone.packer, pool + offset + 1, out, out_size < limit ? out_size : limit);
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void phonenumber_init(void) { pthread_once(&g_phone_once, init_once); }

// NULL brings back the default engine. Set it before the first number is checked: patterns already
// compiled stay in their rows and the cache, and would be handed to the new engine's match.
void phone_set_regex_engine(const PhoneRegexEngine* engine) { g_regex_engine.store(engine, std::memory_order_release); }

// Returns 1 when the text carries an international prefix, 0 when it does not, and -1 when it is
// unusable or has no digits besides leading zeros. The buffer needs PHONE_NUMBER_MAX + 1 bytes.
int normalize_number(const char* text, char* digits, uint32_t flags) {
  const char* p = text ? text : "";
  int intl = 0, zeros = 0, n = 0;
  while (*p == ' ' || static_cast<uint8_t>(*p) > 0x7F) p++;
  if (strncasecmp(p, "tel:", 4) == 0) p += 4;
  for (; *p == '+' || *p == '?'; p++) intl = 1;
  for (; *p == '0'; p++) zeros++;
  // Recognises the international prefix 011. Its zero is already consumed, so "11" is skipped if
  // more than 10 characters follow; a shorter rest is read as a national number that starts with
  // 11. Separators count towards those characters.
  if (zeros >= 1 && p[0] == '1' && p[1] == '1' && strlen(p + 2) > 10) {
    p += 2;
    intl = 1;
  }
  if (zeros >= 2) intl = 1;
  for (; *p; p++) {
    auto c = static_cast<uint8_t>(*p);
    if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c > 0x7F) continue;
    // These characters end the number; whatever follows them is ignored, not rejected.
    if (c == ';' || c == '*' || c == ',' || c == '#') break;
    if (c == '+') {
      // A plus is accepted only ahead of the digits, as in "(+49) 30", where the bracket kept the
      // prefix loop above from seeing it.
      if (n > 0 || zeros > 0) return -1;
      intl = 1;
    } else if (c >= '0' && c <= '9') {
      digits[n++] = (char)c;
      // Reaching the maximum is already too long for a strict check, so a strict number has at
      // most PHONE_NUMBER_MAX - 1 digits. With either length flag the rest is dropped instead.
      if (n == PHONE_NUMBER_MAX) {
        if (!(flags & (PHONE_LENGTH_POSSIBLE | PHONE_SHORTER))) return -1;
        break;
      }
    } else if (!(flags & PHONE_SKIP_BAD)) {
      return -1;
    }
  }
  digits[n] = 0;
  if (n == 0) return -1;
  return intl;
}

// Tells how many leading digits are worth looking up as a country key. The first three digits are
// tried as a prefix, then the first two, and 3 is the answer when neither is listed.
int phone_key_length(const char* digits) {
  auto value = [](unsigned prefix) -> int {
    if (prefix < phone_prefix_first || prefix > phone_prefix_last) return 0;
    // Each byte holds two lengths, the even index in the low half: index 4 is the low half of byte
    // 2, index 5 its high half.
    unsigned i = prefix - phone_prefix_first;
    uint8_t b = phone_prefix_lengths[i / 2];
    return (i & 1) ? b >> 4 : b & 0xF;
  };
  size_t n = strnlen(digits, 3);
  int v = 0;
  if (n >= 3) v = value((unsigned)((digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0')));
  if (!v && n >= 2) v = value((unsigned)((digits[0] - '0') * 10 + (digits[1] - '0')));
  return v ? v : 3;
}

PhoneCountry* find_country(const char* text) {
  phonenumber_init();
  if (!text || !*text) return nullptr;
  void* row = g_phone.countries.get(text);
  if (row) return visible(row);
  // Only the leading digits count here, and a value above 999 is turned down by country_of_code.
  if (text[0] >= '1' && text[0] <= '9') return country_of_code(strtoul(text, nullptr, 10));
  return nullptr;
}

PhoneCountry* find_country_by_number(const char* digits, int length) {
  phonenumber_init();
  char key[16];
  int n = (int)strnlen(digits, sizeof key - 1);
  if (length < n) n = length;
  PhoneCountry* found = nullptr;
  // The map stays locked over all the tries, hence the unlocked getter inside. The longest key
  // wins: with length 4, "12045" is tried as "1204", "120", "12" and "1".
  g_phone.countries.lock();
  for (; n >= 1 && !found; n--) {
    memcpy(key, digits, (size_t)n);
    key[n] = 0;
    found = visible(g_phone.countries.get_unlocked(key));
  }
  g_phone.countries.unlock();
  return found;
}

// Walks all rows that share the number's key. An exact match of a specific type ends the walk with
// 1 and the type in check->result. A general or merely possible match is only remembered, and
// gives 0 if nothing better follows.
int is_valid_number(const char* digits, uint32_t flags, NumberCheck* check) {
  phonenumber_init();
  // Clears the whole record, including the secondary mark, so a caller must set that mark after
  // this call.
  memset(check, 0, sizeof *check);
  check->flags = flags;
  check->distance = START_DISTANCE;
  check->result = -1;
  int len = (int)strlen(digits);
  if (len <= 8) return -1;
  PhoneCountry* row = find_country_by_number(digits, phone_key_length(digits));
  if (!row) return -1;
  check->chain = row;
  PhoneCountry* cand_row = nullptr;
  PhonePattern* cand = nullptr;
  for (PhoneCountry* r = row; r; r = r->next) {
    for (uint32_t i = 0; i < r->pattern_count; i++) {
      PhonePattern* p = &phone_patterns[r->first_pattern + i];
      if (!(p->type_mask & flags) || p->calling_code == 0) continue;
      if (p->calling_code != r->calling_code) {
        LOG_EF("is_valid_number", "*** BUG *** pattern does not match country code: index %u pt code %u ph code %u\n",
               r->first_pattern + i, p->calling_code, r->calling_code);
        continue;
      }
      int res = test_pattern(p, digits, len, check);
      if (res < 0) continue;
      if (p->type != PHONE_TYPE_GENERAL && res == 1) {
        check->country = r;
        check->pattern = p;
        check->result = p->type;
        return 1;
      }
      // The last accepted pattern is kept. test_pattern turns down anything farther off than
      // before, so it fits at least as well as those it replaces.
      cand_row = r;
      cand = p;
    }
  }
  if (!cand) return -1;
  check->country = cand_row;
  check->pattern = cand;
  check->result = 0;
  return 0;
}

// Tries the digits as typed, then with the given, own or network code in front, then with the
// majority code, and lets choose pick. Only numbers without an international prefix get these
// alternatives. The result is -1, 0 for possible, or the type.
int parse_number(const char* text, uint32_t flags, const char* country, PhoneParse* parse) {
  phonenumber_init();
  reset_parse(parse);
  if (!(flags & PHONE_MASK_ALL)) flags |= PHONE_DEFAULT_FLAGS;
  if (flags & PHONE_SHORTER) flags |= PHONE_LENGTH_POSSIBLE;
  Candidate first, other, third;
  int intl = normalize_number(text, first.digits, flags);
  if (intl < 0) return -1;
  if (flags & PHONE_NORMALISE_ONLY) {
    strcpy(parse->digits, first.digits);
    return 0;
  }
  int given = 0;
  if (intl == 0 && country) {
    PhoneCountry* row = find_country(country);
    if (!row) return -1;
    given = row->calling_code;
    flags |= PHONE_NO_COUNT;
    char code[8];
    int n = snprintf(code, sizeof code, "%d", given);
    // With code 49, "301234567" becomes "49301234567" and counts as international. Digits that
    // already start with 49 may be a full number or a national one, so they stay as typed and the
    // form with 49 in front is tried below.
    if (strncmp(first.digits, code, (size_t)n) != 0) {
      // The regions overlap, hence memmove; the extra byte moves the terminator along. The buffer
      // must have room for the code on top of the digits normalize_number wrote.
      memmove(first.digits + n, first.digits, strlen(first.digits) + 1);
      memcpy(first.digits, code, (size_t)n);
      intl = 1;
    }
  }
  is_valid_number(first.digits, flags, &first.check);
  // The caller named a country, so a match found in another one is discarded.
  if (intl == 0 && given && first.check.country && first.check.country->calling_code != given) {
    first.check.result = -1;
  }
  int code = 0, majority = 0;
  if (intl == 0) {
    code = given ? given : default_calling_code(flags);
    majority = (given || (flags & PHONE_NO_DEFAULT)) ? 0 : default_country();
    int first_code = first.check.result >= 1 && first.check.country ? first.check.country->calling_code : -1;
    // An alternative is pointless when the typed digits already validated with that same code, or
    // when both codes are equal.
    if (code == first_code) code = 0;
    if (majority == first_code || majority == code) majority = 0;
  }
  if (!code && !majority) return finish(&first, flags, parse);
  // A number with a guessed code in front must fit as it is; it may not be made to fit by cutting
  // digits off.
  uint32_t alt_flags = flags & ~(uint32_t)(PHONE_SHORTER | PHONE_CUT);
  Candidate* winner;
  if (code) {
    validate_with_code(&other, code, first.digits, alt_flags);
    winner = &other;
    if (other.check.result < 1 && majority) {
      validate_with_code(&third, majority, first.digits, alt_flags);
      third.check.secondary = 1;
      winner = choose(&other, &third, flags);
    }
  } else {
    validate_with_code(&third, majority, first.digits, alt_flags);
    third.check.secondary = 1;
    winner = &third;
  }
  return finish(choose(&first, winner, flags), flags, parse);
}

int format_number(NumberCheck* check, PhoneParse* parse) {
  PhoneCountry* row = check ? check->country : nullptr;
  if (!row || !parse->national) return -1;
  char code[8];
  snprintf(code, sizeof code, "%u", row->calling_code);
  PhoneFormat* f = find_format(row, parse->national);
  // A row listed under a longer key may have no fitting format, so the row of the bare calling
  // code is asked as well.
  if (!f && strcmp(row->key, code) != 0) f = find_format(find_country(code), parse->national);
  TextOut o = {parse->formatted, parse->formatted_size, 0, 0};
  o.buf[0] = 0;
  // Without a format the plain "+code national" text is still left in the buffer, although the
  // result is -1.
  if (!f) {
    char fallback[31];
    snprintf(fallback, sizeof fallback, "+%u %s", row->calling_code, parse->national);
    put_text(&o, fallback, sizeof fallback);
    if (o.overflow) o.buf[0] = 0;
    return -1;
  }
  char small[SMALL_TEXT];
  if (phone_pool_text(phone_template_pool, phone_template_pool_size, f->template_offset, small, sizeof small) < 0) {
    return -1;
  }
  put_char(&o, '+');
  put_text(&o, code, sizeof code);
  put_char(&o, ' ');
  expand_template(&o, small, parse->national, f->min_length);
  // A cut-off number would look like a different one, so an overflow leaves an empty text.
  if (o.overflow) {
    o.buf[0] = 0;
    return -1;
  }
  return 0;
}

PhoneCountry* find_country_or_default(const char* text) {
  phonenumber_init();
  const char* p = text;
  while (p && (*p == ' ' || *p == '\t')) p++;
  // Defaults apply only to NULL or blank text; an unknown country gives NULL. The order is own
  // number, network, then the majority or stored default.
  if (p && *p) return find_country(text);
  int code = g_phone.own_code.load();
  if (!code) code = g_phone.network_code.load();
  if (!code) code = default_country();
  return country_of_int(code);
}

int mcc_calling_code(int mcc) {
  if (mcc < PHONE_MCC_FIRST || mcc > PHONE_MCC_LAST) return 0;
  return phone_mcc_codes[mcc - PHONE_MCC_FIRST];
}

PhoneCountry* find_country_by_mcc(int mcc) { return country_of_int(mcc_calling_code(mcc)); }

// 0 clears the network values and also returns -1. An mcc without a calling code returns -1 too
// but leaves the previous values in place.
int set_network_mcc(int mcc) {
  phonenumber_init();
  if (mcc == 0) {
    g_phone.network_mcc.store(0);
    g_phone.network_code.store(0);
    return -1;
  }
  int code = mcc_calling_code(mcc);
  if (!code) return -1;
  g_phone.network_mcc.store(mcc);
  g_phone.network_code.store(code);
  return code;
}

// NULL forgets the network values along with the own code, while an unknown country changes
// nothing.
int set_own_country(const char* country) {
  phonenumber_init();
  if (!country) {
    g_phone.own_code.store(0);
    g_phone.network_code.store(0);
    g_phone.network_mcc.store(0);
    return 0;
  }
  PhoneCountry* row = find_country(country);
  if (!row) return -1;
  g_phone.own_code.store(row->calling_code);
  return row->calling_code;
}

PhoneCountry* parse_own_number(const char* text, const char* country) {
  phonenumber_init();
  if (!text) {
    g_phone.own_code.store(0);
    return nullptr;
  }
  PhoneParse parse;
  // parse_number reads these three fields before it clears the record, so they must not stay
  // uninitialised.
  parse.digits = nullptr;
  parse.formatted = nullptr;
  parse.formatted_size = 0;
  // PHONE_NO_DEFAULT keeps an earlier own or network code from influencing the new one, so the
  // text needs an international prefix or the country argument to gain a calling code. On failure
  // the earlier own code remains.
  if (parse_number(text, PHONE_NO_DEFAULT | PHONE_SHORTER | PHONE_CUT, country, &parse) < 0 || !parse.country) {
    return nullptr;
  }
  g_phone.own_code.store(parse.country->calling_code);
  return parse.country;
}

int set_default_calling_code(int code) {
  phonenumber_init();
  // 1 and 7 are the one-digit calling codes; the two- and three-digit ones are looked up in lists
  // that end with 0.
  int ok = code == 1 || code == 7;
  for (const uint16_t* c = phone_codes2; !ok && *c; c++) ok = *c == code;
  for (const uint16_t* c = phone_codes3; !ok && *c; c++) ok = *c == code;
  if (!ok) return -1;
  g_phone.stored_default.store(code);
  return 0;
}

int default_country(void) {
  phonenumber_init();
  int code = 0;
  mutex_lock(&g_phone.table_mutex);
  PhoneCountry* leader = g_phone.leader;
  // The leader needs a strict majority of at least 10 counted numbers: 6 of 10 is enough, 5 of 10
  // is not. The 64-bit product keeps the doubling from wrapping.
  if (leader && g_phone.usage_total >= 10 && (uint64_t)leader->usage * 2 > g_phone.usage_total) {
    code = leader->calling_code;
  }
  mutex_unlock(&g_phone.table_mutex);
  return code ? code : g_phone.stored_default.load();
}

// Leaves out the stored default, which parse_number receives through default_country as a
// separate, secondary guess.
int default_calling_code(uint32_t flags) {
  phonenumber_init();
  if (flags & PHONE_NO_DEFAULT) return 0;
  int code = g_phone.own_code.load();
  return code ? code : g_phone.network_code.load();
}

int get_calling_code(int which) {
  phonenumber_init();
  switch (which) {
    case 0: return g_phone.own_code.load();
    case 1: return g_phone.network_code.load();
    case 2: return g_phone.stored_default.load();
    default: return 0;
  }
}
