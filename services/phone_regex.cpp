// The pattern engine of the phone-number tables: PCRE2 (8-bit), with a pool
// of match-data blocks shared by all threads. Builds without PCRE2 (macOS)
// have no engine: nothing compiles, so every pattern is marked failed.
#include "services/phone.h"

#include "runtime/platform.h"

#if !defined(KESTRO_MACOS)
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

#include "runtime/timer.h"

namespace {

// One match-data block in the pool; the item's payload is the node.
struct MatchNode {
  ListItem item;
  pcre2_match_data* data;
};

LockedList g_match_pool;  // idle MatchNodes (own lock)
pthread_once_t g_pool_once = PTHREAD_ONCE_INIT;

void pool_init(void) { g_match_pool.init(); }

void* pcre_compile(const char* pattern) {
  int error = 0;
  PCRE2_SIZE at = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &at, nullptr);
}

MatchNode* take_node(void) {
  pthread_once(&g_pool_once, pool_init);
  ListItem* item = g_match_pool.pop_front();
  if (item) return static_cast<MatchNode*>(item->payload);
  auto* node = static_cast<MatchNode*>(calloc(1, sizeof(MatchNode)));
  if (!node) return nullptr;
  node->item.payload = node;
  node->data = pcre2_match_data_create(1, nullptr);
  if (!node->data) {
    free(node);
    return nullptr;
  }
  return node;
}

int pcre_match(void* compiled, const char* subject) {
  MatchNode* node = take_node();
  if (!node) return -1;
  int rc = pcre2_match(static_cast<pcre2_code*>(compiled), reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED,
                       0, PCRE2_ANCHORED | PCRE2_NOTEMPTY, node->data, nullptr);
  int len = -1;
  if (rc >= 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(node->data);
    len = (int)(ov[1] - ov[0]);
  }
  g_match_pool.push_back(&node->item);
  return len;
}

const PhoneRegexEngine g_pcre2 = {pcre_compile, pcre_match};

}  // namespace

const PhoneRegexEngine* phone_regex_engine_default(void) { return &g_pcre2; }

#else

namespace {
void* no_compile(const char*) { return nullptr; }
int no_match(void*, const char*) { return -1; }
const PhoneRegexEngine g_none = {no_compile, no_match};
}  // namespace

const PhoneRegexEngine* phone_regex_engine_default(void) { return &g_none; }

#endif
