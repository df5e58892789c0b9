// The response cache in tests: switching it on in a folder and waiting for
// its index, and reading its figures under its lock.
#pragma once

#include <cstdint>
#include <string>

// Index rebuilds finished so far.
uint32_t http_cache_rebuilds();
// Switches the cache on in folder with the size limit and waits (10 s at
// most) until its index is rebuilt. True when it was.
bool http_cache_switch_on(const std::string& folder, int64_t limit);
// The total and the sum of the index items' sizes, read together.
void http_cache_totals(uint64_t* total, uint64_t* sum);
