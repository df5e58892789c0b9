// Counter-window rate limiter.
//
// A limit is a list of up to RATE_RULES_MAX rules, each allowing at most
// `max` events within `window` seconds; a rule is in use when both its window
// and its max are non-zero, and a list runs from its first rule to the first
// one not in use. The same list has three forms:
//   text     "window,max,window,max,..." in decimal;
//   compact  the first (max, window) pair plus a multiplier word: byte k
//            (bits 8k..8k+7) holds the window multiplier of rule k+1 in its
//            high nibble and the max multiplier in its low nibble;
//   TLV      per rule: type 4 max, 5 count, 6 last restart, 3 window (each
//            only when non-zero; type 3 closes the rule), then the end item
//            (type 2, one zero byte). Integers are little-endian with
//            trailing zero bytes dropped.
//
// The functions over RateRule arrays take no lock. A list that one thread
// rebuilds while others check it lives in a RateLimit, whose functions take
// its mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pool.h"
#include "runtime/thread.h"

enum { RATE_RULES_MAX = 5 };

struct RateRule {
  int32_t last_restart;  // engine_clock_mono_s when the window began
  int32_t count;         // events counted since then
  int32_t max;           // events allowed per window
  int32_t window;        // window length, seconds
};

struct RateLimit {
  mutex_t lock;
  RateRule rules[RATE_RULES_MAX];
};

// ---- Rule lists (no locking) ----------------------------------------------

// Counts one event at time now (seconds) in every rule in use (a rule whose
// window has run out, now - last restart > window, restarts first). 1 when
// any rule's count now exceeds its max, else 0.
int rate_limit_check_at(RateRule* rules, int n, uint64_t now);
// rate_limit_check_at with the engine clock's seconds (engine_clock_mono_s).
int rate_limit_check(RateRule* rules, int n);
void rate_rules_clear(RateRule* rules, int n);
// Reads the text form into up to n rules (rules NULL: only validates every
// pair). Pairs must grow strictly in both window and max. Number of rules
// (pairs when rules is NULL), or -1 for a blank or malformed text.
int rate_rules_from_text(const char* text, RateRule* rules, int n);
// Text form to compact form (at most 5 pairs). Number of pairs, or -1.
int rate_rules_compact(const char* text, int32_t* first_max, int32_t* first_window, uint32_t* multipliers);
// Compact form to up to n rules. Number of rules filled (0 when first_max
// or first_window is 0). Products beyond INT32_MAX stay at INT32_MAX.
int rate_rules_expand(int32_t first_max, int32_t first_window, uint32_t multipliers, RateRule* rules, int n);
// TLV form of the rules into buf; out becomes a view of the encoded bytes.
// Stops at the first rule not in use or smaller than the one before. 0, or
// -1 when there are no rules or the encoding does not fit size bytes (out
// then empty).
int rate_rules_to_tlv(const RateRule* rules, int n, Blob* out, uint8_t* buf, uint32_t size);
// Reads the TLV form into n rules (cleared first). Number of rules closed by
// their window item.
int rate_rules_from_tlv(const uint8_t* data, uint32_t len, RateRule* rules, int n);
// n when all n rules are in use, else 0.
int rate_rules_valid(const RateRule* rules, int n);

// Ascending in-place sort.
void sort_u64(uint64_t* values, size_t count);

// ---- Guarded limiter --------------------------------------------------------

// Empty rules, an initialised mutex.
void rate_limit_init(RateLimit* limit);
void rate_limit_destroy(RateLimit* limit);
// 1 when the first rule has a window (the limiter is switched on), else 0.
int rate_limit_active(RateLimit* limit);
// Counts one event against all rules at the engine clock: 1 exceeded,
// else 0.
int rate_limit_hit(RateLimit* limit);
// Replaces the rules by the expansion of a compact form; the result of
// rate_rules_expand.
int rate_limit_rebuild(RateLimit* limit, int32_t first_max, int32_t first_window, uint32_t multipliers);
// Rules and counters to TLV (rate_rules_to_tlv) and back (rate_rules_from_tlv).
int rate_limit_save(RateLimit* limit, Blob* out, uint8_t* buf, uint32_t size);
int rate_limit_load(RateLimit* limit, const uint8_t* data, uint32_t len);
// A consistent copy of the rules.
void rate_limit_get(RateLimit* limit, RateRule out[RATE_RULES_MAX]);
