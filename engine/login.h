// The login exchange on a connected socket, with its redirects, retries and
// the application of the server's answer.
//
// Frames (header in frames.h): the request is kind 1, type 1, argument
// 0x5530aa00 for the first request of an exchange and the challenge's
// argument for the answer to a challenge; its body is a TLV list of at most
// 1024 bytes. The server answers with one frame whose type is the result:
//
//   0          logged in: the body is the login response, applied
//   5          challenge (item 8 flags, item 10 bytes): answered once with a
//              digest; a second challenge is a refusal
//   137        on-premise server not running: status 9, retried as 155
//   145        redirect (body below, or none: the argument is a wait)
//   129, 134   come back later: retried after the server's hold
//   139, 147   refused for good: the worker stops
//   192..255   authentication failure: status 4, the worker stops
//   other      refused now: retried after 10 to 60 s (or the hold)
//
// 155 is the result of a connection that failed, closed or could not be
// made; the server never sends it.
//
// Login digest = SHA-256(uid LE32 | word LE32 | token cookie | server bytes |
// lower-cased application id), word being the login time with a cached
// login cookie as server bytes, or the challenge's argument with the
// challenge bytes.
//
// Everything here runs on the worker thread.
#pragma once

#include <cstdint>

class CAPI;

enum : uint32_t {
  LOGIN_FIRST_ARG = 0x5530aa00,
  LOGIN_FRAME_SIZE = 1032,  // header and at most 1024 body bytes
  LOGIN_DIGEST_SIZE = 32,
  LOGIN_REDIRECTS_MAX = 6,           // attempts of one start_login
  LOGIN_REDIRECT_WAIT_MAX_S = 7200,  // longest wait a redirect may ask
  LOGIN_RESULT_OK = 0,
  LOGIN_RESULT_CHALLENGE = 5,
  LOGIN_RESULT_LATER = 129,
  LOGIN_RESULT_HELD = 134,
  LOGIN_RESULT_ONPREM_DOWN = 137,
  LOGIN_RESULT_REFUSED = 139,
  LOGIN_RESULT_REDIRECT = 145,
  LOGIN_RESULT_DENIED = 147,
  LOGIN_RESULT_FAILED = 155,
  LOGIN_KEEPALIVE_DEFAULT_S = 7200,  // keepalive interval 0 becomes this
  LOGIN_RETRY_CAP_S = 3600,          // longest wait start_login asks for
};

// Build time of the library sent in the login request (item 29), seconds
// since 1970: fixed when the library is built.
#define LOGIN_BUILD_TIME 1796083200u

// Login state kept in the engine beyond the session-state block (one member
// of CAPI). The persistent login values (token id and time of the last login,
// server time, failed-login counter, refusal state ...) live in SessionState.
struct LoginState {
  uint16_t failed_run = 0;      // failed logins of this run
  uint16_t address_logins = 0;  // successful logins to this server address
  uint32_t ttl_end_s = 0;       // login's time to live ends (wall clock)
  uint32_t notice = 0;          // response item 39
  uint16_t acked_seq = 0;       // response item 15: last batch the server got
  uint8_t has_acked_seq = 0;
  uint32_t call_restrictions = 0;  // response item 17
  uint8_t sfu_mode = 0;            // bit 16 of the server option word
  uint16_t challenge_flags = 0;
  uint32_t digest_time = 0;   // login time of the exchange (wall clock)
  uint16_t onprem_down = 0;   // "on-premise server not running" answers
  uint64_t completed_us = 0;  // engine clock of the last completed login
  uint64_t round_trip_us = 0;
  uint8_t network_at_login = 0;
  // Set while this engine has not logged in and no saved state of this
  // protocol version was loaded (request flag 0x80000).
  uint8_t first_login = 1;
  uint8_t presence_announced = 0;    // presence went with the login
  uint32_t redirect_wait_s = 0;      // wait the last redirect asked for
  uint8_t redirect_from_onprem = 0;  // the redirecting server was on-premise (mode 10/11)
};

// The worker's entry: 0 logged in; -1 authentication failure or stop; -3
// refused for good (139, 147); -4 the service refused this engine earlier;
// a positive number: microseconds to wait before the next attempt.
int64_t start_login(CAPI* engine);
// One attempt: 0 logged in, 155 for any connection failure, else the
// server's result.
int connect_and_login(CAPI* engine, int redirect_count);
int login_protocol(CAPI* engine, int redirect_count);
// Sends one request built in frame (size bytes) and reads one response
// frame into the receive buffer; 155 when sending or reading fails or no
// answer came within the response time-out.
int send_loginrequest(CAPI* engine, uint32_t argument, uint8_t* frame, uint32_t size, const uint8_t* digest,
                      uint32_t digest_len, int redirect_count, int attempt);
// The request body; its length, or -1 when it does not fit.
int login_request_encode(CAPI* engine, uint8_t* body, uint32_t size, const uint8_t* digest, uint32_t digest_len,
                         int redirect_count, int attempt);
// Mode 0 applies a login response; mode 5 reads a challenge and hands back
// its bytes (a view into body). 0.
int login_response_decode(CAPI* engine, int mode, const uint8_t* body, uint32_t len, const uint8_t** value,
                          uint32_t* value_len);
// Fills the redirect record from a redirect body (apply 1: a response just
// read; with an empty body the record is dropped and the frame's argument is
// the wait) or re-applies a saved body (apply 0: no cookie, redirect time or
// validity effects). 0, or -1 for a body that names an unusable host.
int apply_redirect(CAPI* engine, const uint8_t* body, uint32_t len, int apply);
// Re-applies the saved redirect record when it is still valid and was
// received for the current token id, else forgets it. 1 re-applied, 0 not.
int redirect_restore(CAPI* engine);
void login_digest(CAPI* engine, uint32_t uid, uint32_t word, const uint8_t* token_cookie, uint32_t cookie_len,
                  const uint8_t* server, uint32_t server_len, const char* app_id, uint8_t out[LOGIN_DIGEST_SIZE]);

// Queries.
int has_linked_uid(CAPI* engine);
int server_sync_enabled(CAPI* engine);
int has_destination(const char* address, uint32_t gid);
// 1 when the server's recorded refusal is an authentication failure.
int login_refused_by_auth(CAPI* engine);

// The server address changed: its counters start again.
void login_address_changed(CAPI* engine);
// Forgets the login state of this run (another account's token).
void login_state_clear(CAPI* engine);
