// The phone-number cross-check table, shared by the cross-check test and the
// benchmark: for every region and non-geographic code of the reference
// library (Debian's libphonenumber), its example number of each type in
// international and national form, and one digit too short and too long.
// Only programs that link the reference include this header.
#pragma once

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <set>
#include <string>
#include <vector>

namespace phone_crosscheck {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

enum Form { INTERNATIONAL, NATIONAL, TOO_SHORT, TOO_LONG };

struct Case {
  std::string region;  // ISO code, "001" for a non-geographic code
  int type;            // PhoneNumberUtil::PhoneNumberType
  Form form;
  std::string text;     // as typed
  std::string country;  // the country text handed with a national form, else ""
};

inline const char* form_name(Form f) {
  static const char* names[] = {"international", "national", "too short", "too long"};
  return names[f];
}

inline void add_forms(const PhoneNumberUtil* util, const std::string& region, int type, const PhoneNumber& n,
                      std::vector<Case>* out) {
  std::string intl, national;
  util->Format(n, PhoneNumberUtil::INTERNATIONAL, &intl);
  util->Format(n, PhoneNumberUtil::NATIONAL, &national);
  out->push_back({region, type, INTERNATIONAL, intl, ""});
  if (region != "001") out->push_back({region, type, NATIONAL, national, region});
  out->push_back({region, type, TOO_SHORT, intl.substr(0, intl.size() - 1), ""});
  out->push_back({region, type, TOO_LONG, intl + "7", ""});
}

// Every case, in a fixed order (regions sorted, then types).
inline std::vector<Case> cases() {
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  static const PhoneNumberUtil::PhoneNumberType kTypes[] = {
      PhoneNumberUtil::FIXED_LINE,      PhoneNumberUtil::MOBILE,      PhoneNumberUtil::TOLL_FREE,
      PhoneNumberUtil::PREMIUM_RATE,    PhoneNumberUtil::SHARED_COST, PhoneNumberUtil::VOIP,
      PhoneNumberUtil::PERSONAL_NUMBER, PhoneNumberUtil::PAGER,       PhoneNumberUtil::UAN,
      PhoneNumberUtil::VOICEMAIL};
  std::set<std::string> regions;
  util->GetSupportedRegions(&regions);
  std::vector<Case> out;
  for (const std::string& region : regions) {
    std::set<std::string> seen;  // one case per distinct example number
    for (auto type : kTypes) {
      PhoneNumber n;
      if (!util->GetExampleNumberForType(region, type, &n)) continue;
      std::string e164;
      util->Format(n, PhoneNumberUtil::E164, &e164);
      if (!seen.insert(e164).second) continue;
      add_forms(util, region, type, n, &out);
    }
  }
  std::set<int> codes;
  util->GetSupportedGlobalNetworkCallingCodes(&codes);
  for (int code : codes) {
    PhoneNumber n;
    if (util->GetExampleNumberForNonGeoEntity(code, &n)) add_forms(util, "001", -1, n, &out);
  }
  return out;
}

// The reference's reading of a case.
struct Reading {
  bool valid;
  int calling_code;
  std::string digits;     // calling code and national significant number
  std::string formatted;  // international format
};

inline Reading reference(const Case& c) {
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  Reading r{false, 0, "", ""};
  PhoneNumber n;
  if (util->Parse(c.text, c.country.empty() ? "ZZ" : c.country, &n) != PhoneNumberUtil::NO_PARSING_ERROR) return r;
  r.valid = util->IsValidNumber(n);
  r.calling_code = n.country_code();
  std::string nsn;
  util->GetNationalSignificantNumber(n, &nsn);
  r.digits = std::to_string(n.country_code()) + nsn;
  util->Format(n, PhoneNumberUtil::INTERNATIONAL, &r.formatted);
  return r;
}

}  // namespace phone_crosscheck
