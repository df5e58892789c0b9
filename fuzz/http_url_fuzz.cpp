// URL parser of the HTTP client over hostile text (URLs arrive in peers'
// messages and in Location headers): a parsed host never holds a blank or a
// control character and never exceeds its field, the path always starts with
// "/" and holds no white space, and the log form never keeps credentials.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/http_exchange.h"

static void check(bool ok) {
  if (!ok) abort();
}

static void check_url(const HttpUrl& url) {
  size_t host_len = strlen(url.host);
  check(host_len > 0 && host_len <= HTTP_HOST_MAX);
  for (size_t i = 0; i < host_len; i++) check((unsigned char)url.host[i] > ' ' && url.host[i] != 0x7f);
  check(url.path && url.path[0] == '/');
  for (const char* p = url.path; *p; p++) check(!isspace((unsigned char)*p));
  check(url.port != 0);
  check(strlen(url.user) <= HTTP_USER_MAX && strlen(url.password) <= HTTP_PASSWORD_MAX);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int is_proxy = 0; is_proxy < 2; is_proxy++) {
    HttpExchange ex;
    memset(&ex, 0, sizeof ex);
    HttpUrl url;
    memset(&url, 0, sizeof url);
    int r = http_parse_url(&ex, text.c_str(), &url, is_proxy);
    if (r == 0) {
      check_url(url);
      check(is_proxy || (ex.current_url && strcmp(ex.current_url, text.c_str()) == 0));
      // The input's second half as the path of a Location.
      std::string location = "/" + std::string(text.c_str() + text.size() / 2);
      check(http_set_path(&url, location.c_str()) == 0);
      check_url(url);
    } else {
      check(r == -1 && ex.error_class == HTTP_ERR_BAD_URL && ex.error_text);
    }
    http_url_free(&url);
    free(ex.current_url);
  }
  char shown[256];
  http_url_for_log(text.c_str(), shown, sizeof shown);
  const char* scheme_end = strstr(text.c_str(), "://");
  if (scheme_end && (size_t)(scheme_end - text.c_str()) + 3 < sizeof shown) {
    // What the log shows of the authority holds no at-sign.
    const char* shown_authority = shown + (scheme_end - text.c_str()) + 3;
    size_t len = strcspn(shown_authority, "/?");
    check(!memchr(shown_authority, '@', len));
  }
  return 0;
}
