/*
 * Runs a thread that builds each entry at a spare name and renames it over the target, so its
 * swaps never leave the target name empty.
 */
#include "support/name_swap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

void swap_until_stopped(NameSwap* s) {
  while (!s->stopping.load()) {
    for (const std::string& source : s->sources) {
      // rename returns 0 but does nothing when both names already link to one file; the leftover
      // would make the next link or O_EXCL open fail.
      unlink(s->prepared.c_str());
      int made = -1;
      if (source.empty()) {
        int fd = open(s->prepared.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) made = close(fd);
      } else {
        made = link(source.c_str(), s->prepared.c_str());
      }
      if (made == 0 && rename(s->prepared.c_str(), s->name.c_str()) == 0) s->swaps++;
    }
  }
}

}  // namespace

NameSwap::NameSwap(const std::string& at, const std::vector<std::string>& from)
    : name(at), prepared(at + ".swap"), sources(from) {
  thread = std::thread(swap_until_stopped, this);
}

NameSwap::~NameSwap() { stop(); }

int NameSwap::stop() {
  stopping = true;
  if (thread.joinable()) thread.join();
  unlink(prepared.c_str());
  return swaps;
}
