// The challenge parser of the HTTP client over hostile WWW-Authenticate
// values: each line of the input is one header value, parsed into one list
// as the headers of a 401 are. The list never holds more than its ten
// challenges, every text it keeps is a whole C string, and the answer built
// from it is one header line: no line break before its own CR LF, never past
// the head's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/http_auth.h"
#include "services/http_exchange.h"
#include "tests/support/http_exchange_pair.h"

static void check(bool ok) {
  if (!ok) abort();
}

static void check_text(const char* text) {
  if (text) check(strlen(text) < 1u << 20);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  HttpChallengeList list;
  memset(&list, 0, sizeof list);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string value = input.substr(start, end - start);
    int r = http_parse_challenge(value.c_str(), &list);
    check(r == 0 || r == -1);
    check(list.received == 1 && list.count >= 0 && list.count <= HTTP_CHALLENGES_MAX);
    start = end + 1;
  }
  for (int i = 0; i < list.count; i++) {
    const HttpChallenge* c = list.items[i];
    check(c->scheme >= HTTP_AUTH_OTHER && c->scheme <= HTTP_AUTH_DIGEST);
    for (const char* text : {c->realm, c->qop, c->nonce, c->opaque, c->algorithm}) check_text(text);
  }
  HttpRequest req;
  memset(&req, 0, sizeof req);
  HttpExchange ex;
  http_exchange_open(&ex, &req, -1);
  ex.method = "GET";
  HttpUrl url;
  memset(&url, 0, sizeof url);
  url.path = const_cast<char*>("/a?b");
  if (http_authorize(&ex, "Authorization", &list, "user", "pass", &url) == 0) {
    check(ex.fill >= 2 && ex.fill <= ex.buf_size);
    check(memcmp(ex.buf + ex.fill - 2, "\r\n", 2) == 0);
    for (uint32_t i = 0; i + 2 < ex.fill; i++) check(ex.buf[i] != '\r' && ex.buf[i] != '\n' && ex.buf[i] != 0);
  } else {
    check(ex.fill == 0);
  }
  http_challenges_free(&list);
  check(list.count == 0);
  http_exchange_free(&ex);
  return 0;
}
