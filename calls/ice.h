// The TURN servers of a call: set_ice_servers hands the listener of channel
// 0 the TURN servers of the incoming call being prepared, made from the
// login configuration's TURN host or fetched by the ICE/TURN provider. The
// provider's sources are HTTPS endpoints whose JSON answer is kept in the
// settings table under "icecache_%u" (the CRC-32 of the endpoint URL) until
// its lifetime has passed. The provider's state, IceProvider, is held by the
// engine (engine/service_state.h); the login resets it through
// ice_provider_reset, and so does the account's end (engine/account.h):
// the sources carry the account's uid and token, their answers its TURN
// credentials.
//
// Answer (JSON, read as text): every "stun:" and "turn:" URL up to the next
// quote, the quoted keys "username", "credential" and "lifetimeDuration"
// (seconds, 120 when absent, 0 never expires). The cached copy carries one
// more line: a line break, "fetchtime":"<s since 1970>", a line break.
#pragma once

#include <cstdint>

#include "engine/call_interfaces.h"
#include "engine/service_state.h"
#include "engine/upcalls.h"

class CAPI;

// Kinds of TurnProviderListener::on_ice_server.
enum : int32_t { ICE_KIND_END = 0, ICE_KIND_STUN = 1, ICE_KIND_TURN = 2 };

enum : uint32_t {
  ICE_URL_MAX = 256,             // source URL and POST body, NUL included
  ICE_REFERER_MAX = 64,          // Referer, NUL included
  ICE_CREDENTIAL_MAX = 64,       // default credential field (at most 32 characters used)
  ICE_RESPONSE_MAX = 8192,       // an answer with its fetch-time line, NUL included
  ICE_TEXT_MAX = 127,            // user name or credential of an answer (longer ones are cut)
  ICE_SERVER_URL_MAX = 255,      // one server URL of an answer (longer ones are skipped)
  ICE_MAX_FAILURES = 3,          // a source with this many failed fetches is not fetched again
  ICE_DEFAULT_LIFETIME_S = 120,  // lifetime of an answer without "lifetimeDuration"
  ICE_FETCH_TIMEOUT_MS = 30000,  // header and body time-outs of a fetch
};

// One ICE-configuration endpoint. Allocated by ice_provider_add and owned
// by the provider. The fetch fields are used only by the thread that holds
// the provider's fetch_lock and has marked the source in_use; in_use and
// detached are guarded by the provider's lock.
struct IceServerSource {
  char url[ICE_URL_MAX];                // endpoint URL, cut at '?'
  char post[ICE_URL_MAX];               // request body (may carry the access token: never logged)
  char referer[ICE_REFERER_MAX];        // Referer header value
  char credential[ICE_CREDENTIAL_MAX];  // default TURN credential
  char* cached;                         // last good answer with its fetch-time line; owned, NULL none
  uint32_t lifetime_s;                  // "lifetimeDuration" of the cached answer
  uint32_t fetch_time_s;                // when it was fetched (engine clock, s since 1970)
  uint32_t url_crc;                     // CRC-32 of the URL as given, query included
  uint64_t user_number;                 // default TURN user name as a number; 0 none
  char* response;                       // the answer being received (ICE_RESPONSE_MAX bytes); owned
  uint32_t response_len;
  uint8_t overflow;   // the answer being received did not fit
  uint32_t failures;  // failed fetches; only grows
  uint8_t in_use;     // a fetch works on it
  uint8_t detached;   // forgotten by a reset while in use: its fetcher frees it
};

// Hands the listener of channel 0 the TURN servers of the current call, one
// on_ice_servers (1, url, user, credential) each, then the end of the list
// (1, NULL, NULL, NULL). With TURN off (disable_turn, no TURN bits, or
// permission bits without 0x2 and 0x10) or nothing configured only the end
// of the list. A provider fetch blocks the calling thread (up to the
// time-outs); when the account ends meanwhile, its answer is handed to no
// call and kept in no setting of the next account. Called by
// call_prepare_media without the call lock. 0.
int set_ice_servers(CAPI* engine, int disable_turn);

// Adds a source: url is cut at '?' and the part after it becomes the POST
// body, else query does; referer and the default user number and
// credential (at most 32 characters of credential_len) go with it. 0, or -1
// when the URL is blank, a part does not fit, 4 sources exist or memory
// runs out.
int ice_provider_add(IceProvider* provider, const char* url, const char* query, const char* referer,
                     uint64_t user_number, const char* credential, int32_t credential_len);
// Fetches every source with fewer than ICE_MAX_FAILURES failures in order
// (from its cache while that is fresh), reporting its servers to listener,
// then reports the end of the list (0, NULL, NULL, NULL) once, also when no
// source could be tried. One round at a time; blocks the calling thread. 0.
int ice_provider_fetch_all(IceProvider* provider, TurnProviderListener* listener);
// Reads an answer: 0 when it holds both "stun:" and "turn:" (every STUN URL
// is reported as kind 1, then every TURN URL as kind 2 with the answer's
// user name and credential, or the source's defaults when it has a user
// number), else -1 with nothing reported. Sets the source's lifetime and
// fetch time from the text.
int ice_parse_servers(IceServerSource* source, const char* text, TurnProviderListener* listener);

// Forgets every source of the ICE/TURN provider, with their answers (the
// login names a new provider URL, or the account ends). Never waits for a
// running fetch: a source being fetched is left to its fetcher, which
// reports its answer, keeps it nowhere, and frees the source. Any thread.
void ice_provider_reset(IceProvider* provider);
