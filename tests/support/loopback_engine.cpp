// The set-up of an engine against a loopback test service.
#include "support/loopback_engine.h"

#include "engine/capi.h"
#include "engine/servers.h"
#include "support/wait.h"

namespace {

// The reachability probe's sites: this machine. A test looks up no public
// name and reaches no other host.
const char* const kLoopbackSites[PROBE_SITES] = {"127.0.0.1", "127.0.0.1", "127.0.0.1",
                                                 "127.0.0.1", "127.0.0.1", "127.0.0.1"};

}  // namespace

int loopback_engine_setup(CAPI* e, const TestService* service, const char* app_id, uint16_t* port, INotify* listener,
                          const TestToken* token) {
  if (e->set_device(3, "test", app_id, "1.0.0", "1.0.0", nullptr) != 0) return -1;
  if (e->add_listener(0, listener, 1) != 0) return -1;
  if (service->tls && servers_set_ca_location(e, service->ca_path, nullptr) != 0) return -1;
  e->set_server_host("127.0.0.1");
  e->servers.test_ports = port;
  e->servers.test_port_count = 1;
  e->servers.probe_sites = kLoopbackSites;
  e->servers.probe_port = *port;
  set_port_list(e, nullptr, 0, 0);
  if (!token) return 0;
  return e->set_credentials(token->text) == 0 ? 0 : -1;
}

bool wait_answered(std::initializer_list<CAPI*> engines, int ms) {
  return wait_for(
      [&] {
        for (CAPI* e : engines)
          if (e && e->worker.pending.load()) return false;
        return true;
      },
      ms);
}
