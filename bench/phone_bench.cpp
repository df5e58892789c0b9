// Parsing and formatting phone numbers over the cross-check table (every
// region's example numbers, international and national forms, a digit
// short and long): this module's parse_number with PHONE_FORMAT, and side
// by side in the same run Debian's libphonenumber parsing the same texts
// and formatting them internationally. Items are numbers; compare the two
// items_per_second figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "services/phone.h"

#if KESTRO_HAVE_LIBPHONENUMBER
#include "services/phone_crosscheck.h"

namespace {

const std::vector<phone_crosscheck::Case>& table() {
  static const std::vector<phone_crosscheck::Case> cases = phone_crosscheck::cases();
  return cases;
}

void BM_PhoneParseFormat(benchmark::State& state) {
  const auto& cases = table();
  phonenumber_init();
  PhoneParse p{};
  for (const auto& c : cases) parse_number(c.text.c_str(), PHONE_FORMAT | PHONE_NO_COUNT, nullptr, &p);  // compile all
  for (auto _ : state) {
    for (const auto& c : cases) {
      int rc = parse_number(c.text.c_str(), PHONE_FORMAT | PHONE_NO_COUNT,
                            c.country.empty() ? nullptr : c.country.c_str(), &p);
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(p.formatted[0]);
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)cases.size());
}
BENCHMARK(BM_PhoneParseFormat)->Unit(benchmark::kMillisecond);

void BM_LibphonenumberParseFormat(benchmark::State& state) {
  const auto& cases = table();
  const auto* util = i18n::phonenumbers::PhoneNumberUtil::GetInstance();
  std::string out;
  for (auto _ : state) {
    for (const auto& c : cases) {
      i18n::phonenumbers::PhoneNumber n;
      util->Parse(c.text, c.country.empty() ? "ZZ" : c.country, &n);
      util->Format(n, i18n::phonenumbers::PhoneNumberUtil::INTERNATIONAL, &out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)cases.size());
}
BENCHMARK(BM_LibphonenumberParseFormat)->Unit(benchmark::kMillisecond);

}  // namespace

#else

// Without the reference library: this module alone, on a few numbers.
namespace {
void BM_PhoneParseFormat(benchmark::State& state) {
  const char* numbers[] = {"+1 201-555-0123", "+44 7400 123456", "+49 30 123456", "+33 6 12 34 56 78"};
  PhoneParse p{};
  for (auto _ : state) {
    for (const char* n : numbers) benchmark::DoNotOptimize(parse_number(n, PHONE_FORMAT | PHONE_NO_COUNT, nullptr, &p));
  }
  state.SetItemsProcessed((int64_t)state.iterations() * 4);
}
BENCHMARK(BM_PhoneParseFormat);
}  // namespace

#endif
