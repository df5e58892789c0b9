// Demo: loads the library through its entry points and prints what it offers.
#include <cstdio>

#include "kestro/engine_entry.h"

int main() {
  printf("kestro engine interface version %d\n", query_kestro_interface_version());
  return 0;
}
