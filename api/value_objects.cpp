// Factories of the facade's value objects. The message, presence and date
// classes are built in their own files; until one is, its factory makes no
// object and the Kestro operation answers NULL. The read session and
// end-to-end factories live with their classes (api/read_session.cpp,
// api/e2e_object.cpp).
#include <new>

#include "api/facade.h"
#include "api/message.h"

KestroMessage* message_object_new(const char* peer, uint32_t gid) {
  return new (std::nothrow) KestroMessageImpl(peer, gid);
}

KestroPresence* presence_object_new(const char* peer, uint32_t gid) { return nullptr; }

KestroDateTime* date_object_new(uint64_t ms) { return nullptr; }
void date_object_free(KestroDateTime* date) {}
