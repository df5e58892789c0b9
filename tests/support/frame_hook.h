// A frame hook of the test service for the lifetime of a guard.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/test_service.h"

// Installs hook on the service; the guard's end takes it off and returns
// once no call of it still runs (the service calls a hook outside its lock,
// from the connection's thread). Declared after what the hook captures, the
// guard ends first, also when an assertion returns early.
struct ScopedFrameHook {
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int calling = 0;   // mu
    bool live = true;  // mu
    TsFrameHook hook;
  };

  ScopedFrameHook(TestService* service, TsFrameHook hook);
  ScopedFrameHook(const ScopedFrameHook&) = delete;
  ScopedFrameHook& operator=(const ScopedFrameHook&) = delete;
  ~ScopedFrameHook();

  TestService* service;
  std::shared_ptr<State> state;
};
