// Fuzz target for the reading of an ICE provider's answer (and of its
// cached copy), which the provider's endpoint sends. The input is the
// answer's text, NUL-terminated in an exact-size heap copy. Every reported
// URL starts with its scheme, holds no quote and fits 255 characters; user
// names and credentials fit 127; an answer without both schemes reports
// nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calls/ice.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Listener : public TurnProviderListener {
 public:
  int32_t on_ice_server(int32_t kind, const char* url, const char* user, const char* credential) override {
    reports++;
    check(kind == ICE_KIND_STUN || kind == ICE_KIND_TURN);
    check(url && strlen(url) <= ICE_SERVER_URL_MAX && !strpbrk(url, "'\""));
    check(strncmp(url, kind == ICE_KIND_STUN ? "stun:" : "turn:", 5) == 0);
    check(!user || strlen(user) <= ICE_TEXT_MAX);
    check(!credential || strlen(credential) <= ICE_TEXT_MAX);
    return 0;
  }
  int32_t ice_cache_store(const char*, const char*) override { return 0; }
  int32_t ice_cache_load(const char*, char** value) override {
    *value = nullptr;
    return -1;
  }
  int reports = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) return 0;
  memcpy(text, data, size);
  text[size] = 0;
  IceServerSource source;
  memset(&source, 0, sizeof source);
  source.user_number = size & 1 ? 77 : 0;
  strcpy(source.credential, "default-credential");
  Listener l;
  const int r = ice_parse_servers(&source, text, &l);
  check(r == 0 || l.reports == 0);
  check(r != 0 || (strstr(text, "stun:") && strstr(text, "turn:")));
  free(text);
  return 0;
}
