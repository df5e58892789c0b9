// The store an engine uses now, for tests that look into it while no other
// thread opens or closes a database: the one way in (store_hold), held and
// let go at once. Tests that run beside another thread's opens hold the
// store themselves (store_hold, store_call).
#pragma once

#include <type_traits>

#include "store/dbapp.h"

inline MessageStore* store_now(DBApp* app) {
  MessageStore* in_use = store_hold(app);
  store_let_go(app, in_use);
  return in_use;
}

// fn() within a call that holds the store in use (store_call), as the engine
// runs its receive path and its other entries (on the worker, in a received
// batch or inside an operation): for tests that call those from their own
// thread. fn's answer.
template <class Fn>
auto in_store_call(DBApp* app, Fn fn) -> decltype(fn()) {
  StoreCall call;
  store_call_begin(app, &call);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    store_call_end(&call);
  } else {
    auto r = fn();
    store_call_end(&call);
    return r;
  }
}
