// The listener of the group-call tests: records on_group_call,
// on_group_call_message and on_call beside what qf::Collector records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/queue_fixture.h"

namespace gc {

inline std::string str(const char* p) { return p ? std::string(p) : std::string("<null>"); }

// One listener event: on_group_call ("part"), on_group_call_message ("msg")
// or on_call ("call").
struct Event {
  std::string kind;
  uint32_t a = 0, b = 0;                              // part: uid, stream; msg: a, b; call: uid, stream id
  int32_t code = 0;                                   // msg and call
  uint32_t c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;  // msg: c..h; part: c = flags, d = tag 9, e = tag 21
  std::string text, text2;                            // msg: texts ("<null>" for NULL); part: address, name
};

class Collector : public qf::Collector {
 public:
  int32_t on_group_call(uint32_t uid, uint32_t stream, const char* address, const char* name, uint32_t flags,
                        uint32_t value9, uint32_t value21) override {
    Event ev;
    ev.kind = "part";
    ev.a = uid;
    ev.b = stream;
    ev.c = flags;
    ev.d = value9;
    ev.e = value21;
    ev.text = str(address);
    ev.text2 = str(name);
    push(ev);
    return 0;
  }
  int32_t on_group_call_message(uint32_t a, uint32_t b, int32_t code, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                uint32_t g, const char* text, const char* text2, uint32_t h) override {
    Event ev;
    ev.kind = "msg";
    ev.a = a;
    ev.b = b;
    ev.code = code;
    ev.c = c;
    ev.d = d;
    ev.e = e;
    ev.f = f;
    ev.g = g;
    ev.h = h;
    ev.text = str(text);
    ev.text2 = str(text2);
    push(ev);
    return 0;
  }
  int32_t on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address, int32_t len, uint64_t, uint64_t,
                  uint64_t, int32_t) override {
    Event ev;
    ev.kind = "call";
    ev.a = uid;
    ev.b = call_id;
    ev.code = status;
    ev.text = address ? "<set>" : "<null>";
    ev.c = (uint32_t)len;
    push(ev);
    return 0;
  }
  void push(const Event& ev) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(ev);
  }
  std::vector<Event> group_events() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  std::vector<Event> with_code(int32_t code) {
    std::vector<Event> out;
    for (const Event& ev : group_events())
      if (ev.kind == "msg" && ev.code == code) out.push_back(ev);
    return out;
  }
  void forget() {
    std::lock_guard<std::mutex> g(mu);
    events.clear();
  }
  std::vector<Event> events;
};

}  // namespace gc
