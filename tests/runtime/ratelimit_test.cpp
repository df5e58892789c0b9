// Rate rules: checks against a clock the test controls, and the text,
// compact and TLV forms.
#include "runtime/ratelimit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "support/wait.h"

namespace {

// Takes the maximum first and the window second, the reverse of the text form, where "10,3" is a
// window of 10 and a maximum of 3. The two zeros are last_restart and count, so a rule starts
// without a window in progress.
RateRule rule(int32_t max, int32_t window) { return RateRule{0, 0, max, window}; }

// Events at the given seconds against the rules; the check results.
std::vector<int> run(RateRule* rules, int n, std::initializer_list<uint64_t> times) {
  // The counters live in the caller's array, so a second call goes on where the first stopped; the
  // event at 1011 in the next test relies on this.
  std::vector<int> out;
  for (uint64_t t : times) out.push_back(rate_limit_check_at(rules, n, t));
  return out;
}

TEST(RateLimit, WindowOfTenSecondsAllowsThree) {
  // The elements after the first are zero-initialised, and a zero rule ends the list, so the full
  // array length can be passed as n.
  RateRule rules[RATE_RULES_MAX] = {rule(3, 10)};
  // The fourth event within the window is refused; exactly 10 s after the
  // window began still counts in it; 11 s after, a new window starts.
  EXPECT_EQ(run(rules, RATE_RULES_MAX, {1000, 1001, 1002, 1005, 1010}), (std::vector<int>{0, 0, 0, 1, 1}));
  // 1010 - 1000 = 10 is not more than the window of 10, so the window is still the one begun at
  // 1000. The count of 5 includes the two refused events.
  EXPECT_EQ(rules[0].last_restart, 1000);
  EXPECT_EQ(rules[0].count, 5);
  EXPECT_EQ(run(rules, RATE_RULES_MAX, {1011}), (std::vector<int>{0}));
  EXPECT_EQ(rules[0].last_restart, 1011);
  EXPECT_EQ(rules[0].count, 1);
}

TEST(RateLimit, EveryRuleCountsEveryEvent) {
  // At 502 the short rule refuses (3 > 2). At 520 it restarts with a count of 1, but the long rule
  // stands at 4 > 3 and refuses instead. At 530 the counts are 3 and 6.
  RateRule rules[RATE_RULES_MAX] = {rule(2, 10), rule(3, 100)};
  EXPECT_EQ(run(rules, RATE_RULES_MAX, {500, 501, 502, 520, 521, 530}), (std::vector<int>{0, 0, 1, 1, 1, 1}));
  // The refused third event was counted by the longer rule as well; at 530
  // the short window (begun at 520) had not yet run out.
  EXPECT_EQ(rules[0].count, 3);
  EXPECT_EQ(rules[1].count, 6);
}

TEST(RateLimit, UnusedListsNeverRefuse) {
  // A window of 0 or a maximum of 0 ends the list. Fifty events in the same second would exceed
  // rule(1, 10) at the second one if it were read.
  RateRule off[RATE_RULES_MAX] = {rule(3, 0), rule(1, 10)};
  RateRule no_max[RATE_RULES_MAX] = {rule(0, 10)};
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(rate_limit_check_at(off, RATE_RULES_MAX, 100), 0);
    EXPECT_EQ(rate_limit_check_at(no_max, RATE_RULES_MAX, 100), 0);
  }
  EXPECT_EQ(off[1].count, 0);  // rules after the first unused one are never read
  RateRule one[1] = {rule(1, 10)};
  EXPECT_EQ(rate_limit_check_at(one, 0, 100), 0);  // n bounds the walk
  EXPECT_EQ(one[0].count, 0);
}

TEST(RateLimit, ClearAndValid) {
  RateRule rules[3] = {{5, 6, 7, 8}, {1, 2, 3, 4}, {9, 9, 9, 9}};
  EXPECT_EQ(rate_rules_valid(rules, 3), 3);
  // The check is all or nothing: one rule without a maximum among the n gives 0, not the number of
  // good rules before it. With n = 2 the bad third rule is not looked at.
  rules[2].max = 0;
  EXPECT_EQ(rate_rules_valid(rules, 3), 0);
  EXPECT_EQ(rate_rules_valid(rules, 2), 2);
  rate_rules_clear(rules, 2);
  EXPECT_EQ(rules[0].last_restart, 0);
  EXPECT_EQ(rules[1].window, 0);
  EXPECT_EQ(rules[2].window, 9);
}

TEST(RateRulesText, Parsing) {
  struct {
    const char* text;
    int n;
    int result;
  } cases[] = {
      {"10,3,60,10", 5, 2},
      {" 5 , 10 ", 5, 1},
      {"10,3,60,10", 1, 1},    // at most n pairs
      {"60,10,60,20", 5, -1},  // windows must grow
      {"10,3,60,3", 5, -1},    // maxima must grow
      {"0,3", 5, -1},
      {"10,3,60", 5, -1},  // odd count
      {"", 5, -1},
      {"   ", 5, -1},
      {nullptr, 5, -1},
      {"10,3,60,3000000000", 5, -1},  // beyond a rule's field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    RateRule rules[RATE_RULES_MAX];
    // With every byte set beforehand, a zero found after the call can only have been written by
    // it.
    memset(rules, 0x5A, sizeof rules);
    EXPECT_EQ(rate_rules_from_text(c.text, rules, c.n), c.result);
    // Only the signs are compared, because validation ignores n: "10,3,60,10" gives 1 when a
    // single rule is asked for, but 2 here.
    EXPECT_EQ(rate_rules_from_text(c.text, nullptr, 0) < 0, c.result < 0);  // validation only
    if (c.result < 0) {
      EXPECT_EQ(rules[c.n - 1].window, 0);  // cleared first
    }
  }
  RateRule rules[RATE_RULES_MAX];
  ASSERT_EQ(rate_rules_from_text("10,3,60,10", rules, RATE_RULES_MAX), 2);
  EXPECT_EQ(rules[0].window, 10);
  EXPECT_EQ(rules[0].max, 3);
  EXPECT_EQ(rules[1].window, 60);
  EXPECT_EQ(rules[1].max, 10);
  EXPECT_EQ(rules[1].count, 0);
  EXPECT_EQ(rules[2].window, 0);
  EXPECT_EQ(rate_rules_from_text("1,1,2,2,3,3,4,4,5,5,6,6,7,7", nullptr, 0), 7);  // validation takes every pair

  // Only the first 254 characters are read.
  std::string text = "10,3";
  // The text becomes exactly 254 characters, "10,3" and 250 spaces, so the appended ",60,10" lies
  // wholly beyond the limit and one pair remains. Cut to 252, two more characters are read and
  // leave three numbers.
  text.resize(254, ' ');
  EXPECT_EQ(rate_rules_from_text((text + ",60,10").c_str(), rules, RATE_RULES_MAX), 1);
  text.resize(252);
  EXPECT_EQ(rate_rules_from_text((text + ",60,10").c_str(), rules, RATE_RULES_MAX), -1);  // ",6": odd
}

TEST(RateRulesCompact, CompactThenExpand) {
  // Each byte of the word describes one further rule relative to the one before: the high four
  // bits multiply the window, the low four the maximum. For "10,3,60,10", 60/10 = 6 and 10/3
  // rounds to 3, giving 0x63, which expands to window 60 and maximum 3 * 3 = 9. The first pair is
  // kept exactly. Four bytes allow five rules, so the sixth pair of the last case is dropped.
  struct {
    const char* text;
    int pairs;
    int32_t max0, window0;
    uint32_t word;
    std::vector<std::pair<int32_t, int32_t>> expanded;  // (window, max)
  } cases[] = {
      {"10,3,60,10", 2, 3, 10, 0x63, {{10, 3}, {60, 9}}},
      {"10,4,15,6", 2, 4, 10, 0x22, {{10, 4}, {20, 8}}},      // ratio 1.5 becomes 2
      {"10,1,200,20", 2, 1, 10, 0xFF, {{10, 1}, {150, 15}}},  // ratio 20 becomes 15
      {"10,3,60,10,120,19", 3, 3, 10, 0x2263, {{10, 3}, {60, 9}, {120, 18}}},
      {"1,1,2,2,4,4,8,8,16,16,32,32", 5, 1, 1, 0x22222222, {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t max0 = 0, window0 = 0;
    uint32_t word = 0;
    ASSERT_EQ(rate_rules_compact(c.text, &max0, &window0, &word), c.pairs);
    EXPECT_EQ(max0, c.max0);
    EXPECT_EQ(window0, c.window0);
    EXPECT_EQ(word, c.word);
    RateRule rules[RATE_RULES_MAX];
    ASSERT_EQ(rate_rules_expand(max0, window0, word, rules, RATE_RULES_MAX), (int)c.expanded.size());
    for (size_t i = 0; i < c.expanded.size(); i++) {
      EXPECT_EQ(rules[i].window, c.expanded[i].first) << i;
      EXPECT_EQ(rules[i].max, c.expanded[i].second) << i;
    }
  }

  int32_t max0, window0;
  uint32_t word;
  for (const char* bad : {"60,10,60,20", "0,5", "5,0", "10,3,60", "", "10,4,15,6,25,7"}) {
    SCOPED_TRACE(bad);
    // The last one grows against the text (7 > 6) but not against the
    // expansion of the pairs before it (maximum 8).
    EXPECT_EQ(rate_rules_compact(bad, &max0, &window0, &word), -1);
  }
}

TEST(RateRulesCompact, ExpandLimits) {
  RateRule rules[RATE_RULES_MAX];
  memset(rules, 0x5A, sizeof rules);
  // A maximum or window that is zero or negative gives no rules, and the list is still cleared, so
  // a caller that ignores the result finds an unused first rule.
  EXPECT_EQ(rate_rules_expand(0, 10, 0x22, rules, RATE_RULES_MAX), 0);
  EXPECT_EQ(rules[0].window, 0);
  EXPECT_EQ(rate_rules_expand(3, 0, 0x22, rules, RATE_RULES_MAX), 0);
  EXPECT_EQ(rate_rules_expand(-3, 10, 0x22, rules, RATE_RULES_MAX), 0);
  EXPECT_EQ(rate_rules_expand(3, 10, 0, rules, RATE_RULES_MAX), 1);
  EXPECT_EQ(rate_rules_expand(3, 10, 0xFFFFFFFF, rules, 2), 2);  // n bounds it
  // Two non-zero bytes give two further rules. 1073741823 * 15 and 715827882 * 15 both exceed an
  // int32_t, so the products are held at INT32_MAX instead of wrapping to negative values; the
  // third rule, built on the capped second, stays there.
  EXPECT_EQ(rate_rules_expand(INT32_MAX / 2, INT32_MAX / 3, 0xFFFF, rules, RATE_RULES_MAX), 3);
  EXPECT_EQ(rules[1].max, INT32_MAX);
  EXPECT_EQ(rules[2].window, INT32_MAX);
}

std::vector<uint8_t> bytes(const Blob& b) { return std::vector<uint8_t>(b.data, b.data + b.len); }

TEST(RateRulesTlv, ZeroCountersCarryNoCounterItems) {
  RateRule rules[RATE_RULES_MAX] = {rule(3, 10), rule(9, 60)};
  uint8_t buf[64];
  Blob out;
  ASSERT_EQ(rate_rules_to_tlv(rules, RATE_RULES_MAX, &out, buf, sizeof buf), 0);
  EXPECT_EQ(out.data, buf);
  EXPECT_EQ(bytes(out), (std::vector<uint8_t>{0x24, 0x03, 0x23, 0x0a, 0x24, 0x09, 0x23, 0x3c, 0x22, 0x00}));

  RateRule back[RATE_RULES_MAX];
  // The fill makes the comparison below prove that the reader also zeroes the rules after the
  // second, since memcmp covers the whole array.
  memset(back, 0x5A, sizeof back);
  EXPECT_EQ(rate_rules_from_tlv(out.data, out.len, back, RATE_RULES_MAX), 2);
  EXPECT_EQ(memcmp(back, rules, sizeof rules), 0);
}

TEST(RateRulesTlv, CountersSurviveARoundTrip) {
  // The values differ in size (1, 250, 900, 86400) and one is negative, so both width and sign
  // must survive. The third rule repeats the limits of the second, which the writer accepts as not
  // shrinking.
  RateRule rules[RATE_RULES_MAX] = {{1700000000, 2, 3, 10}, {1699999000, 250, 900, 86400}, {-5, 1, 900, 86400}};
  uint8_t buf[256];
  Blob out;
  ASSERT_EQ(rate_rules_to_tlv(rules, RATE_RULES_MAX, &out, buf, sizeof buf), 0);
  RateRule back[RATE_RULES_MAX];
  EXPECT_EQ(rate_rules_from_tlv(out.data, out.len, back, RATE_RULES_MAX), 3);
  EXPECT_EQ(memcmp(back, rules, sizeof rules), 0);

  // Fewer rules asked for: reading stops after them.
  EXPECT_EQ(rate_rules_from_tlv(out.data, out.len, back, 1), 1);
  EXPECT_EQ(back[0].max, 3);
}

TEST(RateRulesTlv, WriterStopsAndRefuses) {
  uint8_t buf[64];
  Blob out;
  // Writing ends at the first rule whose window or maximum shrinks. The window of 30 after 60
  // stops it, and the third rule is not written either, although it is larger than the first.
  RateRule shrinking[RATE_RULES_MAX] = {rule(5, 60), rule(9, 30), rule(20, 600)};
  ASSERT_EQ(rate_rules_to_tlv(shrinking, RATE_RULES_MAX, &out, buf, sizeof buf), 0);
  RateRule back[RATE_RULES_MAX];
  EXPECT_EQ(rate_rules_from_tlv(out.data, out.len, back, RATE_RULES_MAX), 1);

  RateRule equal[RATE_RULES_MAX] = {rule(5, 60), rule(5, 60)};
  ASSERT_EQ(rate_rules_to_tlv(equal, RATE_RULES_MAX, &out, buf, sizeof buf), 0);
  EXPECT_EQ(rate_rules_from_tlv(out.data, out.len, back, RATE_RULES_MAX), 2);

  RateRule none[RATE_RULES_MAX] = {};
  // A list without active rules is a success and still yields the closing item; only a capacity of
  // no rules at all (n = 0) is an error.
  ASSERT_EQ(rate_rules_to_tlv(none, RATE_RULES_MAX, &out, buf, sizeof buf), 0);
  EXPECT_EQ(bytes(out), (std::vector<uint8_t>{0x22, 0x00}));
  EXPECT_EQ(rate_rules_to_tlv(none, 0, &out, buf, sizeof buf), -1);

  RateRule big[RATE_RULES_MAX] = {{1700000000, 2, 3, 10}};
  EXPECT_EQ(rate_rules_to_tlv(big, RATE_RULES_MAX, &out, buf, 8), -1);  // does not fit
  // After a failure the length is 0, so the part written before space ran out is not mistaken for
  // a result.
  EXPECT_EQ(out.len, 0u);
}

TEST(RateRulesTlv, ReaderStopsAtBadData) {
  RateRule back[RATE_RULES_MAX];
  // A rule counts once its window has been read. In the truncated case the second maximum, 9, is
  // already stored, but its window stays 0, so the result is 1 and the list still ends there. A
  // value too wide for its field is dropped while reading goes on: maximum 0, window 10, one rule.
  struct {
    const char* name;
    std::vector<uint8_t> data;
    int rules;
    int32_t max0, window0, max1;
  } cases[] = {
      {"unknown type skipped", {0x27, 0x01, 0x24, 0x03, 0x23, 0x0a, 0x22, 0x00}, 1, 3, 10, 0},
      {"truncated item", {0x24, 0x03, 0x23, 0x0a, 0x24, 0x09, 0xa3, 0x05, 0x01}, 1, 3, 10, 9},
      {"item without value", {0x24, 0x03, 0x23, 0x0a, 0x04, 0x24, 0x09, 0x23, 0x3c}, 1, 3, 10, 0},
      {"value wider than the field", {0xa4, 0x05, 1, 0, 0, 0, 1, 0x23, 0x0a}, 1, 0, 10, 0},
      {"end item", {0x24, 0x03, 0x23, 0x0a, 0x22, 0x00, 0x24, 0x09, 0x23, 0x3c}, 1, 3, 10, 0},
      {"empty", {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(back, 0x5A, sizeof back);
    EXPECT_EQ(rate_rules_from_tlv(c.data.data(), (uint32_t)c.data.size(), back, RATE_RULES_MAX), c.rules);
    EXPECT_EQ(back[0].max, c.max0);
    EXPECT_EQ(back[0].window, c.window0);
    EXPECT_EQ(back[1].max, c.max1);
    EXPECT_EQ(back[1].window, 0);
  }
  EXPECT_EQ(rate_rules_from_tlv(nullptr, 10, back, RATE_RULES_MAX), 0);
}

TEST(SortU64, Ascending) {
  // Holds a duplicate, both ends of the range and a value above 32 bits, which a comparison by
  // signed or narrowed difference would put in the wrong order.
  uint64_t v[] = {5, UINT64_MAX, 0, 42, 5, 1ull << 40};
  sort_u64(v, 6);
  EXPECT_EQ(std::vector<uint64_t>(v, v + 6), (std::vector<uint64_t>{0, 5, 5, 42, 1ull << 40, UINT64_MAX}));
  sort_u64(nullptr, 0);
}

TEST(RateLimitRecord, RebuildHitSaveLoad) {
  ManualClockScope clock;
  // Read after the manual clock is in place, so later times can be given as exact offsets from it.
  const int32_t start = (int32_t)engine_clock_mono_s();
  RateLimit limit;
  rate_limit_init(&limit);
  EXPECT_EQ(rate_limit_active(&limit), 0);
  EXPECT_EQ(rate_limit_hit(&limit), 0);

  ASSERT_EQ(rate_limit_rebuild(&limit, 2, 10, 0x63), 2);  // 2 per 10 s, 6 per 60 s
  EXPECT_EQ(rate_limit_active(&limit), 1);
  EXPECT_EQ(rate_limit_hit(&limit), 0);
  EXPECT_EQ(rate_limit_hit(&limit), 0);
  EXPECT_EQ(rate_limit_hit(&limit), 1);
  engine_clock_advance(11 * kClockSecond);
  EXPECT_EQ(rate_limit_hit(&limit), 0);

  uint8_t buf[64];
  Blob saved;
  ASSERT_EQ(rate_limit_save(&limit, &saved, buf, sizeof buf), 0);
  RateLimit restored;
  rate_limit_init(&restored);
  EXPECT_EQ(rate_limit_load(&restored, saved.data, saved.len), 2);
  RateRule a[RATE_RULES_MAX], b[RATE_RULES_MAX];
  rate_limit_get(&limit, a);
  rate_limit_get(&restored, b);
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  // The refused third hit was counted too. After 11 s the 10 s rule began again with 1, while the
  // 60 s rule kept its window and stands at 4.
  EXPECT_EQ(b[0].count, 1);
  EXPECT_EQ(b[0].last_restart, start + 11);
  EXPECT_EQ(b[1].count, 4);

  // The restored counters go on where the saved ones stopped: 6 per 60 s.
  EXPECT_EQ(rate_limit_hit(&restored), 0);
  // The short rule refuses here: its restored count goes from 1 to 2 and then 3, above its maximum
  // of 2. The long rule reaches 6, which is still within its maximum.
  EXPECT_EQ(rate_limit_hit(&restored), 1);

  // A first maximum of 0 makes the expansion empty, so rebuilding with it switches the limit off.
  ASSERT_EQ(rate_limit_rebuild(&limit, 0, 10, 0x63), 0);
  EXPECT_EQ(rate_limit_active(&limit), 0);
  rate_limit_destroy(&limit);
  rate_limit_destroy(&restored);
}

}  // namespace
