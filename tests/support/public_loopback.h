// Link previews reach public addresses only (HTTP_PUBLIC_ONLY), and the
// tests' web servers all listen on loopback. Under the rule set here
// loopback (127.0.0.1) counts as public, all but the one port a test names
// as a service of the user's own machine; every other address is judged as
// outside tests. A test binary that fetches previews registers
//
//   ::testing::Environment* const g_public_loopback =
//       ::testing::AddGlobalTestEnvironment(new PublicLoopback);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

struct sockaddr;

// The rule: 1 for an address a preview may reach.
int public_loopback_rule(const struct sockaddr* addr);
// The loopback port that stays the user's own (0: none). Any thread.
void public_loopback_set_own_port(uint16_t port);

// Sets the rule for the run and puts the client's own back at its end.
class PublicLoopback : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};
