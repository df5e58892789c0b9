// Factories of the facade's value objects. The presence and date factories
// live with their classes (api/presence.cpp, api/date_time.cpp), as do the
// read session and end-to-end ones (api/read_session.cpp, api/e2e_object.cpp).
#include <new>

#include "api/facade.h"
#include "api/message.h"

KestroMessage* message_object_new(const char* peer, uint32_t gid) {
  return new (std::nothrow) KestroMessageImpl(peer, gid);
}
