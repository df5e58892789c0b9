// The process's singleton for tests of the facade's objects: made once, with
// HOME below a new temporary folder, an access token of uid minted for the
// test application and the store opened on db_name; it lives as long as the
// test program. NULL when any step failed.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/entry_hooks.h"
#include "api/facade.h"
#include "support/test_token.h"

inline CKestro* test_singleton(const char* folder_prefix, const char* db_name, uint32_t uid) {
  static CKestro* made = [&]() -> CKestro* {
    char folder[128];
    snprintf(folder, sizeof folder, "/tmp/%s-XXXXXX", folder_prefix);
    if (!mkdtemp(folder)) return nullptr;
    setenv("HOME", folder, 1);
    Kestro* api = KestroInstance(0);
    TestTokenSpec spec = {};
    spec.aid = 77;
    spec.uid = uid;
    spec.tid = 5000000;
    spec.app_id = "com.kestro.test";
    TestToken token;
    if (!api || test_token_mint(&spec, &token) != 0) return nullptr;
    api->setAccessToken(token.text);  // the engine sends nothing for an account it does not know
    if (api->setDatabase(db_name, 0) != 0) return nullptr;
    return facade_singleton();
  }();
  return made;
}
