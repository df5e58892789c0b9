// Network services of the Windows build, run under wine: socket pairs and
// keep-alive values on real 127.0.0.1 sockets, winsock's once-only start, and
// the local address over made-up adapter lists.
#include "platform/windows/compat.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/adapters.h"
#include "support/log_lines.h"

namespace {

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socket_init(), 0); }
};

// Waits up to ms for the socket to become readable; 1 when it did.
int wait_readable(int s, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(s), &readable);
  struct timeval wait = {ms / 1000, (ms % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &wait) == 1;
}

// A byte each way. The waits end a pair whose ends are not connected to
// each other (20 s: a loopback byte takes far less).
void expect_byte_each_way(const int pair[2]) {
  const char bytes[2] = {'a', 'b'};
  for (int from = 0; from < 2; from++) {
    int to = 1 - from;
    char in = 0;
    ASSERT_EQ(send(static_cast<SOCKET>(pair[from]), &bytes[from], 1, 0), 1);
    ASSERT_TRUE(wait_readable(pair[to], 20000)) << "nothing reached entry " << to;
    ASSERT_EQ(recv(static_cast<SOCKET>(pair[to]), &in, 1, 0), 1);
    EXPECT_EQ(in, bytes[from]);
  }
}

// ---- Socket pairs -------------------------------------------------------------

TEST_F(Winsock, SocketPairCarriesAByteEachWay) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  expect_byte_each_way(pair);
  // Entry 0 is the connecting socket, entry 1 the one accepted from it.
  struct sockaddr_in local, peer;
  int size = sizeof(local);
  ASSERT_EQ(getsockname(static_cast<SOCKET>(pair[0]), reinterpret_cast<sockaddr*>(&local), &size), 0);
  size = sizeof(peer);
  ASSERT_EQ(getpeername(static_cast<SOCKET>(pair[1]), reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(local.sin_port, peer.sin_port);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000001u);
  closesocket(static_cast<SOCKET>(pair[0]));
  closesocket(static_cast<SOCKET>(pair[1]));
}

TEST_F(Winsock, SocketPairRefusesANullPair) {
  clear_logged_lines();
  EXPECT_EQ(socketpair(AF_INET, SOCK_STREAM, 0, nullptr), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(logged_lines(), "socketpair: create_socketpair: bad s\n");
}

// Another local program that connects to the listener first must not get
// either end of the pair: its connection is closed and the layer's own
// client is accepted.
SOCKET g_intruder = INVALID_SOCKET;
void connect_intruder(const struct sockaddr_in* listener) {
  g_intruder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(g_intruder, INVALID_SOCKET);
  ASSERT_EQ(connect(g_intruder, reinterpret_cast<const sockaddr*>(listener), sizeof(*listener)), 0);
}

TEST_F(Winsock, SocketPairClosesAConnectionFromElsewhere) {
  win_set_socketpair_listening(connect_intruder);
  int pair[2] = {-1, -1};
  int made = socketpair(AF_INET, SOCK_STREAM, 0, pair);
  win_set_socketpair_listening(nullptr);
  ASSERT_EQ(made, 0);
  ASSERT_NE(g_intruder, INVALID_SOCKET);
  expect_byte_each_way(pair);
  // The intruder's connection ends (end of stream or a reset); it never
  // receives what the pair carries. 20 s: the close happens within socketpair.
  ASSERT_TRUE(wait_readable(static_cast<int>(g_intruder), 20000));
  char in;
  EXPECT_LE(recv(g_intruder, &in, 1, 0), 0);
  closesocket(g_intruder);
  closesocket(static_cast<SOCKET>(pair[0]));
  closesocket(static_cast<SOCKET>(pair[1]));
}

// ---- Keep-alive ---------------------------------------------------------------

// The TCP options that read the keep-alive times back (seconds); the
// toolchain's headers do not name them.
const int kTcpKeepIdle = 3, kTcpKeepInterval = 17;

TEST_F(Winsock, KeepAliveValuesReachTheSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
  SOCKET s = static_cast<SOCKET>(pair[0]);
  ASSERT_EQ(set_keepalive_values(pair[0], 45, 7), 0);
  DWORD on = 0, idle = 0, interval = 0;
  int size = sizeof(on);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &size), 0);
  EXPECT_EQ(on, 1u);
  // Windows reads the times back; wine does not know these options.
  size = sizeof(idle);
  if (getsockopt(s, IPPROTO_TCP, kTcpKeepIdle, reinterpret_cast<char*>(&idle), &size) == 0) {
    EXPECT_EQ(idle, 45u);  // seconds
    size = sizeof(interval);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, kTcpKeepInterval, reinterpret_cast<char*>(&interval), &size), 0);
    EXPECT_EQ(interval, 7u);
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  }
  closesocket(s);
  closesocket(static_cast<SOCKET>(pair[1]));
  EXPECT_EQ(set_keepalive_values(pair[0], 45, 7), -1);  // closed now
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// ---- Start once ---------------------------------------------------------------

TEST(SocketInit, LaterCallsGiveTheFirstResult) {
  EXPECT_EQ(socket_init(), 0);
  EXPECT_EQ(socket_init(), 0);
}

std::atomic<int> g_starts{0};
int start_fails() {
  g_starts++;
  return -1;
}
int start_works() {
  g_starts++;
  return 0;
}

TEST(OnceStart, RunsOnceAndEveryCallerGetsItsResult) {
  struct Row {
    int (*start)(void);
    int result;
  };
  for (const Row& row : {Row{start_fails, -1}, Row{start_works, 0}}) {
    g_starts = 0;
    WinOnceStart once = WIN_ONCE_START(row.start);
    for (int i = 0; i < 3; i++) EXPECT_EQ(win_once_start(&once), row.result);
    EXPECT_EQ(g_starts.load(), 1);
  }
}

// Callers that come while the first one is starting wait for its end: none
// of them sees a result before the start finished.
HANDLE g_release;
std::atomic<int> g_finished{0};
int start_held() {
  WaitForSingleObject(g_release, INFINITE);
  g_finished = 1;
  return -1;
}

TEST(OnceStart, ConcurrentFirstCallersWaitForTheStart) {
  g_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WinOnceStart once = WIN_ONCE_START(start_held);
  const int kCallers = 6;
  std::atomic<int> arrived{0};
  std::vector<int> results(kCallers, 99), saw_finished(kCallers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; i++) {
    threads.emplace_back([&, i] {
      arrived++;
      results[i] = win_once_start(&once);
      saw_finished[i] = g_finished.load();
    });
  }
  while (arrived.load() < kCallers) std::this_thread::yield();
  SetEvent(g_release);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; i++) {
    EXPECT_EQ(results[i], -1) << i;
    EXPECT_EQ(saw_finished[i], 1) << i;
  }
  CloseHandle(g_release);
}

// ---- Local address ------------------------------------------------------------

// A made-up adapter: its type, whether it is up, and its addresses.
struct FakeAdapter {
  IFTYPE type;
  int up;
  std::vector<std::string> addresses;  // dotted IPv4, or "v6" for an IPv6 address
};

// The adapter records and their addresses, linked; the query copies the
// first record into the caller's buffer, the rest stay here.
struct FakeList {
  std::vector<IP_ADAPTER_ADDRESSES> adapters;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast;
  std::vector<sockaddr_in6> sockaddrs;  // big enough for either family
};
FakeList g_list;
const ULONG kGrows = 0xFFFFFFFF;
ULONG g_needed = 0;            // the size the query asks for; kGrows: always a little more
std::vector<ULONG> g_offered;  // the buffer size of each attempt
ULONG g_answer = NO_ERROR;     // what the query answers when the buffer fits

void build(const std::vector<FakeAdapter>& adapters) {
  size_t count = 0;
  for (const auto& a : adapters) count += a.addresses.size();
  g_list.adapters.assign(adapters.size(), IP_ADAPTER_ADDRESSES{});
  g_list.unicast.assign(count, IP_ADAPTER_UNICAST_ADDRESS{});
  g_list.sockaddrs.assign(count, sockaddr_in6{});
  size_t u = 0;
  for (size_t i = 0; i < adapters.size(); i++) {
    IP_ADAPTER_ADDRESSES* a = &g_list.adapters[i];
    a->IfType = adapters[i].type;
    a->OperStatus = adapters[i].up ? IfOperStatusUp : IfOperStatusDown;
    a->Next = i + 1 < adapters.size() ? &g_list.adapters[i + 1] : nullptr;
    IP_ADAPTER_UNICAST_ADDRESS** link = &a->FirstUnicastAddress;
    for (const std::string& text : adapters[i].addresses) {
      sockaddr_in6* sa = &g_list.sockaddrs[u];
      if (text == "v6") {
        sa->sin6_family = AF_INET6;
        sa->sin6_addr.s6_addr[15] = 1;
      } else {
        auto* sa4 = reinterpret_cast<sockaddr_in*>(sa);
        sa4->sin_family = AF_INET;
        sa4->sin_addr.s_addr = inet_addr(text.c_str());
      }
      g_list.unicast[u].Address.lpSockaddr = reinterpret_cast<sockaddr*>(sa);
      g_list.unicast[u].Address.iSockaddrLength = sizeof(*sa);
      *link = &g_list.unicast[u];
      link = &g_list.unicast[u].Next;
      u++;
    }
  }
}

ULONG WINAPI fake_query(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES buffer, PULONG size) {
  EXPECT_EQ(family, static_cast<ULONG>(AF_UNSPEC));
  EXPECT_EQ(flags, static_cast<ULONG>(GAA_FLAG_INCLUDE_PREFIX));
  g_offered.push_back(*size);
  if (g_needed == kGrows) {
    *size += 1000;
    return ERROR_BUFFER_OVERFLOW;
  }
  if (*size < g_needed) {
    *size = g_needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  if (g_answer != NO_ERROR) return g_answer;
  if (g_list.adapters.empty()) return ERROR_NO_DATA;
  *buffer = g_list.adapters[0];
  return NO_ERROR;
}

class LocalAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    g_needed = 0;
    g_answer = NO_ERROR;
    g_offered.clear();
    win_set_adapter_query(fake_query);
  }
  void TearDown() override { win_set_adapter_query(nullptr); }
};

const IFTYPE kEthernet = IF_TYPE_ETHERNET_CSMACD, kWireless = IF_TYPE_IEEE80211,
             kLoopbackType = IF_TYPE_SOFTWARE_LOOPBACK, kVirtual = IF_TYPE_PROP_VIRTUAL, kTunnel = IF_TYPE_TUNNEL;

TEST_F(LocalAddress, PrefersWiredAndWirelessAdapters) {
  struct Row {
    const char* name;
    std::vector<FakeAdapter> adapters;
    int result;
    const char* address;  // when the result is 0 or 1
  };
  const Row rows[] = {
      {"only a virtual adapter", {{kVirtual, 1, {"10.0.0.5"}}}, 1, "10.0.0.5"},
      {"wired", {{kEthernet, 1, {"192.168.1.10"}}}, 0, "192.168.1.10"},
      {"wireless", {{kWireless, 1, {"192.168.7.3"}}}, 0, "192.168.7.3"},
      {"virtual, then wired", {{kVirtual, 1, {"10.0.0.5"}}, {kEthernet, 1, {"192.168.1.10"}}}, 0, "192.168.1.10"},
      {"wired, then virtual", {{kEthernet, 1, {"192.168.1.10"}}, {kTunnel, 1, {"10.8.0.2"}}}, 0, "192.168.1.10"},
      {"wired adapter down", {{kEthernet, 0, {"192.168.1.10"}}, {kVirtual, 1, {"10.0.0.5"}}}, 1, "10.0.0.5"},
      {"the last wired address wins",
       {{kEthernet, 1, {"192.168.1.10", "192.168.1.11"}}, {kWireless, 1, {"172.16.0.4"}}},
       0,
       "172.16.0.4"},
      {"IPv6 before IPv4", {{kEthernet, 1, {"v6", "192.168.1.10", "v6"}}}, 0, "192.168.1.10"},
      {"loopback adapter", {{kLoopbackType, 1, {"10.1.1.1"}}}, -1, nullptr},
      {"loopback and unset addresses", {{kEthernet, 1, {"127.0.0.1", "0.0.0.0"}}}, -1, nullptr},
      {"IPv6 only", {{kEthernet, 1, {"v6"}}}, -1, nullptr},
      {"no address", {{kEthernet, 1, {}}}, -1, nullptr},
      {"every adapter down", {{kEthernet, 0, {"192.168.1.10"}}, {kWireless, 0, {"192.168.1.11"}}}, -1, nullptr},
      {"no adapter", {}, -1, nullptr},
  };
  for (const Row& row : rows) {
    build(row.adapters);
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(get_ipaddress(&out), row.result) << row.name;
    if (row.address) {
      EXPECT_EQ(out, inet_addr(row.address)) << row.name;
    } else {
      EXPECT_EQ(out, 0xDEADBEEFu) << row.name;
    }
    EXPECT_EQ(get_ipaddress(nullptr), row.result) << row.name;
  }
}

TEST_F(LocalAddress, AsksAgainWithTheSizeTheListNeeds) {
  build({{kEthernet, 1, {"192.168.1.10"}}});
  g_needed = 40000;
  uint32_t out = 0;
  EXPECT_EQ(get_ipaddress(&out), 0);
  EXPECT_EQ(out, inet_addr("192.168.1.10"));
  EXPECT_EQ(g_offered, (std::vector<ULONG>{15000, 40000}));
}

TEST_F(LocalAddress, GivesUpAfterThreeAttemptsAndOnOtherErrors) {
  struct Row {
    ULONG answer;
    ULONG needed;
    size_t attempts;
  };
  // A list that grows faster than the buffer: three attempts, then -1.
  // Any other failure: one attempt.
  const Row rows[] = {{NO_ERROR, kGrows, 3}, {ERROR_NO_DATA, 0, 1}, {ERROR_INVALID_PARAMETER, 0, 1}};
  build({{kEthernet, 1, {"192.168.1.10"}}});
  for (const Row& row : rows) {
    g_offered.clear();
    g_answer = row.answer;
    g_needed = row.needed;
    uint32_t out = 0;
    EXPECT_EQ(get_ipaddress(&out), -1) << row.answer;
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(g_offered.size(), row.attempts) << row.answer;
  }
}

}  // namespace
