#include "support/public_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "runtime/socket.h"
#include "services/http_request.h"

namespace {

std::atomic<uint16_t> g_own_port{0};

}  // namespace

int public_loopback_rule(const struct sockaddr* addr) {
  if (addr && addr->sa_family == AF_INET) {
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(addr);
    if (ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK) return ntohs(in->sin_port) != g_own_port.load();
  }
  return sockaddr_is_public(addr);
}

void public_loopback_set_own_port(uint16_t port) { g_own_port = port; }

void PublicLoopback::SetUp() { http_set_address_policy(public_loopback_rule); }

void PublicLoopback::TearDown() { http_set_address_policy(nullptr); }
