// UPnP client against a loopback gateway made here: an SSDP responder and
// HTTP servers on 127.0.0.1 that serve the device description and record
// every SOAP request byte for byte.
#include "engine/upnp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/socket.h"
#include "support/wait.h"

namespace {

// The result is in network byte order, as sin_addr holds it, so it compares directly with
// kLoopback and the client's address fields. Text that does not parse marks the test as failed but
// lets it go on with 0, since a fatal assertion cannot be used in a function that returns a value.
uint32_t ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(1, inet_pton(AF_INET, text, &a));
  return a;
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Answers every datagram on 127.0.0.1 with the scripted replies.
class SsdpResponder {
 public:
  explicit SsdpResponder(std::vector<std::string> replies) : replies_(std::move(replies)) {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
    // real number is read back before the thread starts, and the tests hand it to the client.
    fd_ = udp_socket_bound(kLoopback, 0);
    EXPECT_GE(fd_, 0);
    port_ = socket_local_port(fd_, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the thread must have left its loop before the descriptor is closed, or it
  // could poll a number that has since been given to another socket.
  ~SsdpResponder() {
    stop_ = true;
    thread_.join();
    socket_close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stop_; a blocking wait would hang the join in
      // the destructor when no datagram comes.
      if (poll(&p, 1, 20) <= 0) continue;
      struct sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        // The query is recorded before any reply goes out, so a client that has seen a reply can
        // rely on received() holding its query. The lock is released before sending, as replies_
        // needs none.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(buf, (size_t)n);
      }
      // The replies go out one datagram apiece in list order, which the test of skipped replies
      // builds on. An empty list makes a responder that listens and records but stays silent.
      for (const std::string& r : replies_)
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr*>(&from), len);
    }
  }

  // Filled before the thread starts and not changed afterwards, so the thread reads it without the
  // lock.
  std::vector<std::string> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// One-request-per-connection HTTP server on 127.0.0.1: a GET of the
// description path gets the description, any POST gets the SOAP reply;
// every request is kept as received.
class HttpServer {
 public:
  HttpServer() {
    fd_ = tcp_socket_ipv4(kLoopback, 0, 1, 0);
    EXPECT_GE(fd_, 0);
    port_ = socket_local_port(fd_, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is looked at between connections, so a request being served is finished first; the join
  // can take as long as serve() waits for a slow client.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    socket_close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Set after construction because the text often contains a port that the kernel has just chosen.
  // The lock lets a test change it while the server runs, as the loop over refused control URLs
  // does.
  void set_description(const std::string& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    description_ = d;
  }
  void set_soap_reply(const std::string& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    soap_reply_ = r;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      // Closing here, after one request, also marks the end of a reply that carries no
      // Content-Length.
      close(c);
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    // The largest size_t stands for "length not known yet", so the loop keeps reading until the
    // blank line is found. Then the total is fixed: a blank line found at offset 60 with
    // Content-Length 26 gives 60 + 4 + 26 = 90 bytes.
    size_t want = std::string::npos;
    while (req.size() < want) {
      struct pollfd p = {c, POLLIN, 0};
      // Two seconds of silence, an error or a close by the client ends the reading. What has
      // arrived by then is still recorded and answered, so a short request shows up in the
      // comparison instead of hanging the test.
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, (size_t)n);
      size_t head_end = req.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        size_t body = 0;
        size_t cl = req.find("Content-Length: ");
        // The position check keeps a match inside the body from being taken for the header. 16 is
        // the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits.
        if (cl != std::string::npos && cl < head_end) body = std::stoul(req.substr(cl + 16));
        want = head_end + 4 + body;
      }
    }
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the reply is sent: once a client call has returned with its answer,
      // requests() already contains the request, so the tests can count without waiting.
      requests_.push_back(req);
      // The 17 characters end in the middle of "HTTP", so the path must match exactly while either
      // HTTP version is accepted. Any other GET, such as one for /missing.xml, gets the 404.
      if (req.compare(0, 17, "GET /desc.xml HTT") == 0)
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(description_.size()) +
                "\r\n\r\n" + description_;
      else if (req.compare(0, 5, "POST ") == 0) reply = soap_reply_;
      else reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    // An empty SOAP reply means closing without sending a byte, which one of the status line cases
    // needs. MSG_NOSIGNAL keeps a client that has already hung up from ending the test process
    // with SIGPIPE.
    if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string description_;
  // Success by default, so a test that does not care about the reply need not set one.
  std::string soap_reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The location is pasted in as it is, which lets tests pass quotes or a bare carriage return
// through to the client's header parser.
std::string ssdp_reply(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nUSN: uuid:gw::upnp:rootdevice\r\n"
         "LOCATION: " +
         location + "\r\n\r\n";
}

// A gateway description: a Layer3Forwarding service comes first, so its
// control URL is the first of the document; url_base is optional.
std::string description(const std::string& control, const std::string& url_base = "") {
  std::string d = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  // With no base the element is left out altogether rather than sent empty; the client then has
  // just the location to take a relative URL's host from.
  if (!url_base.empty()) d += "<URLBase>" + url_base + "</URLBase>";
  d += "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList><service>"
       "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
       "<controlURL>/ctl/L3F</controlURL></service></serviceList><deviceList><device><deviceList><device>"
       "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
       "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" +
       control +
       "</controlURL><eventSubURL>/evt/IPConn</eventSubURL></service></serviceList>"
       "</device></deviceList></device></deviceList></device></root>\r\n";
  return d;
}

// The search as it must appear on the wire, 100 bytes long, including the second blank line at the
// end.
const char kMSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST:upnp:rootdevice\r\nMAN:\"ssdp:discover\"\r\n"
    "MX:3\r\n\r\n\r\n";

// Builds the whole expected request, so header order, spacing and the computed Content-Length are
// all part of the comparison. The path is given with its leading slash, unlike client_.path, which
// is stored without one.
std::string soap_request(const std::string& path, uint16_t port, const std::string& action, const std::string& args) {
  std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                     action + " xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + args + "</u:" + action +
                     "></s:Body></s:Envelope>\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: kestro\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
         "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#" +
         action + "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" + body;
}

// The external port comes first here, while upnp_add_mapping takes the internal one first:
// upnp_add_mapping(&client_, 5000, 6000) is matched by add_args(6000, 5000).
std::string add_args(uint16_t external, uint16_t internal) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + std::to_string(internal) +
         "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
         "<NewPortMappingDescription>client100007f</NewPortMappingDescription>"
         "<NewLeaseDuration>0</NewLeaseDuration>";
}

std::string delete_args(uint16_t external) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

// Holds the one client that the helper and the test bodies share. Responders and servers are
// locals of a test body, so they are already gone when TearDown stops the client.
class UpnpTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_init(&client_); }
  void TearDown() override { upnp_stop(&client_); }

  // Searches the responder from 127.0.0.1 and reads its replies. A search
  // ends at the first gateway found: the time-out only bounds a search
  // whose answer never comes, however late the responder runs.
  void discover(SsdpResponder& ssdp, int timeout_ms = 20000) {
    // The destination is set before the search begins, so that the query goes to the responder on
    // its random port and not to the multicast group.
    upnp_set_search(&client_, kLoopback, ssdp.port());
    ASSERT_EQ(0, upnp_discover(&client_, kLoopback, 0, "lab"));
    // A result of 0 does not mean that a gateway was found: a search that runs into its time-out
    // returns 0 as well. Tests that need a gateway therefore check client_.found themselves.
    ASSERT_EQ(0, process(&client_, timeout_ms));
  }

  UpnpClient client_;
};

TEST_F(UpnpTest, SearchSendsTheMSearchAndFindsTheGateway) {
  HttpServer gw;
  gw.set_description(description("http://127.0.0.1:" + std::to_string(gw.port()) + "/ctl/IPConn"));
  SsdpResponder ssdp({ssdp_reply(gw.base() + "/desc.xml")});
  discover(ssdp);

  ASSERT_EQ(1u, ssdp.received().size());
  EXPECT_EQ(std::string(kMSearch), ssdp.received()[0]);
  EXPECT_EQ(100u, ssdp.received()[0].size());
  ASSERT_EQ(1u, gw.requests().size());
  EXPECT_EQ("GET /desc.xml HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(gw.port()) + "\r\n\r\n", gw.requests()[0]);
  EXPECT_EQ(1, client_.found);
  EXPECT_STREQ("127.0.0.1", client_.host);
  EXPECT_EQ(gw.port(), client_.port);
  EXPECT_STREQ("ctl/IPConn", client_.path);  // the WANIPConnection's, not the first of the document
  // The search socket is gone and the count of outstanding work is back at 0 once a gateway is
  // found.
  EXPECT_EQ(-1, client_.fd);
  EXPECT_EQ(0, client_.sent);

  // Found: no further traffic.
  EXPECT_EQ(0, process(&client_, 1000));
  // Both counts still stand at one, so the extra call neither searched nor fetched the description
  // again.
  EXPECT_EQ(1u, ssdp.received().size());
  EXPECT_EQ(1u, gw.requests().size());
}

TEST_F(UpnpTest, AddAndDeleteMappingsSendTheExactRequests) {
  HttpServer gw;
  // A second server takes the control requests, which shows that they follow the host and port of
  // the control URL and not those of the description.
  HttpServer control;
  gw.set_description(description(control.base() + "/ctl/IPConn"));
  SsdpResponder ssdp({ssdp_reply(gw.base() + "/desc.xml")});
  discover(ssdp);
  ASSERT_EQ(1, client_.found);

  ASSERT_EQ(0, upnp_add_mapping(&client_, 5000, 6000));
  EXPECT_EQ(6000, client_.mapped_port);
  ASSERT_EQ(0, upnp_add_mapping(&client_, 5001, 6001));  // replaces the mapping
  EXPECT_EQ(6001, client_.mapped_port);
  ASSERT_EQ(0, upnp_delete_mapping(&client_, 6001));
  EXPECT_EQ(0, client_.mapped_port);

  std::vector<std::string> r = control.requests();
  // Three calls make four requests, because the second add first deletes the mapping it replaces:
  // add 6000, delete 6000, add 6001, delete 6001.
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(soap_request("/ctl/IPConn", control.port(), "AddPortMapping", add_args(6000, 5000)), r[0]);
  EXPECT_EQ(soap_request("/ctl/IPConn", control.port(), "DeletePortMapping", delete_args(6000)), r[1]);
  EXPECT_EQ(soap_request("/ctl/IPConn", control.port(), "AddPortMapping", add_args(6001, 5001)), r[2]);
  EXPECT_EQ(soap_request("/ctl/IPConn", control.port(), "DeletePortMapping", delete_args(6001)), r[3]);
}

TEST_F(UpnpTest, RelativeControlUrlGoesToTheLocationsHost) {
  HttpServer gw;
  // Both leading slashes are dropped for storage and a single one is put back in the request line,
  // so "//ctl/rel" is kept as "ctl/rel" and requested as "/ctl/rel".
  gw.set_description(description("//ctl/rel"));
  SsdpResponder ssdp({ssdp_reply("\"" + gw.base() + "/desc.xml\"")});  // quotes removed
  discover(ssdp);
  ASSERT_EQ(1, client_.found);
  EXPECT_STREQ("ctl/rel", client_.path);
  // Port 7000 was not mapped before; the delete request is sent all the same. It is the gateway's
  // second request, after the fetch of the description.
  ASSERT_EQ(0, upnp_delete_mapping(&client_, 7000));
  std::vector<std::string> r = gw.requests();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(soap_request("/ctl/rel", gw.port(), "DeletePortMapping", delete_args(7000)), r[1]);
}

TEST_F(UpnpTest, UrlBaseNamesTheControlHostForARelativeUrl) {
  HttpServer gw;
  HttpServer control;
  gw.set_description(description("ctl/base", control.base() + "/"));
  SsdpResponder ssdp({ssdp_reply(gw.base() + "/desc.xml")});
  discover(ssdp);
  ASSERT_EQ(1, client_.found);
  EXPECT_EQ(control.port(), client_.port);
  ASSERT_EQ(0, upnp_add_mapping(&client_, 4000, 4001));
  ASSERT_EQ(1u, control.requests().size());
  EXPECT_EQ(soap_request("/ctl/base", control.port(), "AddPortMapping", add_args(4001, 4000)), control.requests()[0]);
  EXPECT_EQ(1u, gw.requests().size());  // the description only
}

TEST_F(UpnpTest, SkipsRepliesUntilOneLeadsToAControlUrl) {
  HttpServer gw;
  gw.set_description(description("/ctl/IPConn"));
  HttpServer plain;  // a device without the WANIPConnection service
  plain.set_description("<root><service><serviceType>urn:schemas-upnp-org:service:Other:1</serviceType>"
                        "<controlURL>/ctl/x</controlURL></service></root>");
  SsdpResponder ssdp({
      "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nX-Location: " + gw.base() + "/no.xml\r\n\r\n",  // no location header
      ssdp_reply(gw.base() + "/missing.xml"),                                                    // 404
      ssdp_reply(plain.base() + "/desc.xml"),                                                    // no service
      ssdp_reply(gw.base() + "/desc.xml"),
  });
  discover(ssdp);
  EXPECT_EQ(1, client_.found);
  EXPECT_EQ(gw.port(), client_.port);
  // One request for /missing.xml and one for /desc.xml. The first reply led to none, since
  // "X-Location" must not be taken for the location header.
  EXPECT_EQ(2u, gw.requests().size());
  EXPECT_EQ(1u, plain.requests().size());
}

TEST_F(UpnpTest, RefusesLocationsOnOtherHosts) {
  HttpServer gw;
  gw.set_description(description("/ctl/IPConn"));
  std::string port = std::to_string(gw.port());
  // A host name (even one naming the responder), another scheme, and a
  // path that would add a header line. Addresses of other hosts go through
  // the same check (DescriptionMustComeFromAPrivateResponder), without
  // traffic.
  SsdpResponder ssdp({
      ssdp_reply("http://localhost:" + port + "/desc.xml"),
      ssdp_reply("https://127.0.0.1:" + port + "/desc.xml"),
      ssdp_reply("http://127.0.0.1:" + port + "/desc.xml\rX-Injected: 1"),
  });
  // No reply here can end the search early, so it runs for its full time; the short limit keeps
  // the test quick.
  discover(ssdp, 500);
  EXPECT_EQ(0, client_.found);
  // Zero requests, not even a 404: the location is refused before a connection is made.
  EXPECT_EQ(0u, gw.requests().size());
  EXPECT_EQ(-1, upnp_add_mapping(&client_, 1, 2));
}

TEST_F(UpnpTest, RefusesControlUrlsOnOtherHosts) {
  HttpServer gw;
  std::string port = std::to_string(gw.port());
  struct {
    std::string control, base;
  } cases[] = {
      {"http://10.1.2.3:" + port + "/ctl", ""},
      {"http://127.0.0.2:" + port + "/ctl", ""},
      {"https://127.0.0.1:" + port + "/ctl", ""},
      {"/ctl", "http://127.0.0.2:" + port + "/"},
      {"/ctl\r\nX-Injected: 1", ""},
      {"/c t l", ""},
      {"/ab", ""},  // three characters: too short
  };
  for (auto& c : cases) {
    gw.set_description(description(c.control, c.base));
    SsdpResponder ssdp({ssdp_reply(gw.base() + "/desc.xml")});
    // A repeated search for the same network name is skipped, and discover() uses one fixed name,
    // so each case starts with a fresh client.
    upnp_init(&client_);
    discover(ssdp, 500);
    EXPECT_EQ(0, client_.found) << c.control << " " << c.base;
  }
}

TEST_F(UpnpTest, DescriptionMustComeFromAPrivateResponder) {
  // The same description is usable from a local responder and refused from
  // a public one, whatever the texts say.
  std::string d = description("/ctl/IPConn");
  char control[UPNP_URL_AREA];
  // A search would fill in the sender's address; setting it by hand tests the check without
  // traffic. In both calls the location names the same host as the sender, so the kind of address
  // is all that decides.
  client_.from.sin_addr.s_addr = ip("192.168.1.1");
  EXPECT_EQ(0, upnp_parse_description(&client_, d.c_str(), (int32_t)d.size(), "http://192.168.1.1:5000/d.xml", control,
                                      sizeof control));
  EXPECT_STREQ("192.168.1.1", client_.host);
  EXPECT_EQ(5000, client_.port);
  client_.from.sin_addr.s_addr = ip("203.0.113.9");
  EXPECT_EQ(-1, upnp_parse_description(&client_, d.c_str(), (int32_t)d.size(), "http://203.0.113.9:5000/d.xml", control,
                                       sizeof control));
  // The refusal also clears the host left by the successful call before it.
  EXPECT_STREQ("", client_.host);
}

TEST_F(UpnpTest, SuccessOnlyWhenTheStatusLineSays200) {
  HttpServer gw;
  gw.set_description(description("/ctl/IPConn"));
  SsdpResponder ssdp({ssdp_reply(gw.base() + "/desc.xml")});
  discover(ssdp);
  ASSERT_EQ(1, client_.found);
  // The failing replies carry 200 in the wrong place: in the body, in another header, as the start
  // of a longer number, or without the HTTP version in front.
  struct {
    const char* reply;
    int result;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 26\r\n\r\n<errorCode>200</errorCode>", -1},
      {"HTTP/1.1 401 Unauthorized\r\nX-Code: 200\r\n\r\n", -1},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1},
      {"200 OK\r\n\r\n", -1},
      {"", -1},  // closed without a reply
  };
  for (auto& c : cases) {
    gw.set_soap_reply(c.reply);
    // Without this, the mapping left by a successful case would make the next add send a delete
    // request first.
    client_.mapped_port = 0;
    EXPECT_EQ(c.result, upnp_add_mapping(&client_, 9000, 9001)) << c.reply;
    // The port is noted as mapped just when the gateway confirmed it, so after a failure it stays
    // 0.
    EXPECT_EQ(c.result == 0 ? 9001 : 0, client_.mapped_port) << c.reply;
  }
}

TEST_F(UpnpTest, NothingWithoutASearchOrAControlUrl) {
  // A client that has been initialised but given no search reports an error at once, unlike one
  // that has searched and found nothing.
  EXPECT_EQ(-1, process(&client_, 100));
  EXPECT_EQ(-1, upnp_soap_request(&client_, "AddPortMapping", "", 0));
  EXPECT_EQ(-1, upnp_add_mapping(&client_, 1, 2));
  EXPECT_EQ(-1, upnp_delete_mapping(&client_, 2));
}

TEST_F(UpnpTest, NoReplyEndsAtTheTimeOut) {
  SsdpResponder ssdp({});
  discover(ssdp, 200);
  EXPECT_EQ(0, client_.found);
  EXPECT_EQ(-1, client_.fd);
  EXPECT_EQ(-1, process(&client_, 100));  // the search was used up
}

TEST_F(UpnpTest, SameNetworkIsNotSearchedTwice) {
  SsdpResponder ssdp({});
  upnp_set_search(&client_, kLoopback, ssdp.port());
  ASSERT_EQ(0, upnp_discover(&client_, kLoopback, 0, "home"));
  // Same arguments as the call before, so no datagram is sent. The four calls of this test are
  // expected to give three searches: "home", "office", and "office" again with a different query
  // address.
  ASSERT_EQ(0, upnp_discover(&client_, kLoopback, 0, "home"));
  ASSERT_EQ(0, upnp_discover(&client_, kLoopback, 0, "office"));
  EXPECT_STREQ("office", client_.network);
  // A query address ending in .255 is not used; the search goes to the
  // configured destination instead.
  ASSERT_EQ(0, upnp_discover(&client_, kLoopback, ip("127.0.0.255"), "office"));
  ASSERT_EQ(0, process(&client_, 300));
  // The responder reads on a thread of its own, however late it runs: a
  // datagram sent after every search marks the end of them.
  int marker = udp_socket_bound(kLoopback, 0);
  ASSERT_GE(marker, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(ssdp.port());
  ASSERT_EQ(3, sendto(marker, "end", 3, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to));
  EXPECT_TRUE(wait_for([&] { return !ssdp.received().empty() && ssdp.received().back() == "end"; }));
  socket_close(marker);
  EXPECT_EQ(4u, ssdp.received().size());  // three searches and the marker

  upnp_reset(&client_);
  EXPECT_STREQ("", client_.network);
  EXPECT_EQ(0, client_.found);
}

TEST(UpnpSearchTargets, QueryGroupAndBroadcast) {
  struct {
    const char *local, *query;
    int count;
    const char *first, *second;
  } cases[] = {
      {"192.168.1.20", "0.0.0.0", 2, "239.255.255.250", "192.168.1.255"},
      {"192.168.1.20", "192.168.1.1", 2, "192.168.1.1", "192.168.1.255"},
      {"192.168.1.20", "192.168.1.255", 2, "239.255.255.250", "192.168.1.255"},
      {"10.0.0.5", "10.0.7.255", 2, "239.255.255.250", "10.0.0.255"},
      {"127.0.0.1", "0.0.0.0", 1, "239.255.255.250", nullptr},
      {"0.0.0.0", "10.0.0.1", 1, "10.0.0.1", nullptr},
  };
  for (auto& c : cases) {
    UpnpClient client;
    upnp_init(&client);
    client.local_ipv4 = ip(c.local);
    client.query_ipv4 = ip(c.query);
    uint32_t out[2] = {0, 0};
    ASSERT_EQ(c.count, upnp_search_targets(&client, out)) << c.local << " " << c.query;
    EXPECT_EQ(ip(c.first), out[0]) << c.local << " " << c.query;
    if (c.second) {
      EXPECT_EQ(ip(c.second), out[1]) << c.local << " " << c.query;
    }
  }
  // The broadcast address is not searched twice.
  UpnpClient client;
  upnp_init(&client);
  client.local_ipv4 = ip("192.168.1.20");
  upnp_set_search(&client, ip("192.168.1.255"), UPNP_SSDP_PORT);
  uint32_t out[2];
  EXPECT_EQ(1, upnp_search_targets(&client, out));
  // Working out the targets opens no socket.
  EXPECT_EQ(-1, client.fd);
  EXPECT_EQ(UPNP_SSDP_PORT, client.search_port);
}

}  // namespace
