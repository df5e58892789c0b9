// The process's singleton for tests of the facade's objects: made once, with
// HOME below a new temporary folder, an access token of uid minted for the
// test application and the store opened on db_name; it lives as long as the
// test program; its folder is removed at exit, after the singleton's own
// teardown (the exit hook is registered before the singleton is made). NULL
// when any step failed.
#pragma once

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/entry_hooks.h"
#include "api/facade.h"
#include "support/test_token.h"

inline char* singleton_folder() {
  static char folder[128];
  return folder;
}

inline int singleton_remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void singleton_remove_folder() { nftw(singleton_folder(), singleton_remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

inline CKestro* test_singleton(const char* folder_prefix, const char* db_name, uint32_t uid) {
  static CKestro* made = [&]() -> CKestro* {
    char* folder = singleton_folder();
    snprintf(folder, 128, "/tmp/%s-XXXXXX", folder_prefix);
    if (!mkdtemp(folder)) return nullptr;
    atexit(singleton_remove_folder);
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
