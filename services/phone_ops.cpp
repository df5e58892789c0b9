// The phone-number operations of the engine's utilities interface: the
// network's country, the user's own number or country, country look-ups and
// parsing a number into the application's record. The module they work over
// is process-wide (services/phone.cpp); which engine set its own number or
// country is kept in the engine's sync state (services/phone_sync.h).
#include <cstring>

#include "engine/capi.h"
#include "engine/session_state.h"
#include "runtime/strutil.h"
#include "services/phone.h"
#include "services/phone_sync.h"

namespace {

// Clears the record, all but the application's byte.
void clear_info(PhoneNumberInfo* info) {
  uint8_t spare = info->spare;
  memset(info, 0, sizeof *info);
  info->spare = spare;
}

void fill_country(PhoneNumberInfo* info, const PhoneCountry* row) {
  info->calling_code = (int16_t)row->calling_code;
  info->country_name = row->name;
  info->iso = row->iso;
}

// Fills a cleared record from a row: 0, or -1 without a row.
int32_t country_result(PhoneCountry* row, PhoneNumberInfo* info) {
  if (info) clear_info(info);
  if (!row) return -1;
  if (info) fill_country(info, row);
  return 0;
}

// The network MCC the application set (set_network_operator), if any.
void apply_network_mcc(CAPI* engine) {
  uint16_t mcc = engine->worker.mcc;
  if (mcc) set_network_mcc(mcc);
}

void note_own_country(CAPI* engine) {
  PhoneSync* sync = phone_sync_of(engine);
  if (!sync) return;
  mutex_lock(&sync->lock);
  sync->own_known = 1;
  mutex_unlock(&sync->lock);
}

}  // namespace

int32_t PhoneService::prepare(CAPI* e) {
  apply_network_mcc(e);
  uint16_t code = 0;
  if (e->session) {
    session_lock(e);
    code = e->session->phone_country;
    session_unlock(e);
  }
  if (code) set_default_calling_code(code);
  return PHONE_DEFAULT_FLAGS;
}

int32_t PhoneService::set_mcc(CAPI* e, int32_t mcc) { return set_network_mcc(mcc); }

int32_t PhoneService::set_own_number(CAPI* e, const char* number, const char* country, PhoneNumberInfo* info) {
  PhoneCountry* row = parse_own_number(number, country);
  if (row) note_own_country(e);
  return country_result(row, info);
}

int32_t PhoneService::set_country(CAPI* e, const char* country, PhoneNumberInfo* info) {
  // NULL forgets the own country and the network's.
  PhoneCountry* row = set_own_country(country) > 0 ? find_country(country) : nullptr;
  if (row) note_own_country(e);
  return country_result(row, info);
}

int32_t PhoneService::get_country(CAPI* e, const char* country, PhoneNumberInfo* info) {
  return country_result(find_country_or_default(country), info);
}

int32_t PhoneService::get_country_by_mcc(CAPI* e, int32_t mcc, PhoneNumberInfo* info) {
  apply_network_mcc(e);
  return country_result(find_country_by_mcc(mcc), info);
}

int32_t PhoneService::parse(CAPI* e, const char* number, uint32_t flags, const char* country, PhoneNumberInfo* info) {
  if (!info || str_is_blank(number)) return -1;
  PhoneSync* sync = phone_sync_of(e);
  PhoneParse parse;
  parse.digits = info->digits;
  parse.formatted = info->formatted;
  parse.formatted_size = sizeof info->formatted;
  // Both look-ups see the same lists; the names are copies the engine keeps.
  if (sync) mutex_lock(&sync->lock);
  uint64_t typed = 0;
  if (parse_number(number, PHONE_NORMALISE_ONLY, nullptr, &parse) >= 0) typed = phone_sync_number(info->digits);
  const char* name = typed && sync ? phone_sync_find_name(sync, typed) : nullptr;
  int32_t result;
  if (flags & PHONE_NAME_ONLY) {
    if (typed) info->contact_name = name;
    result = typed && name ? 0 : -1;
  } else {
    if (name) flags |= PHONE_NO_DEFAULT;  // a known contact's number gets no default country
    apply_network_mcc(e);
    result = parse_number(number, flags, country, &parse);
    if (parse.country) fill_country(info, parse.country);
    uint64_t canonical = phone_sync_number(info->digits);
    if (canonical) {
      const char* again = sync ? phone_sync_find_name(sync, canonical) : nullptr;
      info->contact_name = again ? again : name;
      info->national = parse.national;
    }
  }
  if (sync) mutex_unlock(&sync->lock);
  return result;
}
