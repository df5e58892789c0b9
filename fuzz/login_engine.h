// The engine the login fuzz targets run their exchanges on: a C++ client of
// account 77 and user 1001 with token id 4000000 and application id
// "com.kestro.fuzz", whose cloud host is "kestro.test", with the library's
// log silenced. Engines live for the process.
#pragma once

#include "engine/capi.h"
#include "kestro/engine_entry.h"
#include "runtime/log.h"

inline int login_fuzz_quiet(int, const char*, const char*) { return 0; }

inline CAPI* login_fuzz_engine() {
  log_set_callback(login_fuzz_quiet);
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  e->platform = 3;
  e->app_id = "com.kestro.fuzz";
  e->uid = 1001;
  e->token_id = 4000000;
  e->app_account_id = 77;
  e->set_server_host("kestro.test");
  return e;
}
