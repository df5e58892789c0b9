// Trust is each engine's own: engines in one process, each with the CA of
// its own loopback service (every service makes a CA of its own), log in to
// their own service only, whatever the others and the process trust.
#include <gtest/gtest.h>

#include "engine/capi.h"
#include "engine/queue_fixture.h"
#include "engine/servers.h"
#include "runtime/ssl.h"
#include "support/log_capture.h"
#include "support/test_service.h"

namespace {

using qf::Network;
using qf::Peer;

// Alice trusts service A's CA, Bob service B's. Carol has an account at B
// but trusts A's CA: her connections to B fail verification until she is
// given B's CA. The CAs are set before any engine connects, and the
// process's own location names B's CA, so that trust taken from anywhere
// but the engine itself would let Alice fail and Carol in.
TEST(ServersTrust, EachEngineLogsInOnlyWhereItsOwnCaIsTrusted) {
  Network a, b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Peer alice, bob, carol;
  ASSERT_TRUE(alice.make(&a, 1001, "alice"));
  ASSERT_TRUE(carol.make(&b, 1003, "carol"));
  ASSERT_EQ(0, servers_set_ca_location(carol.e, a.service.ca_path, nullptr));
  ASSERT_TRUE(bob.make(&b, 1002, "bob"));
  ASSERT_EQ(0, ssl_set_ca_location(b.service.ca_path, nullptr));

  LogCapture log;
  EXPECT_TRUE(alice.online());
  EXPECT_TRUE(bob.online());
  ASSERT_EQ(0, carol.e->start());
  EXPECT_TRUE(carol.listener.wait_connection(CONN_FAILED_RETRYING, 2, 20000));
  EXPECT_EQ(0, carol.listener.connection_count(CONN_ONLINE));
  EXPECT_EQ(0, test_service_online(&b.service, 1003));
  EXPECT_TRUE(log.contains("Certificate verification error"));

  // Given B's CA, Carol's next connection verifies.
  ASSERT_EQ(0, servers_set_ca_location(carol.e, b.service.ca_path, nullptr));
  EXPECT_TRUE(carol.listener.wait_connection(CONN_ONLINE, 1, 20000));
  EXPECT_EQ(1, alice.listener.connection_count(CONN_ONLINE));
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
}

// A location that does not load changes nothing: the engine keeps the
// trust it had.
TEST(ServersTrust, UnloadableLocationIsRefusedAndTheTrustStays) {
  Network net;
  ASSERT_TRUE(net.start());
  Peer alice;
  ASSERT_TRUE(alice.make(&net, 1001, "alice"));
  LogCapture log;
  EXPECT_EQ(-1, servers_set_ca_location(alice.e, "/nonexistent/kestro-ca.pem", nullptr));
  EXPECT_TRUE(log.contains("unable to load CA location"));
  EXPECT_TRUE(alice.online());
}

}  // namespace
