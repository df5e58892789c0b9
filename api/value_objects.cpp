// Factories of the facade's value objects. The message, presence, read
// session, end-to-end and date classes are built in their own files; until
// one is, its factory makes no object and the Kestro operation answers NULL.
#include <new>

#include "api/facade.h"
#include "api/message.h"

KestroMessage* message_object_new(const char* peer, uint32_t gid) {
  return new (std::nothrow) KestroMessageImpl(peer, gid);
}

KestroPresence* presence_object_new(const char* peer, uint32_t gid) { return nullptr; }

KestroReadSession* read_session_object_new(IKestro* engine, const char* peer, uint32_t gid, const char* query,
                                           KestroListener* target) {
  return nullptr;
}

KestroEndToEndEncryption* e2e_object_new(IKestro* engine) { return nullptr; }

KestroDateTime* date_object_new(uint64_t ms) { return nullptr; }
void date_object_free(KestroDateTime* date) {}
