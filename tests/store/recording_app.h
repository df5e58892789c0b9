// A recording application listener for store tests: every message and
// status a DBApp hands to its app_notify, kept under a mutex (the worker and
// application threads report at once). A test may set hooks that run from
// the callbacks (a listener that sends from its callback).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "engine/records.h"

struct AppSeen {
  MessageParams p;
  std::string peer;
  std::string data;
  int32_t is_last;
};

class RecordingApp : public QuietListener {
 public:
  int32_t on_message(MessageParams* p, const char* peer, const void* data, int32_t len) override {
    AppSeen s = seen(p, peer, is_last_none);
    if (data && len > 0) s.data.assign((const char*)data, (size_t)len);
    {
      std::lock_guard<std::mutex> g(mu);
      messages.push_back(s);
    }
    if (on_message_hook) on_message_hook(p);
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char* peer, int32_t is_last) override {
    {
      std::lock_guard<std::mutex> g(mu);
      statuses.push_back(seen(p, peer, is_last));
    }
    if (on_status_hook) on_status_hook(p);
    return 0;
  }
  int32_t on_e2e_status(const char* address, int32_t state) override {
    {
      std::lock_guard<std::mutex> g(mu);
      e2e.push_back(state);
    }
    return 0;
  }

  std::vector<AppSeen> all_messages() {
    std::lock_guard<std::mutex> g(mu);
    return messages;
  }
  std::vector<AppSeen> all_statuses() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
  }
  size_t message_count() {
    std::lock_guard<std::mutex> g(mu);
    return messages.size();
  }
  size_t status_count() {
    std::lock_guard<std::mutex> g(mu);
    return statuses.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    messages.clear();
    statuses.clear();
    e2e.clear();
  }

  std::function<void(MessageParams*)> on_message_hook;
  std::function<void(MessageParams*)> on_status_hook;
  std::mutex mu;
  std::vector<AppSeen> messages;  // mu
  std::vector<AppSeen> statuses;  // mu
  std::vector<int32_t> e2e;       // mu

 private:
  static constexpr int32_t is_last_none = -1;
  static AppSeen seen(const MessageParams* p, const char* peer, int32_t is_last) {
    AppSeen s;
    s.p = *p;
    s.peer = peer ? peer : "";
    s.is_last = is_last;
    return s;
  }
};
