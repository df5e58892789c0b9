// Every descriptor taken for the guard's lifetime: the open-files limit is
// lowered to the lowest free descriptor, so the next socket, pipe or file
// fails with EMFILE. The limit is restored at the end of the scope.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

struct NoFreeDescriptors {
  struct rlimit was = {};
  bool set = false;
  NoFreeDescriptors() {
    if (getrlimit(RLIMIT_NOFILE, &was) != 0) return;
    int lowest_free = dup(0);
    if (lowest_free < 0) return;
    close(lowest_free);
    struct rlimit none = {(rlim_t)lowest_free, was.rlim_max};
    set = setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~NoFreeDescriptors() {
    if (set) setrlimit(RLIMIT_NOFILE, &was);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
};
