// Network services of the Windows build: the local IPv4 address, keep-alive
// values, winsock's start and the wake-up socket pair.
#include "compat.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
// clang-format on

#include "adapters.h"

namespace {

WinAdapterQuery g_adapter_query = GetAdaptersAddresses;                        // see win_set_adapter_query
void (*g_socketpair_listening)(const struct sockaddr_in* listener) = nullptr;  // see win_set_socketpair_listening

const uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// Remembers the adapter's usable IPv4 addresses: each as the fallback, and
// as the preferred one when the adapter is wired or wireless. The last one
// of each kind wins.
void note_adapter(const IP_ADAPTER_ADDRESSES* adapter, uint32_t* preferred, uint32_t* fallback) {
  if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) return;
  int wired_or_wireless = adapter->IfType == IF_TYPE_ETHERNET_CSMACD || adapter->IfType == IF_TYPE_IEEE80211;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u; u = u->Next) {
    const struct sockaddr* sa = u->Address.lpSockaddr;
    if (!sa || sa->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr;
    if (address == 0 || address == htonl(kLoopback)) continue;
    *fallback = address;
    if (wired_or_wireless) *preferred = address;
  }
}

// The adapter list in a buffer of the process heap (freed by the caller with
// HeapFree), or NULL: *error says why (ERROR_NOT_ENOUGH_MEMORY, or the
// query's own error).
IP_ADAPTER_ADDRESSES* read_adapters(ULONG* error) {
  ULONG size = WIN_ADAPTER_BUFFER_FIRST;
  for (int attempt = 0; attempt < WIN_ADAPTER_ATTEMPTS; attempt++) {
    auto* list = static_cast<IP_ADAPTER_ADDRESSES*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!list) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    *error = g_adapter_query(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size);
    if (*error == NO_ERROR) return list;
    HeapFree(GetProcessHeap(), 0, list);
    if (*error != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

int start_winsock() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) == 0) return 0;
  WSACleanup();
  return -1;
}

WinOnceStart g_winsock = WIN_ONCE_START(start_winsock);

BOOL CALLBACK run_once_start(PINIT_ONCE, PVOID parameter, PVOID*) {
  auto* start = static_cast<WinOnceStart*>(parameter);
  start->result = start->start();
  return TRUE;
}

// Closes the sockets that are open and leaves the socket error as it was.
void close_keeping_error(SOCKET a, SOCKET b, SOCKET c) {
  int error = WSAGetLastError();
  const SOCKET open[] = {a, b, c};
  for (SOCKET s : open) {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  WSASetLastError(error);
}

// A listener on 127.0.0.1 and a port of the system's choice that no other
// socket may share; its address into *address.
SOCKET listen_loopback(int type, struct sockaddr_in* address) {
  SOCKET listener = socket(AF_INET, type, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    win_log_error("socketpair", "create_socketpair: listen socket failed\n");
    return INVALID_SOCKET;
  }
  BOOL exclusive = TRUE;
  int size = sizeof(*address);
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(kLoopback);
  if (setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof(exclusive)) == SOCKET_ERROR ||
      bind(listener, reinterpret_cast<const struct sockaddr*>(address), sizeof(*address)) == SOCKET_ERROR ||
      getsockname(listener, reinterpret_cast<struct sockaddr*>(address), &size) == SOCKET_ERROR ||
      listen(listener, 1) == SOCKET_ERROR) {
    close_keeping_error(listener, INVALID_SOCKET, INVALID_SOCKET);
    return INVALID_SOCKET;
  }
  address->sin_addr.s_addr = htonl(kLoopback);
  return listener;
}

int same_address(const struct sockaddr_in* a, const struct sockaddr_in* b) {
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Accepts the connection whose peer is the client socket; connections from
// anywhere else are closed. INVALID_SOCKET with the socket error on failure,
// WSAETIMEDOUT when the client's did not come within the time-out.
SOCKET accept_client(SOCKET listener, SOCKET client) {
  struct sockaddr_in own;
  int size = sizeof(own);
  if (getsockname(client, reinterpret_cast<struct sockaddr*>(&own), &size) == SOCKET_ERROR) return INVALID_SOCKET;
  ULONGLONG deadline = GetTickCount64() + WIN_SOCKETPAIR_ACCEPT_MS;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      WSASetLastError(WSAETIMEDOUT);
      return INVALID_SOCKET;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    ULONGLONG left = deadline - now;
    struct timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) return INVALID_SOCKET;
    if (ready == 0) continue;
    struct sockaddr_in peer;
    size = sizeof(peer);
    SOCKET accepted = accept(listener, reinterpret_cast<struct sockaddr*>(&peer), &size);
    if (accepted == INVALID_SOCKET) return INVALID_SOCKET;
    if (size >= static_cast<int>(sizeof(peer)) && peer.sin_family == AF_INET && same_address(&peer, &own))
      return accepted;
    closesocket(accepted);
  }
}

}  // namespace

void win_set_adapter_query(WinAdapterQuery query) { g_adapter_query = query ? query : GetAdaptersAddresses; }

void win_set_socketpair_listening(void (*listening)(const struct sockaddr_in* listener)) {
  g_socketpair_listening = listening;
}

int get_ipaddress(uint32_t* out) {
  ULONG error = NO_ERROR;
  IP_ADAPTER_ADDRESSES* list = read_adapters(&error);
  if (!list) {
    if (error == ERROR_NOT_ENOUGH_MEMORY)
      win_log_error("get_ipaddress", "memory allocation failed for IP_ADAPTER_ADDRESSES \n");
    return -1;
  }
  uint32_t preferred = 0, fallback = 0;
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter; adapter = adapter->Next)
    note_adapter(adapter, &preferred, &fallback);
  HeapFree(GetProcessHeap(), 0, list);
  uint32_t found = preferred ? preferred : fallback;
  if (!found) return -1;
  if (out) *out = found;
  return preferred ? 0 : 1;
}

namespace {

// The address's 16 bytes as IPv6 (an IPv4 one as ::ffff:a.b.c.d); false
// for any other family.
bool host_bytes(const struct sockaddr* addr, unsigned char out[16]) {
  if (addr->sa_family == AF_INET6) {
    memcpy(out, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, 16);
    return true;
  }
  if (addr->sa_family != AF_INET) return false;
  memset(out, 0, 10);
  out[10] = out[11] = 0xFF;
  memcpy(out + 12, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, 4);
  return true;
}

}  // namespace

int sockaddr_is_own(const struct sockaddr* addr) {
  unsigned char wanted[16], have[16];
  if (!addr || !host_bytes(addr, wanted)) return 0;
  ULONG error = NO_ERROR;
  IP_ADAPTER_ADDRESSES* list = read_adapters(&error);
  if (!list) {
    win_log_error("sockaddr_is_own", "adapter addresses unreadable\n");
    return -1;
  }
  int own = 0;
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter && !own; adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u && !own; u = u->Next) {
      const struct sockaddr* sa = u->Address.lpSockaddr;
      own = sa && host_bytes(sa, have) && memcmp(have, wanted, 16) == 0;
    }
  }
  HeapFree(GetProcessHeap(), 0, list);
  return own;
}

int win_once_start(WinOnceStart* start) {
  InitOnceExecuteOnce(&start->once, run_once_start, start, nullptr);
  return start->result;
}

int socket_init(void) { return win_once_start(&g_winsock); }

int win_set_keepalive_values(int socket, int idle_s, int interval_s) {
  struct tcp_keepalive values;
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned, nullptr,
               nullptr) == SOCKET_ERROR)
    return -1;
  return 0;
}

int win_socketpair(int domain, int type, int protocol, int pair[2]) {
  if (!pair) {
    win_log_error("socketpair", "create_socketpair: bad s\n");
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  pair[0] = pair[1] = -1;
  struct sockaddr_in address;
  SOCKET listener = listen_loopback(type, &address);
  if (listener == INVALID_SOCKET) return -1;
  if (g_socketpair_listening) g_socketpair_listening(&address);
  SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  SOCKET accepted = INVALID_SOCKET;
  if (client == INVALID_SOCKET ||
      connect(client, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR ||
      (accepted = accept_client(listener, client)) == INVALID_SOCKET) {
    close_keeping_error(listener, client, INVALID_SOCKET);
    return -1;
  }
  closesocket(listener);
  pair[0] = static_cast<int>(client);
  pair[1] = static_cast<int>(accepted);
  return 0;
}
