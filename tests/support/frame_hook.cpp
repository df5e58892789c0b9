/*
 * Wraps a hook so that a guard can retire it: the installed lambda shares the State, not the
 * guard, so a copy still held by the service finds live false and answers 0.
 */
#include "support/frame_hook.h"

#include <utility>

ScopedFrameHook::ScopedFrameHook(TestService* s, TsFrameHook hook) : service(s), state(std::make_shared<State>()) {
  state->hook = std::move(hook);
  test_service_set_hook(service, [st = state](TsConn* conn, const TsFrame& f) {
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (!st->live) return 0;  // the service's own handling
      // Counted under the same lock as the live check, so the destructor either waits for this
      // call or the hook is not entered.
      st->calling++;
    }
    const int r = st->hook(conn, f);
    std::lock_guard<std::mutex> g(st->mu);
    if (--st->calling == 0) st->idle.notify_all();
    return r;
  });
}

ScopedFrameHook::~ScopedFrameHook() {
  test_service_set_hook(service, nullptr);
  std::unique_lock<std::mutex> g(state->mu);
  state->live = false;
  state->idle.wait(g, [this] { return state->calling == 0; });
}
