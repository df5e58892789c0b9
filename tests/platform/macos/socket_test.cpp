// The macOS build's host address (the interface list, "en0" preferred) and
// its keep-alive options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/macos/standin.h"
#include "runtime/socket.h"

namespace {

// The host address tests replace the interface list with made-up entries, call get_ipaddress and
// compare its result code and the stored address, written as dotted text by this helper from
// network byte order. After the calls they check that no interface list is still open. The
// keep-alive test stands apart: it sets options on a real socket and reads them back.
std::string ipv4_text(uint32_t ip) {
  char text[INET_ADDRSTRLEN];
  struct in_addr a;
  a.s_addr = ip;
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

class MacosHostAddress : public ::testing::Test {
 protected:
  // The replaced list and the failure switch outlive a single test, so both are undone here, which
  // also happens after a fatal assertion.
  void TearDown() override {
    standin_fail_interfaces(0);
    standin_use_system_interfaces();
  }
};

TEST_F(MacosHostAddress, EnZeroPreferredOtherInterfacesFallBack) {
  struct Case {
    const char* name;
    std::vector<StandinInterface> list;
    int result;
    const char* address;  // stored to out; NULL: out left as it was
  };
  const Case cases[] = {
      {"en1 and en0", {{"en1", AF_INET, "10.0.0.5"}, {"en0", AF_INET, "192.168.1.7"}}, 0, "192.168.1.7"},
      {"en0 and en1", {{"en0", AF_INET, "192.168.1.7"}, {"en1", AF_INET, "10.0.0.5"}}, 0, "192.168.1.7"},
      {"en1 alone", {{"en1", AF_INET, "10.0.0.5"}}, 1, "10.0.0.5"},
      {"the last of each kind wins",
       {{"en0", AF_INET, "192.168.1.7"},
        {"en1", AF_INET, "10.0.0.5"},
        {"en0", AF_INET, "192.168.1.8"},
        {"bridge0", AF_INET, "10.0.0.6"}},
       0,
       "192.168.1.8"},
      {"the fallback's last", {{"en1", AF_INET, "10.0.0.5"}, {"utun2", AF_INET, "10.8.0.2"}}, 1, "10.8.0.2"},
      {"loopback and the any-address passed over",
       {{"lo0", AF_INET, "127.0.0.1"},
        {"en0", AF_INET, "0.0.0.0"},
        {"en2", AF_INET, "0.0.0.0"},
        {"en0", AF_INET, "127.0.0.1"}},
       -1,
       nullptr},
      {"lo0 among others", {{"lo0", AF_INET, "127.0.0.1"}, {"en1", AF_INET, "10.0.0.5"}}, 1, "10.0.0.5"},
      {"another loopback address is an address", {{"lo0", AF_INET, "127.0.0.2"}}, 1, "127.0.0.2"},
      {"IPv6 entries passed over",
       {{"en0", AF_INET6, "fe80::1"}, {"en1", AF_INET, "10.0.0.5"}, {"en0", AF_INET6, "2001:db8::7"}},
       1,
       "10.0.0.5"},
      {"only IPv6", {{"en0", AF_INET6, "2001:db8::7"}}, -1, nullptr},
      {"an entry without an address skipped", {{"en0", 0, nullptr}, {"en1", AF_INET, "10.0.0.5"}}, 1, "10.0.0.5"},
      {"no interfaces", {}, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_set_interfaces(c.list.data(), (int)c.list.size());
    uint32_t out = 0xFFFFFFFFu;
    EXPECT_EQ(c.result, get_ipaddress(&out));
    EXPECT_EQ(c.address ? c.address : "255.255.255.255", ipv4_text(out));
    EXPECT_EQ(c.result, get_ipaddress(nullptr));  // out is optional
    // Checked after both calls, so a list left open by either one shows up in the row that caused
    // it.
    EXPECT_EQ(0, standin_interface_lists_open());
  }
}

TEST_F(MacosHostAddress, AFailingListGivesMinusOne) {
  const StandinInterface en0 = {"en0", AF_INET, "192.168.1.7"};
  standin_set_interfaces(&en0, 1);
  // The list still holds a usable en0, so the -1 below can only come from the failure and not from
  // an empty list.
  standin_fail_interfaces(1);
  uint32_t out = 7;
  EXPECT_EQ(-1, get_ipaddress(&out));
  EXPECT_EQ(7u, out);
  standin_fail_interfaces(0);
  EXPECT_EQ(0, get_ipaddress(&out));
  EXPECT_EQ(0, standin_interface_lists_open());
}

// The system's own list goes through the same path and is freed too.
TEST_F(MacosHostAddress, TheSystemsListIsFreedToo) {
  uint32_t out = 0;
  int r = get_ipaddress(&out);
  // The machine's interfaces are unknown here, so each of the three result codes is accepted; the
  // test is about the list being released.
  EXPECT_TRUE(r == 0 || r == 1 || r == -1) << r;
  EXPECT_EQ(0, standin_interface_lists_open());
}

// The keep-alive timing reaches the socket under macOS's option names.
TEST(MacosKeepalive, IdleIntervalAndCountAreSet) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Idle time, interval and count get three different values, so arguments passed on in the wrong
  // order would be noticed.
  ASSERT_EQ(0, socket_keepalive(fd, 45, 7, 4));
  struct Option {
    int level, name, value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPALIVE, 45},
      {IPPROTO_TCP, TCP_KEEPINTVL, 7},
      {IPPROTO_TCP, TCP_KEEPCNT, 4},
  };
  for (const Option& o : options) {
    // Starts at a value no option expects, so a stale variable cannot pass for a reading.
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(0, getsockopt(fd, o.level, o.name, &value, &len)) << o.name;
    EXPECT_EQ(o.value, value) << o.name;
  }
  close(fd);
}

}  // namespace
