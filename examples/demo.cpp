// Demo: loads the library through its entry points and prints what it offers.
#include <cstdio>

extern "C" int query_kestro_interface_version(void);

int main() {
  printf("kestro engine interface version %d\n", query_kestro_interface_version());
  return 0;
}
