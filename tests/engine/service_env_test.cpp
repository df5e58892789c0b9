// KESTRO_SERVICE: the service an engine connects to, named by the
// environment and read once when the engine is made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "connection_fixture.h"
#include "engine/capi.h"
#include "engine/servers.h"
#include "support/log_capture.h"

namespace {

// Sets KESTRO_SERVICE for the scope (unset: NULL) and restores the previous value.
struct ServiceEnv {
  std::string saved;
  bool had;
  explicit ServiceEnv(const char* value) {
    const char* old = getenv("KESTRO_SERVICE");
    had = old != nullptr;
    if (had) saved = old;
    if (value) setenv("KESTRO_SERVICE", value, 1);
    else unsetenv("KESTRO_SERVICE");
  }
  ~ServiceEnv() {
    if (had) setenv("KESTRO_SERVICE", saved.c_str(), 1);
    else unsetenv("KESTRO_SERVICE");
  }
};

std::vector<uint16_t> default_ports(CAPI* e) {
  set_port_list(e, nullptr, 0, 0);
  return std::vector<uint16_t>(e->servers.ports, e->servers.ports + e->servers.port_count);
}

}  // namespace

TEST(ServiceEnv, HostAndPortReplaceTheBuiltInOnes) {
  CAPI* e;
  {
    ServiceEnv env("127.0.0.1:4433");
    e = make_engine();
  }
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("127.0.0.1", e->cloud_host);
  EXPECT_STREQ("127.0.0.1", e->onprem_host);
  EXPECT_EQ(std::vector<uint16_t>{4433}, default_ports(e));
  // Read once: a later change of the environment does not reach the engine.
  ServiceEnv later("10.0.0.1:99");
  EXPECT_STREQ("127.0.0.1", e->cloud_host);
  EXPECT_EQ(std::vector<uint16_t>{4433}, default_ports(e));
}

TEST(ServiceEnv, UnsetKeepsTheBuiltInService) {
  ServiceEnv env(nullptr);
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ(ENGINE_DEFAULT_CLOUD_HOST, e->cloud_host);
  EXPECT_STREQ(ENGINE_DEFAULT_ONPREM_HOST, e->onprem_host);
  EXPECT_EQ((std::vector<uint16_t>{443, 8443, 5223}), default_ports(e));
}

TEST(ServiceEnv, MalformedValuesAreLoggedAndIgnored) {
  const std::string long_host(ENGINE_HOST_MAX, 'h');
  const std::string bad[] = {
      "",
      "127.0.0.1",
      "127.0.0.1:",
      ":443",
      "127.0.0.1:0",
      "127.0.0.1:65536",
      "127.0.0.1:123456",
      "127.0.0.1:44a",
      "127.0.0.1:-1",
      "a b.example:443",
      "h/x.example:443",
      "::1:443",
      long_host + ":443",
  };
  for (const std::string& value : bad) {
    SCOPED_TRACE("KESTRO_SERVICE=" + value);
    LogCapture log;
    CAPI* e;
    {
      ServiceEnv env(value.c_str());
      e = make_engine();
    }
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ(ENGINE_DEFAULT_CLOUD_HOST, e->cloud_host);
    EXPECT_STREQ(ENGINE_DEFAULT_ONPREM_HOST, e->onprem_host);
    EXPECT_EQ((std::vector<uint16_t>{443, 8443, 5223}), default_ports(e));
    EXPECT_EQ(1u, log.count("KESTRO_SERVICE ignored: not host:port"));
  }
}

// connect never looks up a host without a dot: such a host is refused when
// the variable is read, with one line that says so.
TEST(ServiceEnv, HostWithoutADotIsLoggedAndIgnored) {
  for (const char* value : {"localhost:4433", "kestro:443"}) {
    SCOPED_TRACE(value);
    LogCapture log;
    CAPI* e;
    {
      ServiceEnv env(value);
      e = make_engine();
    }
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ(ENGINE_DEFAULT_CLOUD_HOST, e->cloud_host);
    EXPECT_STREQ(ENGINE_DEFAULT_ONPREM_HOST, e->onprem_host);
    EXPECT_EQ((std::vector<uint16_t>{443, 8443, 5223}), default_ports(e));
    EXPECT_EQ(1u, log.count(std::string("KESTRO_SERVICE ignored: host without a dot (") + value +
                            "): give a full name or an address, 127.0.0.1 for this machine\n"));
    EXPECT_EQ(0u, log.count("service from KESTRO_SERVICE"));
  }
}

TEST(ServiceEnv, LongestHostAndHighestPortAreTaken) {
  const std::string host = std::string(ENGINE_HOST_MAX - 1 - 8, 'h') + ".example";
  CAPI* e;
  {
    ServiceEnv env((host + ":65535").c_str());
    e = make_engine();
  }
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(host, e->cloud_host);
  EXPECT_EQ(std::vector<uint16_t>{65535}, default_ports(e));
}
