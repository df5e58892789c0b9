// HTTP authentication of the client: the challenge parser as a table, the
// Basic and Digest lines against known values (RFC 2617's worked example),
// and round trips against the loopback server, which checks the answers
// itself: 401 and 407, a second refusal, no credentials, schemes the client
// must not answer, and logs free of secrets.
#include "services/http_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/http_exchange.h"
#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_exchange_pair.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

// ---- Tokens and the challenge parser ----------------------------------------------------

TEST(HttpAuthToken, Kinds) {
  const char* text = "  a=b,\t\"q\\\"x\" ,";
  const char* p = text;
  HttpAuthToken t;
  struct Want {
    HttpAuthTokenKind kind;
    const char* text;
  } wants[] = {
      {HTTP_TOKEN_WORD, "a"},        {HTTP_TOKEN_EQUALS, "="}, {HTTP_TOKEN_WORD, "b"}, {HTTP_TOKEN_COMMA, ","},
      {HTTP_TOKEN_QUOTED, "q\\\"x"}, {HTTP_TOKEN_COMMA, ","},  {HTTP_TOKEN_END, ""},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(w.kind, http_auth_token(&p, &t)) << w.text;
    EXPECT_EQ(std::string(w.text), std::string(t.text, t.len));
  }
  char* unquoted = http_unquote("q\\\"x\\\\", 6);
  EXPECT_STREQ("q\"x\\", unquoted);
  free(unquoted);
  for (const char* bad : {"\"open", "\"ends in a backslash\\"}) {
    p = bad;
    EXPECT_EQ(HTTP_TOKEN_BAD, http_auth_token(&p, &t)) << bad;
  }
}

std::string text_or_none(const char* s) { return s ? s : "(none)"; }

// A challenge as "scheme realm nonce qop opaque algorithm".
std::string describe(const HttpChallenge* c) {
  return std::to_string(c->scheme) + " " + text_or_none(c->realm) + " " + text_or_none(c->nonce) + " " +
         text_or_none(c->qop) + " " + text_or_none(c->opaque) + " " + text_or_none(c->algorithm);
}

TEST(HttpChallengeParse, Table) {
  std::string eleven_in_one;
  for (int i = 0; i < 11; i++) eleven_in_one += "Basic realm=r" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<int> results;
    std::vector<std::string> challenges;
  } cases[] = {
      {"basic", {"Basic realm=\"a b\""}, {0}, {"1 a b (none) (none) (none) (none)"}},
      {"digest with every field; stale and unknown names skipped",
       {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth,auth-int\", stale=true, opaque=\"o\", algorithm=MD5-sess, "
        "x=\"y\""},
       {0},
       {"2 r n1 auth,auth-int o MD5-sess"}},
      {"escapes inside quotes", {"Digest realm=\"a\\\\b\\\"c\", nonce=\"\""}, {0}, {"2 a\\b\"c  (none) (none) (none)"}},
      {"names and schemes in any case, tabs", {"dIgEsT\tREALM=r,NoNcE=n"}, {0}, {"2 r n (none) (none) (none)"}},
      {"two challenges in one header, blank between",
       {"Basic realm=\"x\" Digest realm=\"y\", nonce=\"z\""},
       {0},
       {"1 x (none) (none) (none) (none)", "2 y z (none) (none) (none)"}},
      {"a comma between two challenges", {"Basic realm=\"x\", Digest realm=\"y\", nonce=\"z\""}, {-1}, {}},
      {"an unknown scheme is kept as such", {"Newauth realm=\"n\""}, {0}, {"0 n (none) (none) (none) (none)"}},
      {"missing realm and nonce still parse", {"Digest qop=auth"}, {0}, {"2 (none) (none) auth (none) (none)"}},
      {"the fault drops only the challenge it cuts",
       {"Basic realm=x Digest realm=\"open"},
       {-1},
       {"1 x (none) (none) (none) (none)"}},
      {"scheme alone", {"Negotiate"}, {-1}, {}},
      {"no value", {"Basic realm="}, {-1}, {}},
      {"empty header", {""}, {-1}, {}},
      {"starts with a comma", {", Basic realm=x"}, {-1}, {}},
      {"two headers", {"Basic realm=a", "Digest realm=b, nonce=c"}, {0, 0}, {"1 a", "2 b c"}},
      {"eleven challenges in one header", {eleven_in_one}, {-1}, {}},
  };
  for (const Case& c : cases) {
    HttpChallengeList list;
    memset(&list, 0, sizeof list);
    for (size_t i = 0; i < c.headers.size(); i++) {
      EXPECT_EQ(c.results[i], http_parse_challenge(c.headers[i].c_str(), &list)) << c.name;
    }
    EXPECT_EQ(1, list.received) << c.name;
    if (std::string(c.name) == "eleven challenges in one header") {
      EXPECT_EQ(HTTP_CHALLENGES_MAX, list.count);
    } else {
      ASSERT_EQ((int)c.challenges.size(), list.count) << c.name;
      for (int i = 0; i < list.count; i++) {
        EXPECT_EQ(0u, describe(list.items[i]).find(c.challenges[(size_t)i]))
            << c.name << ": " << describe(list.items[i]);
      }
    }
    http_challenges_free(&list);
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(0, list.received);
  }
}

TEST(HttpChallengeParse, EleventhHeaderDoesNotParse) {
  HttpChallengeList list;
  memset(&list, 0, sizeof list);
  for (int i = 0; i < 10; i++) EXPECT_EQ(0, http_parse_challenge("Basic realm=r", &list)) << i;
  EXPECT_EQ(-1, http_parse_challenge("Basic realm=r", &list));
  EXPECT_EQ(HTTP_CHALLENGES_MAX, list.count);
  http_challenges_free(&list);
}

// ---- Lines ------------------------------------------------------------------------------------

// An exchange with a head buffer and no connection, the method set.
struct LineExchange {
  HttpRequest req;
  HttpExchange ex;
  LineExchange(const char* method = "GET") {
    memset(&req, 0, sizeof req);
    http_exchange_open(&ex, &req, -1);
    ex.method = method;
  }
  ~LineExchange() { http_exchange_free(&ex); }
  std::string head() const { return std::string(ex.buf, ex.fill); }
};

HttpChallenge* parse_one(HttpChallengeList* list, const char* value) {
  memset(list, 0, sizeof *list);
  EXPECT_EQ(0, http_parse_challenge(value, list));
  return list->count ? list->items[0] : nullptr;
}

TEST(HttpDigest, RfcWorkedExample) {
  HttpChallengeList list;
  HttpChallenge* c = parse_one(&list, "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  ASSERT_NE(nullptr, c);
  LineExchange l;
  ASSERT_EQ(0, http_digest_line(&l.ex, "Authorization", c, "Mufasa", "Circle Of Life", "/dir/index.html", "0a4f113b"));
  EXPECT_EQ("Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
            "response=\"6629fae49393a05397450978507c4ef1\",qop=\"auth\", cnonce=\"0a4f113b\", nc=00000001,"
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n",
            l.head());
  // The count goes up with each answer to the same challenge.
  l.ex.fill = 0;
  ASSERT_EQ(0, http_digest_line(&l.ex, "Authorization", c, "Mufasa", "Circle Of Life", "/dir/index.html", "0a4f113b"));
  EXPECT_NE(std::string::npos, l.head().find("nc=00000002"));
  http_challenges_free(&list);
}

std::string md5_raw_of(const std::string& bytes) {
  std::string hex = hts_md5_hex(bytes), raw;
  for (size_t i = 0; i < hex.size(); i += 2) raw += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
  return raw;
}

TEST(HttpDigest, SessionNoQopAndAlgorithmSuffix) {
  const std::string user = "u", pass = "p", realm = "r", nonce = "n", cnonce = "c0ffee", uri = "/x?y=1";
  std::string ha2 = hts_md5_hex("POST:" + uri);
  struct Case {
    const char* name;
    const char* challenge;
    std::string line;
  } cases[] = {
      {"MD5-sess: HA1 over the raw digest, nonce and cnonce", "Digest realm=r, nonce=n, qop=auth, algorithm=MD5-sess",
       "Authorization: Digest username=\"u\",realm=\"r\",nonce=\"n\",uri=\"/x?y=1\",response=\"" +
           hts_md5_hex(hts_md5_hex(md5_raw_of(user + ":" + realm + ":" + pass) + ":" + nonce + ":" + cnonce) + ":" +
                       nonce + ":00000001:" + cnonce + ":auth:" + ha2) +
           "\",qop=\"auth\", cnonce=\"c0ffee\", nc=00000001,algorithm=MD5-sess\r\n"},
      {"no qop: no nc, no cnonce", "Digest realm=r, nonce=n",
       "Authorization: Digest username=\"u\",realm=\"r\",nonce=\"n\",uri=\"/x?y=1\",response=\"" +
           hts_md5_hex(hts_md5_hex(user + ":" + realm + ":" + pass) + ":" + nonce + ":" + ha2) + "\"\r\n"},
      {"qop auth, algorithm MD5 at the end", "Digest realm=r, nonce=n, qop=\"auth\", algorithm=MD5",
       "Authorization: Digest username=\"u\",realm=\"r\",nonce=\"n\",uri=\"/x?y=1\",response=\"" +
           hts_md5_hex(hts_md5_hex(user + ":" + realm + ":" + pass) + ":" + nonce + ":00000001:" + cnonce +
                       ":auth:" + ha2) +
           "\",qop=\"auth\", cnonce=\"c0ffee\", nc=00000001,algorithm=MD5\r\n"},
  };
  for (const Case& c : cases) {
    HttpChallengeList list;
    HttpChallenge* ch = parse_one(&list, c.challenge);
    LineExchange l("POST");
    ASSERT_EQ(0, http_digest_line(&l.ex, "Authorization", ch, "u", "p", uri.c_str(), cnonce.c_str())) << c.name;
    EXPECT_EQ(c.line, l.head()) << c.name;
    http_challenges_free(&list);
  }
}

TEST(HttpDigest, FreshCnonceAndQuotedTexts) {
  HttpChallengeList list;
  HttpChallenge* c = parse_one(&list, "Digest realm=\"a\\\"b\", nonce=n, qop=auth");
  std::vector<std::string> cnonces;
  for (int i = 0; i < 2; i++) {
    LineExchange l;
    ASSERT_EQ(0, http_digest_auth(&l.ex, "Authorization", c, "us\"er", "p", "/"));
    std::string head = l.head();
    EXPECT_NE(std::string::npos, head.find("username=\"us\\\"er\",realm=\"a\\\"b\"")) << head;
    size_t at = head.find("cnonce=\"") + 8;
    cnonces.push_back(head.substr(at, head.find('"', at) - at));
    EXPECT_EQ(16u, cnonces.back().size());
  }
  EXPECT_NE(cnonces[0], cnonces[1]);
  http_challenges_free(&list);
}

TEST(HttpBasic, EmptyPasswordAndWhatIsNotAnswered) {
  {
    LineExchange l;
    ASSERT_EQ(0, http_basic_auth(&l.ex, "Authorization", "user", ""));
    EXPECT_EQ("Authorization: Basic dXNlcjo=\r\n", l.head());
  }
  HttpUrl url;
  memset(&url, 0, sizeof url);
  url.path = const_cast<char*>("/");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    const char* user;
    const char* log;
    const char* line;  // the start of the line written, or none
  } cases[] = {
      {"Basic and Digest offered: Digest",
       {"Basic realm=b", "Digest realm=d, nonce=n"},
       "u",
       nullptr,
       "Authorization: Digest username=\"u\",realm=\"d\""},
      {"the last Digest challenge",
       {"Digest realm=d1, nonce=n Digest realm=d2, nonce=n"},
       "u",
       nullptr,
       "Authorization: Digest username=\"u\",realm=\"d2\""},
      {"Basic only", {"Basic realm=b"}, "u", nullptr, "Authorization: Basic dTpw"},
      {"an unknown scheme only: no Basic in the clear",
       {"Newauth realm=x"},
       "u",
       "no Basic or Digest challenge",
       nullptr},
      {"Digest without realm", {"Digest nonce=n"}, "u", "realm/nonce not set in challenge", nullptr},
      {"no credentials", {"Basic realm=b"}, nullptr, "NULL usr or pass", nullptr},
      {"a line break in the user", {"Digest realm=d, nonce=n"}, "a\r\nX-Injected: 1", "control character", nullptr},
  };
  for (const Case& c : cases) {
    HttpChallengeList list;
    memset(&list, 0, sizeof list);
    for (const std::string& h : c.headers) http_parse_challenge(h.c_str(), &list);
    LineExchange l;
    LogCapture log;
    int r = http_authorize(&l.ex, "Authorization", &list, c.user, c.user ? "p" : nullptr, &url);
    if (c.line) {
      EXPECT_EQ(0, r) << c.name;
      EXPECT_EQ(0u, l.head().find(c.line)) << c.name << ": " << l.head();
    } else {
      EXPECT_EQ(-1, r) << c.name;
      EXPECT_EQ("", l.head()) << c.name;
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    http_challenges_free(&list);
  }
}

// ---- Round trips ------------------------------------------------------------------------------

HtsReply auth_reply(int basic, int digest, const std::string& algorithm = "MD5") {
  HtsReply r;
  r.kind = HTS_AUTH;
  r.auth.basic = basic;
  r.auth.digest = digest;
  r.auth.algorithm = algorithm;
  r.body = "welcome";
  r.repeat = 1;
  return r;
}

std::string with_credentials(const std::string& url, const std::string& userinfo) {
  std::string u = url;
  u.insert(7, userinfo + "@");
  return u;
}

TEST(HttpAuthRoundTrip, ChallengeThenOkInTwoRequests) {
  struct Case {
    const char* name;
    HtsReply reply;
    const char* userinfo;
    HtsAuthResult result;
    const char* detail;
  } cases[] = {
      {"Basic and Digest offered", auth_reply(1, 1), "user:secret", HTS_AUTH_DIGEST_OK, "digest ok nc=00000001"},
      {"Basic only", auth_reply(1, 0), "user:secret", HTS_AUTH_BASIC_OK, "basic ok"},
      {"Digest MD5-sess", auth_reply(0, 1, "MD5-sess"), "user:secret", HTS_AUTH_DIGEST_OK,
       "digest ok, md5-sess raw HA1 nc=00000001"},
      {"Digest without qop", auth_reply(0, 1, ""), "user:secret", HTS_AUTH_DIGEST_OK, "digest ok"},
  };
  cases[3].reply.auth.qop = "";
  for (Case& c : cases) {
    PlainServer s;
    http_test_server_add(&s.server, "/private", c.reply);
    Events ev;
    Container* box = new_container(&ev, with_credentials(s.url("/private"), c.userinfo));
    ASSERT_EQ(0, http_request(&box->req)) << c.name;
    EXPECT_EQ("welcome", ev.body) << c.name;
    EXPECT_EQ(200, ev.status) << c.name;
    std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    ASSERT_EQ(2u, seen.size()) << c.name;
    EXPECT_EQ(HTS_AUTH_MISSING, seen[0].auth) << c.name;
    EXPECT_EQ(c.result, seen[1].auth) << c.name << ": " << seen[1].auth_detail;
    EXPECT_EQ(c.detail, seen[1].auth_detail) << c.name;
  }
}

TEST(HttpAuthRoundTrip, RefusalsEndTheRequest) {
  HtsReply unknown = auth_reply(0, 0);
  unknown.auth.challenges = {"Newauth realm=\"x\""};
  HtsReply no_realm = auth_reply(0, 1);
  no_realm.auth.challenges = {"Digest nonce=\"n\", qop=\"auth\""};
  HtsReply no_header = hts_answer(401, "no challenge");
  struct Case {
    const char* name;
    HtsReply reply;
    const char* userinfo;  // none: the URL carries no credentials
    size_t requests;
    bool second_has_authorization;
  } cases[] = {
      {"wrong password: the second 401 fails", auth_reply(1, 1), "user:wrong", 2, true},
      {"no credentials in the URL: no second request", auth_reply(1, 1), nullptr, 1, false},
      {"only an unknown scheme: nothing sent, second 401", unknown, "user:secret", 2, false},
      {"Digest without realm: nothing sent, second 401", no_realm, "user:secret", 2, false},
      {"401 without a challenge header", no_header, "user:secret", 1, false},
  };
  for (Case& c : cases) {
    PlainServer s;
    c.reply.repeat = 1;
    http_test_server_add(&s.server, "/private", c.reply);
    Events ev;
    std::string url = c.userinfo ? with_credentials(s.url("/private"), c.userinfo) : s.url("/private");
    Container* box = new_container(&ev, url);
    EXPECT_EQ(-1, http_request(&box->req)) << c.name;
    EXPECT_EQ(HTTP_ERR_PERMISSION, (uint32_t)ev.fail_class) << c.name;
    EXPECT_EQ("Unauthorized", ev.fail_text) << c.name;
    EXPECT_EQ("fail done", shape(&ev)) << c.name;
    std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    ASSERT_EQ(c.requests, seen.size()) << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(c.second_has_authorization, hts_header_count(seen[1], "Authorization") == 1) << c.name;
    }
  }
}

TEST(HttpAuthRoundTrip, ProxyChallenge) {
  PlainServer proxy;
  HtsReply p = auth_reply(1, 1);
  p.auth.proxy = 1;
  p.auth.user = "puser";
  p.auth.password = "ppass";
  http_test_server_add(&proxy.server, "/doc", p);
  Events ev;
  // The origin's own credentials are not the proxy's business.
  Container* box = new_container(&ev, "http://user:secret@origin.test/doc");
  box->proxy = with_credentials(proxy.url("/"), "puser:ppass");
  box->req.proxy = box->proxy.c_str();
  ASSERT_EQ(0, http_request(&box->req));
  EXPECT_EQ("welcome", ev.body);
  std::vector<HtsRequest> seen = http_test_server_requests(&proxy.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("http://origin.test/doc", seen[0].target);
  EXPECT_EQ(407, seen[0].status);
  EXPECT_EQ(0, hts_header_count(seen[1], "Authorization"));
  EXPECT_EQ(HTS_AUTH_DIGEST_OK, seen[1].auth) << seen[1].auth_detail;
  EXPECT_EQ(200, seen[1].status);
}

// The uri a digest line signs ("" when it names none).
std::string digest_uri(const std::string& line) {
  const size_t at = line.find("uri=\"");
  if (at == std::string::npos) return "";
  const size_t from = at + 5;
  const size_t end = line.find('"', from);
  return end == std::string::npos ? "" : line.substr(from, end - from);
}

// Through a forwarding proxy the request line carries the absolute URL; the
// digest, the proxy's or the origin's, signs the same text.
TEST(HttpAuthRoundTrip, DigestThroughAProxySignsTheRequestTarget) {
  struct Case {
    const char* name;
    int proxy;           // 407 from the proxy, else 401 from the origin behind it
    const char* header;  // the line answering the challenge
  } cases[] = {
      {"the proxy's challenge", 1, "Proxy-Authorization"},
      {"the origin's challenge", 0, "Authorization"},
  };
  for (const Case& c : cases) {
    PlainServer proxy;
    HtsReply p = auth_reply(0, 1);
    p.auth.proxy = c.proxy;
    http_test_server_add(&proxy.server, "/doc?x=1", p);
    Events ev;
    Container* box = new_container(&ev, "http://user:secret@origin.test:8080/doc?x=1");
    box->proxy = with_credentials(proxy.url("/"), "user:secret");
    box->req.proxy = box->proxy.c_str();
    ASSERT_EQ(0, http_request(&box->req)) << c.name;
    std::vector<HtsRequest> seen = http_test_server_requests(&proxy.server);
    ASSERT_EQ(2u, seen.size()) << c.name;
    EXPECT_EQ("http://origin.test:8080/doc?x=1", seen[1].target) << c.name;
    EXPECT_EQ(seen[1].target, digest_uri(hts_header(seen[1], c.header))) << c.name;
    EXPECT_EQ(HTS_AUTH_DIGEST_OK, seen[1].auth) << c.name << ": " << seen[1].auth_detail;
  }
}

TEST(HttpAuthRoundTrip, ProxyWithoutCredentialsSendsNoLine) {
  PlainServer proxy;
  HtsReply p = auth_reply(1, 0);
  p.auth.proxy = 1;
  http_test_server_add(&proxy.server, "/doc", p);
  LogCapture log;
  Events ev;
  Container* box = new_container(&ev, "http://origin.test/doc");
  box->proxy = proxy.url("/");
  box->req.proxy = box->proxy.c_str();
  EXPECT_EQ(-1, http_request(&box->req));
  EXPECT_EQ(HTTP_ERR_PERMISSION, (uint32_t)ev.fail_class);
  EXPECT_EQ("Proxy Authentication Required", ev.fail_text);
  std::vector<HtsRequest> seen = http_test_server_requests(&proxy.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(0, hts_header_count(seen[1], "Proxy-Authorization"));
  EXPECT_TRUE(log.contains("NULL usr or pass"));
}

// ---- Through a proxy's tunnel -----------------------------------------------------------------

// A proxy whose CONNECT opens a tunnel to a TLS website; the client's proxy
// URL names the proxy's user and password.
struct TunnelSetup {
  TlsServer site;
  PlainServer proxy;
  Events ev;
  Container* box = nullptr;

  explicit TunnelSetup(const std::string& path) {
    box = new_container(&ev, site.url(path));
    box->proxy = with_credentials(proxy.url("/"), "puser:ppass");
    box->req.proxy = box->proxy.c_str();
  }
  HtsReply tunnel() {
    HtsReply t;
    t.kind = HTS_TUNNEL;
    t.tunnel_port = site.server.port;
    t.repeat = 1;
    return t;
  }
};

// A 407 from the website inside the tunnel is no proxy's challenge: the
// request fails, and the proxy's credentials go nowhere.
TEST(HttpProxyTunnel, ChallengeFromTheWebsiteIsRefusedAndAnsweredNowhere) {
  TunnelSetup t("/doc");
  HtsReply challenge = hts_answer(407, "", {"Proxy-Authenticate: Basic realm=\"site\""});
  challenge.repeat = 1;
  http_test_server_set_default(&t.site.server, challenge);
  http_test_server_add(&t.proxy.server, "", t.tunnel());
  EXPECT_EQ(-1, http_request(&t.box->req));
  EXPECT_EQ(HTTP_ERR_PERMISSION, (uint32_t)t.ev.fail_class);
  EXPECT_EQ("Proxy Authentication Required", t.ev.fail_text);
  std::vector<HtsRequest> site = http_test_server_requests(&t.site.server);
  ASSERT_EQ(1u, site.size());
  std::vector<HtsRequest> connects = http_test_server_requests(&t.proxy.server);
  ASSERT_EQ(1u, connects.size());
  for (const std::vector<HtsRequest>* seen : {&site, &connects}) {
    for (const HtsRequest& req : *seen) EXPECT_EQ(0, hts_header_count(req, "Proxy-Authorization")) << req.head;
  }
}

// The value of name=value or name="value" in an authorization line.
std::string auth_param(const std::string& line, const std::string& name) {
  size_t at = line.find(name + "=");
  while (at != std::string::npos && at > 0 && line[at - 1] != ' ' && line[at - 1] != ',')
    at = line.find(name + "=", at + 1);
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 1;
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  return line.substr(from, line.find_first_of(", ", from) - from);
}

// A proxy that answers the CONNECT with 407 is asked again with its
// credentials on the CONNECT, and the download goes through the tunnel;
// the website sees no Proxy-Authorization.
TEST(HttpProxyTunnel, ChallengeOnTheConnectIsAnsweredThere) {
  struct Case {
    const char* name;
    const char* challenge;
  } cases[] = {
      {"Basic", "Basic realm=\"proxy\""},
      {"Digest", "Digest realm=\"proxy\", nonce=\"n1\", qop=\"auth\", algorithm=MD5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelSetup t("/doc");
    http_test_server_set_default(&t.site.server, hts_answer(200, "welcome"));
    const HtsReply tunnel = t.tunnel();
    const std::string challenge = c.challenge;
    http_test_server_set_handler(&t.proxy.server, [&](const HtsRequest& req, HtsReply* reply) {
      if (hts_header_count(req, "Proxy-Authorization") == 0) {
        *reply = hts_answer(407, "", {"Proxy-Authenticate: " + challenge});
      } else {
        *reply = tunnel;
      }
      return 1;
    });
    ASSERT_EQ(0, http_request(&t.box->req));
    EXPECT_EQ("welcome", t.ev.body);
    std::vector<HtsRequest> connects = http_test_server_requests(&t.proxy.server);
    ASSERT_EQ(2u, connects.size());
    EXPECT_EQ(407, connects[0].status);
    EXPECT_EQ(0, hts_header_count(connects[0], "Proxy-Authorization"));
    const std::string target = "127.0.0.1:" + std::to_string(t.site.server.port);
    EXPECT_EQ("CONNECT", connects[1].method);
    EXPECT_EQ(target, connects[1].target);
    const std::string line = hts_header(connects[1], "Proxy-Authorization");
    if (c.name == std::string("Basic")) {
      EXPECT_EQ("Basic cHVzZXI6cHBhc3M=", line);  // puser:ppass
    } else {
      // The digest signs the CONNECT and its target.
      EXPECT_EQ(target, auth_param(line, "uri"));
      const std::string ha1 = hts_md5_hex("puser:proxy:ppass");
      const std::string ha2 = hts_md5_hex("CONNECT:" + target);
      EXPECT_EQ(hts_md5_hex(ha1 + ":n1:" + auth_param(line, "nc") + ":" + auth_param(line, "cnonce") + ":auth:" + ha2),
                auth_param(line, "response"))
          << line;
    }
    std::vector<HtsRequest> site = http_test_server_requests(&t.site.server);
    ASSERT_EQ(1u, site.size());
    EXPECT_EQ(0, hts_header_count(site[0], "Proxy-Authorization"));
  }
}

// A second 407 on the CONNECT fails the request: the credentials were
// refused.
TEST(HttpProxyTunnel, SecondChallengeOnTheConnectFails) {
  TunnelSetup t("/doc");
  HtsReply challenge = hts_answer(407, "", {"Proxy-Authenticate: Basic realm=\"proxy\""});
  challenge.repeat = 1;
  http_test_server_add(&t.proxy.server, "", challenge);
  EXPECT_EQ(-1, http_request(&t.box->req));
  EXPECT_EQ(HTTP_ERR_PERMISSION, (uint32_t)t.ev.fail_class);
  EXPECT_EQ("Proxy Authentication Required", t.ev.fail_text);
  std::vector<HtsRequest> connects = http_test_server_requests(&t.proxy.server);
  ASSERT_EQ(2u, connects.size());
  EXPECT_EQ(1, hts_header_count(connects[1], "Proxy-Authorization"));
  EXPECT_TRUE(http_test_server_requests(&t.site.server).empty());
}

TEST(HttpAuthRoundTrip, NoSecretInTheLog) {
  for (int basic : {1, 0}) {
    PlainServer s;
    HtsReply r = auth_reply(basic, !basic);
    r.auth.password = "pa55word";
    http_test_server_add(&s.server, "/private", r);
    // A wrong password makes the client log its failure too.
    http_test_server_add(&s.server, "/wrong", r);
    LogCapture log;
    for (const char* path : {"/private", "/wrong"}) {
      Events ev;
      std::string userinfo = std::string("user:") + (strcmp(path, "/wrong") == 0 ? "wr0ngpass" : "pa55word");
      Container* box = new_container(&ev, with_credentials(s.url(path), userinfo));
      box->req.flags = HTTP_TRACE;
      http_request(&box->req);
    }
    std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    ASSERT_EQ(4u, seen.size());
    std::vector<std::string> secrets = {"pa55word", "wr0ngpass", hts_header(seen[1], "Authorization"),
                                        hts_header(seen[3], "Authorization")};
    for (const std::string& line : log.lines()) {
      for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(std::string::npos, line.find(secret)) << line;
      }
      EXPECT_EQ(std::string::npos, line.find("Authorization:")) << line;
    }
  }
}

}  // namespace
