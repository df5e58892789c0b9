// A stop hook for the runtime's waits (SocketStopped) that answers "stop"
// from its nth ask on, and counts the asks: a wait that asked only before
// it began, never during it, would run to its time-out.
#pragma once

struct StopAfter {
  int asks = 0;
  int stop_at = 0;  // the ask from which it answers "stop"
  static int asked(void* arg) {
    StopAfter* s = static_cast<StopAfter*>(arg);
    return ++s->asks >= s->stop_at ? 1 : 0;
  }
};
