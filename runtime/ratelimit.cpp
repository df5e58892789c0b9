// Counter-window rate limiter and its three forms.
#include "runtime/ratelimit.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"

namespace {

// TLV item types of the stored form.
enum : uint32_t {
  kTlvEnd = 2,
  kTlvWindow = 3,  // closes a rule
  kTlvMax = 4,
  kTlvCount = 5,
  kTlvRestart = 6,
};

// Only this many characters of a text form are read.
constexpr size_t kTextMax = 254;
constexpr int kTextNumbersMax = 64;
// One pair is stored as it is and each later pair takes one byte of the 32-bit multiplier word, so
// four bytes plus the first pair make five.
constexpr int kCompactPairsMax = 5;

bool in_use(const RateRule* r) { return r->window != 0 && r->max != 0; }

// Splits a text form into numbers: their count (even, at least 2), or -1 for
// a blank text, no numbers, an odd count, or a number beyond INT32_MAX.
int parse_numbers(const char* text, uint32_t* numbers, int capacity) {
  if (str_is_blank(text)) return -1;
  char copy[kTextMax + 1];
  safe_strncpy(copy, text, sizeof copy);
  int count = str_split_numbers(copy, ',', numbers, capacity);
  if (count <= 0 || count % 2 != 0) return -1;
  for (int i = 0; i < count; i++)
    if (numbers[i] > INT32_MAX) return -1;
  return count;
}

// Narrows the products of rate_rules_expand() without wrapping. The largest, 15 * INT32_MAX, is
// well within int64_t, so the multiplication itself cannot overflow first.
int32_t saturate(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int32_t)v;
}

// The bytes are taken out by shifts, so the stored form is the same on hosts of either byte order.
int add_int(TlvCursor* c, uint32_t type, int32_t value) {
  uint32_t u = (uint32_t)value;
  uint8_t le[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
  return tlv_add(c, type, sizeof le, le, 1);
}

// Rebuilds a value whose high zero bytes were dropped: the bytes 0x2C, 0x01 give 0x012C = 300, as
// the bytes not present count as zero.
int32_t read_int(const uint8_t* v, uint32_t len) {
  if (len > 4) return 0;  // wider than the field: left 0
  uint32_t u = 0;
  for (uint32_t i = 0; i < len; i++) u |= (uint32_t)v[i] << (8 * i);
  return (int32_t)u;
}

}  // namespace

// ---- Rule lists --------------------------------------------------------------------

int rate_limit_check_at(RateRule* rules, int n, uint64_t now) {
  int exceeded = 0;
  for (int i = 0; i < n && in_use(&rules[i]); i++) {
    RateRule* r = &rules[i];
    // The difference is taken in 64 bits and compared strictly. With window 10 and a restart at
    // second 100, second 110 still belongs to the window and second 111 opens a new one.
    if ((int64_t)now - r->last_restart > r->window) {
      r->last_restart = (int32_t)now;
      r->count = 0;
    }
    // The event is counted before the comparison, so with max 3 the fourth event of a window is
    // the first to be reported. The count stops at INT32_MAX instead of overflowing.
    if (r->count < INT32_MAX) r->count++;
    if (r->count > r->max) exceeded = 1;  // later rules still count this event
  }
  return exceeded;
}

int rate_limit_check(RateRule* rules, int n) { return rate_limit_check_at(rules, n, engine_clock_mono_s()); }

void rate_rules_clear(RateRule* rules, int n) {
  if (rules && n > 0) memset(rules, 0, sizeof(RateRule) * (size_t)n);
}

int rate_rules_from_text(const char* text, RateRule* rules, int n) {
  if (rules) rate_rules_clear(rules, n);
  uint32_t numbers[kTextNumbersMax];
  int count = parse_numbers(text, numbers, kTextNumbersMax);
  if (count < 0) return -1;
  int pairs = count / 2;
  // With an output array only the pairs that fit are checked and stored. A negative n is taken as
  // 0.
  if (rules) pairs = std::min(pairs, std::max(n, 0));
  // Starting from zero lets the strict comparison below refuse a zero in the first pair as well.
  // "10,5,60,20" passes, while "10,5,60,5" fails because max does not grow.
  uint32_t prev_window = 0, prev_max = 0;
  for (int i = 0; i < pairs; i++) {
    uint32_t window = numbers[2 * i], max = numbers[2 * i + 1];
    if (window <= prev_window || max <= prev_max) return -1;
    if (rules) {
      rules[i].window = (int32_t)window;
      rules[i].max = (int32_t)max;
    }
    prev_window = window;
    prev_max = max;
  }
  return pairs;
}

int rate_rules_compact(const char* text, int32_t* first_max, int32_t* first_window, uint32_t* multipliers) {
  uint32_t numbers[2 * kCompactPairsMax];
  int count = parse_numbers(text, numbers, 2 * kCompactPairsMax);
  if (count < 0 || numbers[0] == 0 || numbers[1] == 0) return -1;
  *first_window = (int32_t)numbers[0];
  *first_max = (int32_t)numbers[1];
  *multipliers = 0;
  // Later pairs are compared with what the expansion will produce.
  uint64_t prev_window = numbers[0], prev_max = numbers[1];
  // For "10,5,60,20" the ratios are 60/10 = 6 and 20/5 = 4, so the low byte of the word becomes
  // 0x64 and expansion gives back 60 and 20 exactly.
  int pairs = count / 2;
  for (int k = 1; k < pairs; k++) {
    uint64_t window = numbers[2 * k], max = numbers[2 * k + 1];
    if (window <= prev_window || max <= prev_max) return -1;
    // The upper bound 15 is what a nibble holds. The lower bound 2 makes each expanded rule larger
    // than the one before, even where the whole-number ratio is 1.
    uint64_t wm = std::min<uint64_t>(std::max<uint64_t>(window / prev_window, 2), 15);
    uint64_t mm = std::min<uint64_t>(std::max<uint64_t>(max / prev_max, 2), 15);
    *multipliers |= (uint32_t)(wm << 4 | mm) << (8 * (k - 1));
    // Moves on by the rounded multiplier, not by the text's own value, so rounding does not add up
    // over the pairs. It can also refuse a growing text: in "10,5,12,6,18,9" the second pair
    // expands to 20 and 10, and 18 is then not above 20.
    prev_window *= wm;
    prev_max *= mm;
  }
  return pairs;
}

int rate_rules_expand(int32_t first_max, int32_t first_window, uint32_t multipliers, RateRule* rules, int n) {
  // Clearing comes first, so a first pair that means no limit leaves an empty list, and new rules
  // start with zero counters.
  rate_rules_clear(rules, n);
  // A negative first pair is as meaningless as a zero one: no limit.
  if (!rules || n <= 0 || first_max <= 0 || first_window <= 0) return 0;
  rules[0].max = first_max;
  rules[0].window = first_window;
  int i = 1;
  // The lowest byte belongs to rules[1]. Each turn shifts the next byte down, and the list ends
  // when no non-zero byte is left or the array is full.
  for (; i < n && multipliers != 0; i++, multipliers >>= 8) {
    rules[i].max = saturate((int64_t)(multipliers & 0xF) * rules[i - 1].max);
    rules[i].window = saturate((int64_t)((multipliers >> 4) & 0xF) * rules[i - 1].window);
  }
  return i;
}

int rate_rules_to_tlv(const RateRule* rules, int n, Blob* out, uint8_t* buf, uint32_t size) {
  if (!out) return -1;
  // The view starts out empty and gets its length only after the end item has fitted, so a failure
  // midway never exposes a partial encoding.
  out->type = 0;
  out->data = buf;
  out->len = 0;
  if (!rules || n <= 0 || !buf) return -1;
  TlvCursor c;
  tlv_init(&c, buf, size);
  for (int i = 0; i < n; i++) {
    const RateRule* r = &rules[i];
    if (!in_use(r)) break;
    // Equal neighbours are let through: expansion can leave two rules in a row at INT32_MAX.
    if (i > 0 && (r->window < rules[i - 1].window || r->max < rules[i - 1].max)) break;
    // The window item must come last, because the reader moves on to the next rule when it meets
    // one. Zero fields can be left out since the reader clears its array first.
    if ((r->max && add_int(&c, kTlvMax, r->max) != 0) || (r->count && add_int(&c, kTlvCount, r->count) != 0) ||
        (r->last_restart && add_int(&c, kTlvRestart, r->last_restart) != 0) || add_int(&c, kTlvWindow, r->window) != 0)
      return -1;
  }
  uint8_t zero = 0;
  if (tlv_add(&c, kTlvEnd, 1, &zero, 0) != 0) return -1;
  out->len = (uint32_t)c.pos;
  return 0;
}

int rate_rules_from_tlv(const uint8_t* data, uint32_t len, RateRule* rules, int n) {
  rate_rules_clear(rules, n);
  if (!data || len < 1 || !rules || n <= 0) return 0;
  int current = 0;
  uint32_t pos = 0;
  while (pos < len && current < n) {
    uint16_t type;
    uint32_t item_len;
    const uint8_t* value = nullptr;
    int size = tlv_decode(data + pos, len - pos, &type, &item_len, &value);
    if (size <= 0) break;  // malformed
    pos += (uint32_t)size;
    if (type == kTlvEnd || item_len == 0) break;
    int32_t v = read_int(value, item_len);
    // Items apply to the rule still open. If its window item never arrives, the fields already
    // read stay in the array, but its window is still 0, so in_use() turns it down and the result
    // does not count it.
    RateRule* r = &rules[current];
    switch (type) {
      case kTlvMax: r->max = v; break;
      case kTlvCount: r->count = v; break;
      case kTlvRestart: r->last_restart = v; break;
      case kTlvWindow:
        r->window = v;
        current++;
        break;
      default: break;
    }
  }
  return current;
}

int rate_rules_valid(const RateRule* rules, int n) {
  if (!rules) return 0;
  for (int i = 0; i < n; i++)
    if (!in_use(&rules[i])) return 0;
  return n;
}

void sort_u64(uint64_t* values, size_t count) {
  if (values && count > 1) std::sort(values, values + count);
}

// ---- Guarded limiter --------------------------------------------------------------

void rate_limit_init(RateLimit* limit) {
  memset(limit->rules, 0, sizeof limit->rules);
  mutex_init(&limit->lock);
}

void rate_limit_destroy(RateLimit* limit) { mutex_destroy(&limit->lock); }

int rate_limit_active(RateLimit* limit) {
  mutex_lock(&limit->lock);
  int active = limit->rules[0].window != 0;
  mutex_unlock(&limit->lock);
  return active;
}

int rate_limit_hit(RateLimit* limit) {
  mutex_lock(&limit->lock);
  // The clock is read with the lock held, so threads apply their times to the rules in the order
  // in which they get the lock.
  int exceeded = rate_limit_check_at(limit->rules, RATE_RULES_MAX, engine_clock_mono_s());
  mutex_unlock(&limit->lock);
  return exceeded;
}

int rate_limit_rebuild(RateLimit* limit, int32_t first_max, int32_t first_window, uint32_t multipliers) {
  mutex_lock(&limit->lock);
  int n = rate_rules_expand(first_max, first_window, multipliers, limit->rules, RATE_RULES_MAX);
  mutex_unlock(&limit->lock);
  return n;
}

int rate_limit_save(RateLimit* limit, Blob* out, uint8_t* buf, uint32_t size) {
  mutex_lock(&limit->lock);
  int r = rate_rules_to_tlv(limit->rules, RATE_RULES_MAX, out, buf, size);
  mutex_unlock(&limit->lock);
  return r;
}

int rate_limit_load(RateLimit* limit, const uint8_t* data, uint32_t len) {
  mutex_lock(&limit->lock);
  int n = rate_rules_from_tlv(data, len, limit->rules, RATE_RULES_MAX);
  mutex_unlock(&limit->lock);
  return n;
}

void rate_limit_get(RateLimit* limit, RateRule out[RATE_RULES_MAX]) {
  mutex_lock(&limit->lock);
  memcpy(out, limit->rules, sizeof limit->rules);
  mutex_unlock(&limit->lock);
}
