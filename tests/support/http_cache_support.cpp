/*
 * Reads the response cache's counters under its own mutex and uses the rebuild count to tell when
 * a newly set up index is ready.
 */
#include "support/http_cache_support.h"

#include "services/http_cache.h"
#include "support/wait.h"

namespace {

int add_size(void* user, const char* key, void* value) {
  if (key) *static_cast<uint64_t*>(user) += static_cast<HttpCacheIndexItem*>(value)->size;
  return 0;
}

}  // namespace

uint32_t http_cache_rebuilds() {
  HttpCache* cache = http_cache_instance();
  mutex_lock(&cache->mutex);
  uint32_t n = cache->rebuilds;
  mutex_unlock(&cache->mutex);
  return n;
}

bool http_cache_switch_on(const std::string& folder, int64_t limit) {
  // Taken before the setup starts: a rebuild that finished before a later reading would be missed,
  // and the wait would run out.
  uint32_t before = http_cache_rebuilds();
  if (http_cache_setup(folder.c_str(), limit) != 0) return false;
  return wait_for([&] { return http_cache_rebuilds() > before; });
}

void http_cache_totals(uint64_t* total, uint64_t* sum) {
  HttpCache* cache = http_cache_instance();
  mutex_lock(&cache->mutex);
  *total = cache->total;
  *sum = 0;
  // The visit adds each keyed item's size into *sum through the user pointer.
  cache->index.visit(sum, add_size);
  mutex_unlock(&cache->mutex);
}
