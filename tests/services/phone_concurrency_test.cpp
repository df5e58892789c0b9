// The phone-number module under threads: the one-time set-up (country map,
// main rows, next links) run by whichever thread comes first, patterns
// compiled while others match, usage counts and the own, network and
// default codes changed while others read them. Runs under TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "services/phone.h"

namespace {

TEST(PhoneConcurrency, FirstUseParsingAndDefaultsFromManyThreads) {
  const int kThreads = 6, kRounds = 40;
  const char* numbers[] = {"+1 201-555-0123", "+44 7781 123456",   "+49 30 123456",
                           "+7 771 000 9998", "+33 6 12 34 56 78", "+1 268-464-1234"};
  const char* formatted[] = {"+1 201-555-0123", "+44 7781 123456",   "+49 30 123456",
                             "+7 771 000 9998", "+33 6 12 34 56 78", "+1 268-464-1234"};
  // An own country from the start: before any thread set one, the fallback
  // country of a blank text would be the usage leader, which needs 10 parses.
  ASSERT_LT(0, set_own_country("SE"));
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; r++) {
        int i = (t + r) % 6;
        PhoneParse p{};
        if (parse_number(numbers[i], PHONE_FORMAT, nullptr, &p) < 1 || std::string(formatted[i]) != p.formatted) {
          wrong++;
        }
        if (t == 0) set_network_mcc(r % 2 ? 234 : 262);
        if (t == 1) set_own_country(r % 2 ? "FR" : "SE");
        if (t == 2) set_default_calling_code(r % 2 ? 49 : 44);
        default_country();
        default_calling_code(0);
        get_calling_code(r % 3);
        if (!find_country_or_default("")) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
  // Each parse counts once on a main row: territories (Guernsey, Kazakhstan,
  // Antigua) through their main row.
  uint32_t total = 0;
  for (uint32_t i = 0; i < phone_country_count; i++) {
    if (phone_countries[i].flags & PHONE_MAIN_ROW) total += phone_countries[i].usage;
  }
  EXPECT_EQ((uint32_t)(kThreads * kRounds), total);
  EXPECT_EQ((uint32_t)(kThreads * kRounds / 3), find_country("US")->usage);  // two numbers of six
}

}  // namespace
