// The HTTP client's response handling against loopback servers: status
// lines, length agreement, redirects and their safe forms, resumed
// downloads, chunked bodies, progress and cancels, time-outs, asynchronous
// requests on the job queue and on threads, and a real nginx.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/files.h"
#include "runtime/thread.h"
#include "services/http.h"
#include "services/http_exchange.h"
#include "services/http_request.h"
#include "support/full_listener.h"
#include "support/http_client_events.h"
#include "support/http_exchange_pair.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace {

typedef std::function<void(Container*)> SetupFn;

// Runs one request synchronously; the container is freed by its done
// callback.
int run(Events* ev, const std::string& url, const SetupFn& setup = nullptr) {
  Container* c = new_container(ev, url);
  if (setup) setup(c);
  return http_request(&c->req);
}

void expect_failed(Events* ev, int error_class, const char* text) {
  EXPECT_EQ(1, ev->fails);
  EXPECT_EQ(1, ev->dones);
  EXPECT_EQ(error_class, ev->fail_class);
  EXPECT_EQ(text, ev->fail_text);
  ASSERT_GE(ev->order.size(), 2u);
  EXPECT_EQ("fail", ev->order[ev->order.size() - 2]);
  EXPECT_EQ("done", ev->order.back());
}

std::string ok_head(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- Status lines and lengths ----------------------------------------------------------

struct RawCase {
  const char* name;
  std::string answer;  // sent as it is; the connection closes after it
  int result;
  int error_class;      // of the failure report (-1: none)
  std::string body;     // delivered on success
  int64_t length;       // told to the status callback (-2: not called)
  int64_t range_start;  // asked for
};

TEST(HttpResponseStatus, LinesAndLengthAgreement) {
  const std::string hundred = pattern(100, 1);
  const RawCase cases[] = {
      {"version 2", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", -1, HTTP_ERR_PROTOCOL, "", -2, 0},
      {"version 1.2", "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", -1, HTTP_ERR_PROTOCOL, "", -2, 0},
      {"no version", "HTTP 200\r\nContent-Length: 2\r\n\r\nok", 0, -1, "ok", 2, 0},
      {"1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, -1, "ok", 2, 0},
      {"two digits", "HTTP/1.1 20 OK\r\n\r\n", -1, HTTP_ERR_PROTOCOL, "", -2, 0},
      {"not http", "SSH-2.0-x\r\n\r\n", -1, HTTP_ERR_PROTOCOL, "", -2, 0},
      {"nothing", "", -1, HTTP_ERR_PROTOCOL, "", -2, 0},
      {"204 ignores a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 0, -1, "", 0, 0},
      {"206 to the end",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 900-999/1000\r\nContent-Length: 100\r\n\r\n" + hundred, 0, -1,
       hundred, 100, 900},
      {"206 short of the total",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\n"
       "Content-Length: 100\r\n\r\n" +
           hundred,
       -1, HTTP_ERR_PROTOCOL, "", -2, 100},
      {"length against range",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 900-999/1000\r\n"
       "Content-Length: 50\r\n\r\n" +
           hundred.substr(0, 50),
       -1, HTTP_ERR_PROTOCOL, "", -2, 900},
      {"length from the range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 900-999/1000\r\n\r\n" + hundred, 0, -1,
       hundred, 100, 900},
      {"range starts after the ask",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 900-999/1000\r\n"
       "Content-Length: 100\r\n\r\n" +
           hundred,
       -1, HTTP_ERR_PROTOCOL, "", -2, 800},
      {"bad range ignored", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 9-5/1000\r\nContent-Length: 2\r\n\r\nok", 0,
       -1, "ok", 2, 0},
      // Bytes past the Content-Length are not the body (see
      // BytesPastTheContentLengthAreDroppedWhateverTheTiming).
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokay", 0, -1, "ok", 2, 0},
      {"201 completes", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 0, -1, "ok", 2, 0},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", -1, HTTP_ERR_NOT_FOUND, "", -2, 0},
      {"body cut short", ok_head(100) + hundred.substr(0, 60), -1, HTTP_ERR_PROTOCOL, "", 100, 0},
  };
  PlainServer s;
  for (const RawCase& k : cases) {
    SCOPED_TRACE(k.name);
    http_test_server_add(&s.server, "/raw", hts_raw(k.answer, 1));
    Events ev;
    int r = run(&ev, s.url("/raw"), [&](Container* c) { c->req.range_start = k.range_start; });
    EXPECT_EQ(k.result, r);
    EXPECT_EQ(1, ev.dones);
    EXPECT_EQ(k.length, ev.length);
    if (k.result == 0) {
      EXPECT_EQ(0, ev.fails);
      EXPECT_EQ(k.body, ev.body);
    } else {
      EXPECT_EQ(k.error_class, ev.fail_class);
    }
  }
  // "201 completes": one POST, not repeated.
  http_test_server_clear(&s.server);
  http_test_server_add(&s.server, "/post", hts_answer(201, "made"));
  Events ev;
  EXPECT_EQ(0, run(&ev, s.url("/post"), [](Container* c) { c->req.post = "a=1"; }));
  EXPECT_EQ("made", ev.body);
  EXPECT_EQ(1u, http_test_server_requests(&s.server).size());
}

// ---- Redirects ---------------------------------------------------------------------------

TEST(HttpRedirect, BudgetAndTargets) {
  PlainServer a;
  PlainServer b;
  struct Case {
    int limit;
    int chain;     // 302s before the 200
    int requests;  // requests the server sees
    int result;
  };
  const Case cases[] = {{2, 3, 2, -1}, {2, 1, 2, 0}, {0, 5, 5, -1}, {0, 4, 5, 0}, {-1, 1, 1, -1}};
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("limit " + std::to_string(k.limit) + " chain " + std::to_string(k.chain));
    http_test_server_clear(&a.server);
    // Paths of their own: replies a failed chain left unused stay out of the way.
    std::string base = "/" + std::to_string(round++) + "r";
    for (int i = 0; i < k.chain; i++) {
      http_test_server_add(&a.server, base + std::to_string(i), hts_redirect(302, base + std::to_string(i + 1)));
    }
    http_test_server_add(&a.server, base + std::to_string(k.chain), hts_answer(200, "end"));
    Events ev;
    int r = run(&ev, a.url(base + "0"), [&](Container* c) { c->req.redirect_limit = k.limit; });
    EXPECT_EQ(k.result, r);
    EXPECT_EQ((size_t)k.requests, http_test_server_requests(&a.server).size());
    if (r == 0) {
      EXPECT_EQ("end", ev.body);
    } else {
      expect_failed(&ev, HTTP_ERR_REDIRECT, "Moved Temporarily");
    }
  }

  // A path keeps host, port and the final URL; an absolute URL moves both.
  http_test_server_clear(&a.server);
  http_test_server_add(&a.server, "/first", hts_redirect(302, "/next?x=1"));
  http_test_server_add(&a.server, "/next", hts_redirect(301, b.url("/there")));
  http_test_server_add(&b.server, "/there", hts_answer(200, "here"));
  Events ev;
  ASSERT_EQ(0, run(&ev, a.url("/first")));
  EXPECT_EQ("here", ev.body);
  std::vector<HtsRequest> seen = http_test_server_requests(&a.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("/next?x=1", seen[1].target);
  EXPECT_EQ("127.0.0.1:" + std::to_string(a.server.port), hts_header(seen[1], "Host"));
  EXPECT_EQ(b.url("/there"), ev.final_url);
  Events ev2;
  http_test_server_add(&a.server, "/p", hts_redirect(302, "/q"));
  http_test_server_add(&a.server, "/q", hts_answer(200, "q"));
  ASSERT_EQ(0, run(&ev2, a.url("/p")));
  EXPECT_EQ(a.url("/p"), ev2.final_url);
}

// A server that challenges every request without credentials and
// redirects every one with them to the same path: each request of the chain
// is retried with credentials at most once, and the redirect limit still
// ends the request. The server gives up after 40 requests, which only a
// request without a bound reaches.
void challenge_then_redirect(PlainServer* s, uint32_t pace_ms) {
  auto count = std::make_shared<std::atomic<int>>(0);
  http_test_server_set_handler(&s->server, [count, pace_ms](const HtsRequest& req, HtsReply* reply) {
    if (++*count > 40) {
      *reply = hts_answer(200, "gave up");
    } else if (hts_header(req, "Authorization").empty()) {
      *reply = hts_answer(401, "", {"WWW-Authenticate: Basic realm=\"r\"", "WWW-Authenticate: Basic realm=\"s\""});
    } else {
      *reply = hts_redirect(302, "/x");
    }
    reply->splits = {5};
    reply->pace_ms = pace_ms;
    return 1;
  });
}

TEST(HttpRedirect, ChallengesAndRedirectsStayWithinTheLimitAndTheTotalTime) {
  PlainServer s;
  challenge_then_redirect(&s, 0);
  std::string url = "http://u:p@127.0.0.1:" + std::to_string(s.server.port) + "/x";
  Events ev;
  EXPECT_EQ(-1, run(&ev, url, [](Container* c) { c->req.redirect_limit = 5; }));
  expect_failed(&ev, HTTP_ERR_REDIRECT, "Moved Temporarily");
  EXPECT_EQ(10u, http_test_server_requests(&s.server).size());

  // Slow answers: the total time-out ends the whole chain, not one attempt.
  PlainServer slow;
  challenge_then_redirect(&slow, 300);
  url = "http://u:p@127.0.0.1:" + std::to_string(slow.server.port) + "/x";
  Events ev2;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, run(&ev2, url, [](Container* c) {
    c->req.redirect_limit = 30;
    c->req.total_timeout = 1000;
  }));
  // Unbounded, the chain would run 40 answers of 300 ms.
  EXPECT_LT(seconds_since(start), 8.0);
  expect_failed(&ev2, HTTP_ERR_TIMEOUT, "(none)");
  EXPECT_LE(http_test_server_requests(&slow.server).size(), 6u);
}

TEST(HttpRedirect, BodiesAndPrivateHeaders) {
  PlainServer a;
  PlainServer b;
  auto post = [](Container* c) {
    c->req.post = "secret=1";
    c->req.cookie = "sid=abc";
    c->req.extra_header = "X-Token: t1\r\n";
  };
  struct Case {
    int status;
    int other_origin;
    int result;
    const char* method;  // of the second request ("" when none is made)
    int body;            // the second request carries the body
    int cookie;          // ... the Cookie and the extra line
  };
  const Case cases[] = {
      {302, 0, 0, "POST", 1, 1}, {303, 0, 0, "GET", 0, 1}, {307, 0, 0, "POST", 1, 1}, {302, 1, 0, "GET", 0, 0},
      {303, 1, 0, "GET", 0, 0},  {301, 1, 0, "GET", 0, 0}, {307, 1, -1, "", 0, 0},    {308, 1, -1, "", 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + (k.other_origin ? " to another origin" : " same origin"));
    http_test_server_clear(&a.server);
    http_test_server_clear(&b.server);
    PlainServer* to = k.other_origin ? &b : &a;
    http_test_server_add(&a.server, "/form", hts_redirect(k.status, to->url("/target")));
    http_test_server_add(&to->server, "/target", hts_answer(200, "done"));
    Events ev;
    EXPECT_EQ(k.result, run(&ev, a.url("/form"), post));
    std::vector<HtsRequest> seen = http_test_server_requests(&to->server);
    if (k.result != 0) {
      expect_failed(&ev, HTTP_ERR_REDIRECT, k.status == 307 ? "Temporary Redirect" : "(none)");
      EXPECT_EQ(k.other_origin ? 0u : 2u, seen.size());
      continue;
    }
    ASSERT_EQ(k.other_origin ? 1u : 2u, seen.size());
    const HtsRequest& second = seen.back();
    EXPECT_EQ(k.method, second.method);
    EXPECT_EQ(k.body ? "secret=1" : "", second.body);
    EXPECT_EQ(k.body ? "8" : "0", hts_header(second, "Content-Length"));
    EXPECT_EQ(k.cookie, hts_header_count(second, "Cookie"));
    EXPECT_EQ(k.cookie, hts_header_count(second, "X-Token"));
  }
}

TEST(HttpRedirect, NeverFromHttpsToHttpAndTracedWithoutCredentials) {
  TlsServer t;
  PlainServer p;
  http_test_server_add(&t.server, "/down", hts_redirect(301, p.url("/plain")));
  Events ev;
  EXPECT_EQ(-1, run(&ev, t.url("/down")));
  expect_failed(&ev, HTTP_ERR_REDIRECT, "Moved Permanently");
  EXPECT_EQ(0u, http_test_server_requests(&p.server).size());

  std::string with_secret = "http://alice:pa55word@127.0.0.1:" + std::to_string(p.server.port) + "/in";
  http_test_server_add(&p.server, "/out", hts_redirect(302, with_secret));
  http_test_server_add(&p.server, "/in", hts_answer(200, "in"));
  testing::internal::CaptureStderr();
  Events ev2;
  EXPECT_EQ(0, run(&ev2, p.url("/out"), [](Container* c) { c->req.flags = HTTP_TRACE; }));
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, trace.find("302 redirect to http://127.0.0.1:")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("pa55word")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("alice")) << trace;
}

// ---- Resumed downloads ---------------------------------------------------------------------

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The entity with Range support under the ETag; cut_at > 0: the connection
// closes after that many body bytes.
HtsReply entity_reply(const std::string& entity, const std::string& etag, int64_t cut_at = 0) {
  HtsReply r = hts_file("", entity);
  r.etag = etag;
  if (cut_at > 0) {
    r.stop = HTS_STOP_CLOSE;
    r.stop_at = cut_at;
  }
  return r;
}

struct DownloadDir {
  explicit DownloadDir(const std::string& url)
      : partial(partial_path_of(url, path)), validator(partial + ".validator") {}
  std::string dir = temp_dir();
  std::string path = dir + "/file.bin";
  std::string partial;
  std::string validator;
  ~DownloadDir() { remove_tree(dir); }
  // A partial file as a cut download of the entity of that validator leaves it.
  void write_partial(const std::string& bytes, const std::string& etag) {
    write_all(partial, bytes);
    write_all(validator, etag);
  }
  SetupFn setup(uint32_t flags) {
    return [this, flags](Container* c) {
      c->download = path;
      c->req.download_path = c->download.c_str();
      c->req.flags = flags;
    };
  }
  off_t partial_size() {
    struct stat st;
    return stat(partial.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST(HttpResume, CutsKeepThePartialFileAndTheRestCompletesIt) {
  PlainServer s;
  DownloadDir d(s.url("/f"));
  const std::string entity = pattern(300000, 5);
  std::mt19937 rng(1234);
  off_t have = 0;
  for (int cut = 0; cut < 4; cut++) {
    HtsReply r = hts_file("", entity);
    r.etag = "\"e1\"";
    r.stop = HTS_STOP_CLOSE;
    r.stop_at = 1 + (int64_t)(rng() % 60000);
    http_test_server_add(&s.server, "/f", r);
    Events ev;
    EXPECT_EQ(-1, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
    expect_failed(&ev, HTTP_ERR_PROTOCOL, "Protocol error");
    EXPECT_NE(0, access(d.path.c_str(), F_OK));
    EXPECT_EQ(have + r.stop_at, d.partial_size());
    std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    EXPECT_EQ(have ? "bytes=" + std::to_string(have) + "-" : "", hts_header(seen.back(), "Range"));
    EXPECT_EQ(have ? "\"e1\"" : "", hts_header(seen.back(), "If-Range"));
    have = d.partial_size();
  }
  HtsReply rest = hts_file("", entity);
  rest.etag = "\"e1\"";
  http_test_server_add(&s.server, "/f", rest);
  Events ev;
  ASSERT_EQ(0, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
  EXPECT_EQ(206, ev.status);
  EXPECT_EQ((uint64_t)have, ev.offset);
  EXPECT_EQ(entity, read_all(d.path));
  EXPECT_EQ(-1, d.partial_size());
  EXPECT_EQ(-1, size_of(d.validator));
}

TEST(HttpResume, TwoHundredRestartsAndFourSixteenCompletes) {
  PlainServer s;
  DownloadDir d(s.url("/f"));
  const std::string entity = pattern(5000, 9);
  // The server ignores the range: the file starts again.
  d.write_partial(std::string(1000, 'x'), "\"e9\"");
  HtsReply whole = hts_file("", entity);
  whole.ignore_range = 1;
  whole.etag = "\"e9\"";
  http_test_server_add(&s.server, "/f", whole);
  Events ev;
  ASSERT_EQ(0, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
  EXPECT_EQ("bytes=1000-", hts_header(http_test_server_requests(&s.server).back(), "Range"));
  EXPECT_EQ(entity, read_all(d.path));

  // The partial file already holds everything of the entity it names: 416
  // completes it, without a status callback.
  d.write_partial(entity, "\"e9\"");
  HtsReply same = hts_file("", entity);
  same.etag = "\"e9\"";
  http_test_server_add(&s.server, "/f", same);
  Events ev2;
  ASSERT_EQ(0, run(&ev2, s.url("/f"), d.setup(HTTP_RESUME)));
  EXPECT_EQ(416, http_test_server_requests(&s.server).back().status);
  EXPECT_EQ("body done", shape(&ev2));
  EXPECT_EQ(100, ev2.last_body_percent);
  EXPECT_EQ(entity, read_all(d.path));

  // A partial file longer than the entity: 416 does not confirm it, so the
  // entity is asked for whole.
  d.write_partial(entity + "more", "\"e9\"");
  http_test_server_clear(&s.server);
  http_test_server_add(&s.server, "/f", same);
  http_test_server_add(&s.server, "/f", same);
  Events ev3;
  ASSERT_EQ(0, run(&ev3, s.url("/f"), d.setup(HTTP_RESUME)));
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(416, seen[0].status);
  EXPECT_EQ("", hts_header(seen[1], "Range"));
  EXPECT_EQ("", hts_header(seen[1], "If-Range"));
  EXPECT_EQ(entity, read_all(d.path));
  EXPECT_EQ(-1, d.partial_size());

  // Without a partial file to trust, a 416 fails.
  http_test_server_add(&s.server, "/f", same);
  Events ev4;
  EXPECT_EQ(-1, run(&ev4, s.url("/f"), [](Container* c) { c->req.range_start = 999999; }));
  expect_failed(&ev4, HTTP_ERR_NOT_FOUND, "Requested Range Not Satisfiable");
}

// ---- Downloads from a hostile or broken server ---------------------------------------------

// A range is honoured only on a 206 that starts at or before the byte asked
// for (the partial file's end); a body short of its known size fails and
// keeps the partial file. Whatever the answer, nothing appears at the
// download path but the whole entity.
TEST(HttpHostileDownload, RangesAndBodiesShortOfTheirSize) {
  const std::string ten = "0123456789";
  const std::string half = pattern(500, 3);
  const std::string kept(100, 'k');
  struct Case {
    const char* name;
    std::string partial;  // a resumed download's partial file ("" starts afresh)
    std::string answer;   // the connection closes after it
    int result;
    std::string file;  // at the download path on success; the partial file on failure
  };
  const Case cases[] = {
      {"200 naming a far range", "",
       "HTTP/1.1 200 OK\r\nContent-Range: bytes 1099511627776-1099511627785/1099511627786\r\n"
       "Content-Length: 10\r\n\r\n" +
           ten,
       0, ten},
      {"206 to a request without a range", "",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1009/1010\r\nContent-Length: 10\r\n\r\n" + ten, -1,
       ""},
      {"206 without a range to a resumed request", kept,
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n" + ten, -1, kept},
      {"206 from before the partial end", kept,
       "HTTP/1.1 206 Partial Content\r\nETag: \"p\"\r\nContent-Range: bytes 50-59/60\r\nContent-Length: 10\r\n\r\n" +
           ten,
       0, kept.substr(0, 50) + ten},
      {"Content-Size not reached", "", "HTTP/1.1 200 OK\r\nContent-Size: 1000\r\n\r\n" + half, -1, half},
      {"chunks end before the Content-Size", "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Size: 1000\r\n\r\n1f4\r\n" + half + "\r\n0\r\n\r\n",
       -1, half},
  };
  PlainServer s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DownloadDir d(s.url("/h"));
    if (!k.partial.empty()) d.write_partial(k.partial, "\"p\"");
    http_test_server_add(&s.server, "/h", hts_raw(k.answer, 1));
    Events ev;
    int r = run(&ev, s.url("/h"), d.setup(k.partial.empty() ? 0u : (uint32_t)HTTP_RESUME));
    EXPECT_EQ(k.result, r);
    const std::string& where = r == 0 ? d.path : d.partial;
    // Sizes first: a wrongly placed range would make a huge sparse file.
    EXPECT_EQ((off_t)k.file.size(), size_of(where));
    if (size_of(where) == (off_t)k.file.size()) {
      EXPECT_EQ(k.file, read_all(where));
    }
    if (r != 0) {
      expect_failed(&ev, HTTP_ERR_PROTOCOL, "Protocol error");
      EXPECT_EQ(-1, size_of(d.path));
      EXPECT_LT(ev.last_body_percent, 100);
    }
  }
  // To memory the same short bodies fail too.
  for (int i = 4; i < 6; i++) {
    SCOPED_TRACE(cases[i].name);
    http_test_server_add(&s.server, "/m", hts_raw(cases[i].answer, 1));
    Events ev;
    EXPECT_EQ(-1, run(&ev, s.url("/m")));
    expect_failed(&ev, HTTP_ERR_PROTOCOL, "Protocol error");
  }
}

// ---- Downloads that are whole or fail ------------------------------------------------------

// A resumed body lands where its Content-Range puts it: a 206 from the
// first byte replaces the partial file instead of following it.
TEST(HttpWholeOrFail, PartialAnswerFromTheFirstByteReplacesThePartialFile) {
  const std::string entity = pattern(1000, 21);
  PlainServer s;
  DownloadDir d(s.url("/f"));
  d.write_partial(entity.substr(0, 500), "\"e\"");
  http_test_server_add(&s.server, "/f",
                       hts_raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/1000\r\n"
                               "Content-Length: 1000\r\n\r\n" +
                                   entity,
                               1));
  Events ev;
  ASSERT_EQ(0, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
  EXPECT_EQ("bytes=500-", hts_header(http_test_server_requests(&s.server).back(), "Range"));
  EXPECT_EQ((off_t)entity.size(), size_of(d.path));
  EXPECT_EQ(entity, read_all(d.path));
}

// A resume names the validator its partial file began with; an entity that
// changed meanwhile comes whole, never as the rest of the old one. A
// partial file without a validator is fetched whole.
TEST(HttpWholeOrFail, AResumeAfterTheFileChangedGetsTheNewFileWhole) {
  const std::string a = pattern(1000, 31);
  const std::string b = pattern(1000, 32);
  PlainServer s;
  DownloadDir d(s.url("/f"));
  HtsReply cut = hts_file("", a);
  cut.etag = "\"a\"";
  cut.stop = HTS_STOP_CLOSE;
  cut.stop_at = 500;
  http_test_server_add(&s.server, "/f", cut);
  Events ev;
  EXPECT_EQ(-1, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
  ASSERT_EQ(500, d.partial_size());

  HtsReply changed = hts_file("", b);
  changed.etag = "\"b\"";
  http_test_server_add(&s.server, "/f", changed);
  Events ev2;
  ASSERT_EQ(0, run(&ev2, s.url("/f"), d.setup(HTTP_RESUME)));
  HtsRequest asked = http_test_server_requests(&s.server).back();
  EXPECT_EQ("bytes=500-", hts_header(asked, "Range"));
  EXPECT_EQ("\"a\"", hts_header(asked, "If-Range"));
  EXPECT_EQ(200, ev2.status);
  EXPECT_EQ(b, read_all(d.path));

  // No validator kept: no range is asked for.
  write_all(d.partial, a.substr(0, 500));
  http_test_server_add(&s.server, "/f", changed);
  Events ev3;
  ASSERT_EQ(0, run(&ev3, s.url("/f"), d.setup(HTTP_RESUME)));
  EXPECT_EQ("", hts_header(http_test_server_requests(&s.server).back(), "Range"));
  EXPECT_EQ(b, read_all(d.path));
}

// A server that ignores If-Range: a 206 that does not name the validator
// asked for (another, a weak one, none), and a 416 that does not confirm
// the partial file as the whole entity, commit nothing of the old file:
// the entity is asked for whole, once.
TEST(HttpWholeOrFail, AnswersThatDoNotConfirmThePartialFileCommitNothingOfIt) {
  const std::string a = pattern(1000, 41);
  const std::string b = pattern(500, 42);
  struct Case {
    const char* name;
    std::string answer;
    int result;
  };
  const Case cases[] = {
      {"416 for a shorter new file", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */500\r\n\r\n", 0},
      {"416 naming another validator",
       "HTTP/1.1 416 Range Not Satisfiable\r\nETag: \"b\"\r\nContent-Range: bytes */500\r\n\r\n", 0},
      {"206 naming another validator",
       "HTTP/1.1 206 Partial Content\r\nETag: \"b\"\r\nContent-Range: bytes 500-999/1000\r\nContent-Length: "
       "500\r\n\r\n" +
           pattern(500, 43),
       0},
      {"206 naming no validator",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 500-999/1000\r\nContent-Length: 500\r\n\r\n" +
           pattern(500, 43),
       0},
      {"206 naming a weak ETag only",
       "HTTP/1.1 206 Partial Content\r\nETag: W/\"a\"\r\nContent-Range: bytes 500-999/1000\r\nContent-Length: "
       "500\r\n\r\n" +
           pattern(500, 43),
       0},
  };
  PlainServer s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DownloadDir d(s.url("/f"));
    d.write_partial(a.substr(0, 500), "\"a\"");
    http_test_server_clear(&s.server);
    http_test_server_add(&s.server, "/f", hts_raw(k.answer, 1));
    HtsReply whole = hts_file("", b);
    whole.etag = "\"b\"";
    http_test_server_add(&s.server, "/f", whole);
    Events ev;
    EXPECT_EQ(k.result, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
    if (k.result == 0) {
      EXPECT_EQ(b, read_all(d.path));
      EXPECT_EQ(2u, http_test_server_requests(&s.server).size());
      EXPECT_EQ("", hts_header(http_test_server_requests(&s.server).back(), "Range"));
      EXPECT_EQ("", hts_header(http_test_server_requests(&s.server).back(), "If-Range"));
    } else {
      EXPECT_EQ(-1, size_of(d.path));
      EXPECT_EQ(-1, d.partial_size());
    }
  }
}

// A partial file is one URL's: a download of another URL to the same
// target, or to a target of the same name sharing the temporary folder,
// neither resumes it nor sends its validator to the other server; the
// first URL's download still resumes it afterwards.
TEST(HttpWholeOrFail, APartialFileIsResumedOnlyFromItsOwnUrl) {
  const std::string a = pattern(1000, 44);
  const std::string b = pattern(1000, 45);
  const std::string root = temp_dir();
  const std::string temp = root + "/tmp";
  ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "/b").c_str(), 0700));
  const struct {
    const char* name;
    std::string first_target, second_target;
  } cases[] = {
      {"same target", root + "/a/photo.jpg", root + "/a/photo.jpg"},
      {"same name in another folder", root + "/a/photo.jpg", root + "/b/photo.jpg"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PlainServer first;
    PlainServer second;
    auto to = [&temp](const std::string& target) {
      return [target, temp](Container* c) {
        c->download = target;
        c->temp = temp;
        c->req.download_path = c->download.c_str();
        c->req.temp_folder = c->temp.c_str();
        c->req.flags = HTTP_RESUME;
      };
    };
    http_test_server_add(&first.server, "/photo.jpg", entity_reply(a, "\"a1\"", 500));
    Events ev;
    EXPECT_EQ(-1, run(&ev, first.url("/photo.jpg"), to(k.first_target)));

    http_test_server_add(&second.server, "/photo.jpg", entity_reply(b, "\"b2\""));
    Events ev2;
    ASSERT_EQ(0, run(&ev2, second.url("/photo.jpg"), to(k.second_target)));
    HtsRequest asked = http_test_server_requests(&second.server).back();
    EXPECT_EQ("", hts_header(asked, "Range"));
    EXPECT_EQ("", hts_header(asked, "If-Range")) << "the other server was sent the first one's validator";
    EXPECT_EQ(b, read_all(k.second_target));

    http_test_server_add(&first.server, "/photo.jpg", entity_reply(a, "\"a1\""));
    Events ev3;
    ASSERT_EQ(0, run(&ev3, first.url("/photo.jpg"), to(k.first_target)));
    asked = http_test_server_requests(&first.server).back();
    EXPECT_EQ("bytes=500-", hts_header(asked, "Range"));
    EXPECT_EQ("\"a1\"", hts_header(asked, "If-Range"));
    EXPECT_EQ(a, read_all(k.first_target));
  }
  remove_tree(root);
}

// Every name the client derives from a download's file name (its partial
// file, the validator beside it, their temporaries) fits the file system,
// up to a file name of the longest length: such a file downloads, and a
// cut download of it resumes, with or without a temporary folder.
TEST(HttpWholeOrFail, FilesWithTheLongestNamesDownloadAndResume) {
  std::string cjk;
  for (int i = 0; i < 76; i++) cjk += "\xe6\xbc\xa2";
  const std::string names[] = {std::string(209, 'n') + ".bin", cjk + "a", std::string(240, 'n') + ".bin",
                               std::string(251, 'n') + ".bin"};
  const std::string entity = pattern(2000, 46);
  PlainServer s;
  for (const std::string& name : names) {
    for (bool with_temp : {false, true}) {
      SCOPED_TRACE(std::to_string(name.size()) + (with_temp ? " bytes, temporary folder" : " bytes"));
      const std::string root = temp_dir();
      const std::string temp = with_temp ? root + "/tmp" : "";
      if (with_temp) {
        ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
      }
      const std::string target = root + "/" + name;
      SetupFn setup = [&](Container* c) {
        c->download = target;
        c->temp = temp;
        c->req.download_path = c->download.c_str();
        c->req.temp_folder = with_temp ? c->temp.c_str() : nullptr;
        c->req.flags = HTTP_RESUME;
      };
      http_test_server_add(&s.server, "/f", entity_reply(entity, "\"long\"", 700));
      Events ev;
      EXPECT_EQ(-1, run(&ev, s.url("/f"), setup));
      http_test_server_add(&s.server, "/f", entity_reply(entity, "\"long\""));
      Events ev2;
      EXPECT_EQ(0, run(&ev2, s.url("/f"), setup)) << ev2.fail_text;
      EXPECT_EQ("bytes=700-", hts_header(http_test_server_requests(&s.server).back(), "Range"));
      EXPECT_EQ(entity, read_all(target));
      remove_tree(root);
    }
  }
}

// The partial file's name may meet something else than a file the
// downloads made: a link to another file or a folder. The download never
// writes through it into the file it points to, nor resumes from that
// file's bytes, nor leaves a link at its target: it is whole in a file of
// its own, or fails and leaves nothing at the target.
TEST(HttpHostileDownload, APartialFileNameHoldingALinkOrAFolderIsNeverWrittenThrough) {
  const std::string entity = pattern(3000, 47);
  const std::string kept = pattern(1000, 48);
  const struct {
    const char* name;
    bool link;
    uint32_t flags;
  } cases[] = {
      {"link, new download", true, 0},
      {"link, resumed download", true, HTTP_RESUME},
      {"folder, resumed download", false, HTTP_RESUME},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PlainServer s;
    DownloadDir d(s.url("/f"));
    const std::string other = d.dir + "/other.bin";
    write_all(other, kept);
    write_all(d.validator, "\"e1\"");
    if (k.link) {
      ASSERT_EQ(0, symlink(other.c_str(), d.partial.c_str()));
    } else {
      ASSERT_EQ(0, mkdir(d.partial.c_str(), 0700));
    }
    HtsReply r = hts_file("", entity);
    r.etag = "\"e1\"";
    r.repeat = 1;
    http_test_server_add(&s.server, "/f", r);
    Events ev;
    Container* c = new_container(&ev, s.url("/f"));
    d.setup(k.flags)(c);
    int result = http_request(&c->req);
    // Refused before it started: no done callback came to free it.
    if (ev.dones == 0) delete c;
    EXPECT_TRUE(read_all(other) == kept) << "written through the partial file's name";
    struct stat st;
    if (result == 0) {
      ASSERT_EQ(0, lstat(d.path.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the target is no file of its own";
      EXPECT_EQ(entity, read_all(d.path));
    } else {
      EXPECT_NE(0, lstat(d.path.c_str(), &st));
    }
  }
}

// A FIFO at the partial file's name is no file to write into: a body
// larger than the pipe holds would block its write for good, past the
// time-out and any cancel. The download fails at once and writes nothing
// through it. A reader is held open on the FIFO meanwhile, so its bytes
// are seen; when the download does not end within the deadline, the reader
// drains the FIFO to let it end.
TEST(HttpHostileDownload, AFifoAtThePartialFileNameFailsTheDownloadAtOnce) {
  const std::string entity = pattern(256 * 1024, 53);
  for (uint32_t flags : {0u, (uint32_t)HTTP_RESUME}) {
    SCOPED_TRACE(flags ? "resumed download" : "new download");
    PlainServer s;
    DownloadDir d(s.url("/f"));
    ASSERT_EQ(0, mkfifo(d.partial.c_str(), 0600));
    int reader = open(d.partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HtsReply r = hts_file("", entity);
    r.repeat = 1;
    http_test_server_add(&s.server, "/f", r);

    LogCapture log;
    Events ev;
    Container* c = new_container(&ev, s.url("/f"));
    d.setup(flags)(c);
    std::atomic<bool> ended{false};
    int result = 0;
    std::thread download([&] {
      result = http_request(&c->req);
      ended = true;
    });
    // A write blocked on the full pipe never ends by itself: 20 s is far
    // beyond a refusal that needs no network exchange at all.
    bool in_time = wait_for([&] { return ended.load(); }, 20000);
    size_t through = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) through += (size_t)n;
      if (ended && n <= 0) break;
      if (n <= 0) {
        struct pollfd pfd = {reader, POLLIN, 0};
        poll(&pfd, 1, 10);
      }
    }
    download.join();
    close(reader);
    // Refused before it started: no done callback came to free it.
    if (ev.dones == 0) delete c;
    EXPECT_TRUE(in_time) << "the download stayed blocked on the FIFO";
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0u, through) << "bytes written through the FIFO";
    EXPECT_EQ(1u, log.count("temp download file is no regular file: " + d.partial));
    struct stat st;
    EXPECT_NE(0, lstat(d.path.c_str(), &st));
    ASSERT_EQ(0, lstat(d.partial.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// What a download writes is a file of its own, and what it renames to its
// target is the file it wrote. The test puts a link to another file, a
// second name of another file (a hard link) or a FIFO at the partial
// file's name (beside the target or in the temporary folder) or at the
// target: before the download starts, while its answer is held back, or
// once all but the last byte arrived (the server stalls until the test
// releases it). At the partial file's name before the start it fails the
// download, stays as it was put and nothing reaches the target; put there
// once the download has taken its partial file away from the name, it is
// not the download's file: it stays as it was put, and the download's own
// file reaches the target. At the target it is replaced as a name by the
// download's own file. The other file keeps its bytes and its file number
// in every case.
enum PlacedThing { PLACED_LINK, PLACED_HARD_LINK, PLACED_FIFO };
enum PlacedWhen { PLACED_BEFORE_START, PLACED_HELD_BACK, PLACED_BEFORE_RENAME };

// Puts the thing at name in one step (a rename over it), as another
// process would swap it in.
void place_at(PlacedThing thing, const std::string& other, const std::string& name) {
  const std::string scratch = name + ".placed";
  int made = thing == PLACED_LINK        ? symlink(other.c_str(), scratch.c_str())
             : thing == PLACED_HARD_LINK ? link(other.c_str(), scratch.c_str())
                                         : mkfifo(scratch.c_str(), 0600);
  ASSERT_EQ(0, made);
  ASSERT_EQ(0, rename(scratch.c_str(), name.c_str()));
}

// True when name holds the thing as it was put there.
bool still_placed(PlacedThing thing, const std::string& name, ino_t other_ino) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return false;
  return thing == PLACED_LINK        ? S_ISLNK(st.st_mode)
         : thing == PLACED_HARD_LINK ? st.st_ino == other_ino
                                     : S_ISFIFO(st.st_mode);
}

TEST(HttpHostileDownload, OnlyTheDownloadsOwnFileIsWrittenAndRenamedToTheTarget) {
  const std::string entity = pattern(5000, 54);
  const std::string kept = pattern(1500, 55);
  const size_t resumed_from = 1000;
  const char* thing_names[] = {"link", "hard link", "FIFO"};
  const char* when_names[] = {"before the start", "while the answer is held back", "before the rename"};
  for (PlacedThing thing : {PLACED_LINK, PLACED_HARD_LINK, PLACED_FIFO}) {
    for (PlacedWhen when : {PLACED_BEFORE_START, PLACED_HELD_BACK, PLACED_BEFORE_RENAME}) {
      for (bool at_partial : {true, false}) {
        for (int mode = 0; mode < 4; mode++) {
          const uint32_t flags = mode & 1 ? (uint32_t)HTTP_RESUME : 0u;
          const bool in_temp = mode & 2;
          SCOPED_TRACE(std::string(thing_names[thing]) +
                       (at_partial ? " at the partial file's name " : " at the target ") + when_names[when] +
                       (flags ? ", resumed download" : ", new download") + (in_temp ? ", temporary folder" : ""));
          PlainServer s;
          DownloadDir d(s.url("/f"));
          const std::string temp = d.dir + "/tmp";
          ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
          const std::string partial = partial_path_of(s.url("/f"), d.path, in_temp ? temp : "");
          // While the download runs its partial file lies in the folder it
          // was taken into.
          char taken[4096];
          ASSERT_LT(0, file_take_folder(partial.c_str(), taken, sizeof taken));
          auto partial_size = [&] {
            struct stat st;
            return stat((std::string(taken) + "/file").c_str(), &st) == 0 ? st.st_size : -1;
          };
          const std::string other = d.dir + "/other.bin";
          write_all(other, kept);
          struct stat other_st;
          ASSERT_EQ(0, stat(other.c_str(), &other_st));
          const size_t start = flags ? resumed_from : 0;
          if (flags) {
            write_all(partial, entity.substr(0, start));
            write_all(partial + ".validator", "\"e1\"");
          }
          const std::string& name = at_partial ? partial : d.path;
          HtsReply r = entity_reply(entity, "\"e1\"");
          if (when != PLACED_BEFORE_START) {
            r.stop = HTS_STOP_STALL;
            r.stop_in_head = when == PLACED_HELD_BACK;
            r.stop_at = when == PLACED_HELD_BACK ? 0 : (int64_t)(entity.size() - start - 1);
          }
          http_test_server_add(&s.server, "/f", r);
          if (when == PLACED_BEFORE_START) place_at(thing, other, name);

          Events ev;
          Container* c = new_container(&ev, s.url("/f"));
          d.setup(flags)(c);
          c->temp = in_temp ? temp : "";
          c->req.temp_folder = in_temp ? c->temp.c_str() : nullptr;
          int result = 0;
          std::thread download([&] { result = http_request(&c->req); });
          if (when != PLACED_BEFORE_START) {
            EXPECT_TRUE(http_test_server_wait_requests(&s.server, 1, 10000));
            if (when == PLACED_BEFORE_RENAME) {
              EXPECT_TRUE(wait_for([&] { return partial_size() == (off_t)entity.size() - 1; }));
            }
            place_at(thing, other, name);
            http_test_server_release(&s.server);
          }
          download.join();
          // Refused before it started: no done callback came to free it.
          if (ev.dones == 0) delete c;

          struct stat st;
          ASSERT_EQ(0, stat(other.c_str(), &st));
          EXPECT_EQ(other_st.st_ino, st.st_ino);
          EXPECT_TRUE(read_all(other) == kept) << "the other file was written";
          if (at_partial) {
            EXPECT_TRUE(still_placed(thing, partial, other_st.st_ino));
          }
          if (at_partial && when == PLACED_BEFORE_START) {
            EXPECT_EQ(-1, result);
            EXPECT_NE(0, lstat(d.path.c_str(), &st)) << "something reached the target";
          } else {
            EXPECT_EQ(0, result) << ev.fail_text;
            ASSERT_EQ(0, lstat(d.path.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(1u, (unsigned)st.st_nlink);
            EXPECT_TRUE(read_all(d.path) == entity);
            if (!at_partial) {
              EXPECT_NE(0, lstat(partial.c_str(), &st));
            }
            EXPECT_NE(0, lstat(taken, &st)) << "the folder the partial file was taken into was left";
          }
        }
      }
    }
  }
}

// A target whose partial file's name, or the validator's beside it, would
// not fit a path of the system's longest: the download fails before it
// makes anything, and leaves neither the target nor a partial file.
TEST(HttpHostileDownload, ATargetPathTooLongForItsPartialFileLeavesNothing) {
  PlainServer s;
  const std::string entity = pattern(2000, 56);
  const std::string root = temp_dir();
  for (size_t length : {(size_t)3900, (size_t)4000, (size_t)4060, (size_t)4090}) {
    SCOPED_TRACE(std::to_string(length) + " characters");
    std::string folder = root + "/" + std::to_string(length);
    mkdir(folder.c_str(), 0700);
    while (length - folder.size() - 1 > 250) {  // a name of 50 to 250 bytes
      folder += "/" + std::string(200, 'd');
      mkdir(folder.c_str(), 0700);
    }
    const std::string target = folder + "/" + std::string(length - folder.size() - 1, 'n');
    ASSERT_EQ(length, target.size());
    for (uint32_t flags : {0u, (uint32_t)HTTP_RESUME}) {
      SCOPED_TRACE(flags ? "resumed download" : "new download");
      http_test_server_add(&s.server, "/f", entity_reply(entity, "\"long\""));
      Events ev;
      Container* c = new_container(&ev, s.url("/f"));
      c->download = target;
      c->req.download_path = c->download.c_str();
      c->req.flags = flags;
      int result = http_request(&c->req);
      // Refused before it started: no done callback came to free it.
      if (ev.dones == 0) delete c;
      if (result == 0) {
        EXPECT_TRUE(read_all(target) == entity);
      } else {
        EXPECT_NE(0, access(target.c_str(), F_OK));
      }
      // Nothing but the target (when it downloaded) in its folder.
      DIR* dir = opendir(folder.c_str());
      ASSERT_NE(nullptr, dir);
      std::vector<std::string> left;
      while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.' && e->d_type != DT_DIR) left.push_back(e->d_name);
      }
      closedir(dir);
      EXPECT_EQ(result == 0 ? 1u : 0u, left.size()) << (left.empty() ? "" : left[0]);
      if (result == 0) unlink(target.c_str());
    }
  }
  remove_tree(root);
}

// The validator kept beside a partial file is read from a file of its
// own: a link at its name is not followed, so another file's text never
// goes to the server as the validator.
TEST(HttpHostileDownload, AValidatorNameHoldingALinkSendsNothingOfTheFileItNames) {
  const std::string entity = pattern(1000, 49);
  PlainServer s;
  DownloadDir d(s.url("/f"));
  const std::string other = d.dir + "/secret.txt";
  write_all(other, "\"not-a-validator\"");
  write_all(d.partial, entity.substr(0, 400));
  ASSERT_EQ(0, symlink(other.c_str(), d.validator.c_str()));
  HtsReply r = hts_file("", entity);
  r.etag = "\"e1\"";
  http_test_server_add(&s.server, "/f", r);
  Events ev;
  ASSERT_EQ(0, run(&ev, s.url("/f"), d.setup(HTTP_RESUME)));
  EXPECT_EQ("", hts_header(http_test_server_requests(&s.server).back(), "If-Range"));
  EXPECT_EQ(entity, read_all(d.path));
  EXPECT_EQ("\"not-a-validator\"", read_all(other));
}

// A body that differs from its announced size fails and leaves nothing at
// the download path, however its bytes fall into reads; a chunked body
// longer than its Content-Size ends at the first excess byte, quietly.
TEST(HttpWholeOrFail, BodiesLongerThanTheirSizeFailWhateverTheTiming) {
  const std::string three = pattern(300, 51);
  const std::string big = pattern(10000, 52);
  const std::string size_head = "HTTP/1.1 200 OK\r\nContent-Size: 100\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::vector<size_t> splits;
  };
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Size: 10\r\n\r\n";
  for (size_t i = 0; i < big.size(); i += 10) chunked += "a\r\n" + big.substr(i, 10) + "\r\n";
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"one write", size_head + three, {}},
      {"two writes", size_head + three, {size_head.size() + 100}},
      {"the size, then the rest", size_head + three, {size_head.size() + 100, size_head.size() + 200}},
      {"chunked", chunked, {}},
  };
  PlainServer s;
  for (const Case& k : cases) {
    for (int to_file = 0; to_file < 2; to_file++) {
      SCOPED_TRACE(std::string(k.name) + (to_file ? " to a file" : " to memory"));
      DownloadDir d(s.url("/long"));
      HtsReply r = hts_raw(k.answer, 1);
      r.splits = k.splits;
      r.pace_ms = 30;
      http_test_server_add(&s.server, "/long", r);
      LogCapture log;
      Events ev;
      EXPECT_EQ(-1, run(&ev, s.url("/long"), to_file ? d.setup(0) : SetupFn()));
      expect_failed(&ev, HTTP_ERR_PROTOCOL, "Protocol error");
      EXPECT_EQ(-1, size_of(d.path));
      EXPECT_EQ(-1, d.partial_size());
      EXPECT_EQ(0u, log.count("BUG"));
    }
  }
}

// The Content-Length ends the body: bytes a server sends past it belong to
// no answer, whether they come in the body's last read or after it, so the
// result and the file are the same whatever the timing. A connection whose
// server sent them with the body is out of step: it is not kept.
TEST(HttpWholeOrFail, BytesPastTheContentLengthAreDroppedWhateverTheTiming) {
  const std::string three = pattern(300, 53);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<size_t> splits;
  };
  const Case cases[] = {
      {"one write", {}},
      {"the length, then the rest", {head.size() + 100}},
      {"within the length, then past it", {head.size() + 50}},
  };
  PlainServer s;
  for (const Case& k : cases) {
    for (int to_file = 0; to_file < 2; to_file++) {
      SCOPED_TRACE(std::string(k.name) + (to_file ? " to a file" : " to memory"));
      DownloadDir d(s.url("/long"));
      HtsReply r = hts_raw(head + three, 1);
      r.splits = k.splits;
      r.pace_ms = 30;
      http_test_server_add(&s.server, "/long", r);
      Events ev;
      EXPECT_EQ(0, run(&ev, s.url("/long"), to_file ? d.setup(0) : SetupFn()));
      if (to_file) {
        EXPECT_EQ(three.substr(0, 100), read_all(d.path));
      } else {
        EXPECT_EQ(three.substr(0, 100), ev.body);
      }
    }
  }
  http_test_server_add(&s.server, "/long", hts_raw(kept + three));
  http_test_server_add(&s.server, "/next", hts_answer(200, "next"));
  Events ev;
  Events next;
  const uint64_t before = http_test_server_stats(&s.server).connections;
  ASSERT_EQ(0, run(&ev, s.url("/long")));
  EXPECT_EQ(0, run(&next, s.url("/next")));
  EXPECT_EQ("next", next.body);
  EXPECT_EQ(before + 2, http_test_server_stats(&s.server).connections);
}

// The total time-out runs from the first attempt's start: an https request
// through a proxy's tunnel is not failed at its CONNECT.
TEST(HttpWholeOrFail, TotalTimeoutThroughAProxyTunnel) {
  TlsServer site;
  PlainServer proxy;
  HtsReply tunnel;
  tunnel.kind = HTS_TUNNEL;
  tunnel.tunnel_port = site.server.port;
  http_test_server_add(&proxy.server, "", tunnel);
  http_test_server_add(&site.server, "/doc", hts_answer(200, "through"));
  Events ev;
  Container* c = new_container(&ev, site.url("/doc"));
  c->proxy = proxy.url("/");
  c->req.proxy = c->proxy.c_str();
  c->req.total_timeout = 20000;
  ASSERT_EQ(0, http_request(&c->req));
  EXPECT_EQ("through", ev.body);
  EXPECT_EQ(1u, http_test_server_stats(&proxy.server).tunnels);
}

// ---- Placing the finished download -------------------------------------------------------

// The body grows in the temporary folder and is moved to the target at its
// end: across file systems by a copy; a target that cannot be written
// fails the request with the failure report and leaves no file of it
// anywhere, and an older file at the target as it was.
TEST(HttpDownloadTarget, MovedAcrossFileSystemsOrReportedAsFailed) {
  SmallDisk other(1024 * 1024);
  SmallDisk tiny(64 * 1024);
  TempFolder here;
  const std::string small = pattern(20000, 3);
  const std::string large = pattern(200000, 4);
  struct Case {
    const char* name;
    std::string temp;    // the temporary folder ("" : none could be mounted)
    std::string target;  // the download path ("" : none could be mounted)
    const std::string* entity;
    HtsReply (*reply)(const std::string&);
    bool placed;
    bool older;  // an older file is at the target before the download
  };
  auto plain = [](const std::string& body) { return hts_answer(200, body); };
  auto chunked = [](const std::string& body) { return hts_chunked(body, {body.size() / 2}); };
  auto unsized = [](const std::string& body) {
    HtsReply r = hts_answer(200, body);
    r.no_length = 1;
    r.close_after = 1;
    return r;
  };
  const std::string on_other = other.path.empty() ? "" : other.path + "/file.bin";
  const std::string on_tiny = tiny.path.empty() ? "" : tiny.path + "/file.bin";
  const Case cases[] = {
      {"temporary on another file system", other.path, here.file("a.bin"), &small, plain, true, false},
      {"target on another file system, chunked", here.path, on_other, &small, chunked, true, false},
      {"target on another file system, no length", here.path, on_other, &small, unsized, true, false},
      {"missing target folder", here.path, here.file("missing/file.bin"), &small, plain, false, false},
      {"missing target folder, chunked", here.path, here.file("missing/file.bin"), &small, chunked, false, false},
      {"missing target folder, no length", here.path, here.file("missing/file.bin"), &small, unsized, false, false},
      {"target file system full", here.path, on_tiny, &large, plain, false, true},
  };
  PlainServer s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.temp.empty() || c.target.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << other.reason << tiny.reason << "\n";
      continue;
    }
    http_test_server_add(&s.server, "/f", c.reply(*c.entity));
    const std::string older = "an older copy";
    if (c.older) write_all(c.target, older);
    Events ev;
    const int result = run(&ev, s.url("/f"), [&](Container* k) {
      k->download = c.target;
      k->temp = c.temp;
      k->req.download_path = k->download.c_str();
      k->req.temp_folder = k->temp.c_str();
    });
    const std::string partial = partial_path_of(s.url("/f"), c.target, c.temp);
    EXPECT_EQ(0u, partial.rfind(c.temp + "/", 0)) << partial;
    EXPECT_NE(0, access(partial.c_str(), F_OK));
    if (c.placed) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(0, ev.fails);
      EXPECT_EQ(100, ev.last_body_percent);
      EXPECT_EQ(*c.entity, read_all(c.target));
      unlink(c.target.c_str());
    } else {
      EXPECT_EQ(-1, result);
      expect_failed(&ev, HTTP_ERR_FILE, "File access error");
      EXPECT_NE(100, ev.last_body_percent);
      if (c.older) {
        EXPECT_EQ(older, read_all(c.target)) << "the older file at the target is gone";
        unlink(c.target.c_str());
      } else {
        EXPECT_NE(0, access(c.target.c_str(), F_OK));
      }
    }
  }
}

// ---- Chunked bodies --------------------------------------------------------------------------

TEST(HttpChunked, SplitAtEveryByteExtensionsAndBadLines) {
  PlainServer s;
  const std::string body = pattern(3000, 2);
  HtsReply bytewise = hts_chunked(body, {1, 17, 18, 700, 2999});
  bytewise.piece = 1;
  struct Case {
    const char* name;
    HtsReply reply;
    int result;
    std::string body;
  };
  auto raw = [](const std::string& chunks) {
    return hts_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 1);
  };
  const Case cases[] = {
      {"one byte per write", bytewise, 0, body},
      {"extensions and a trailer", raw("5;name=v\r\nhello\r\n1 ; x\r\n!\r\n0;end\r\nX-Sum: 1\r\n\r\n"), 0, "hello!"},
      {"upper-case size", raw("A\r\n0123456789\r\n0\r\n\r\n"), 0, "0123456789"},
      {"not hex", raw("zz\r\nhello\r\n0\r\n\r\n"), -1, ""},
      {"hex then junk", raw("5x\r\nhello\r\n0\r\n\r\n"), -1, ""},
      {"empty size line", raw("\r\nhello\r\n0\r\n\r\n"), -1, ""},
      {"huge size", raw("10000000000000000\r\nhello\r\n0\r\n\r\n"), -1, ""},
      {"data longer than its size", raw("3\r\nhello\r\n0\r\n\r\n"), -1, ""},
      {"cut inside a chunk", raw("10\r\nhello"), -1, ""},
      {"cut before the last chunk", raw("5\r\nhello\r\n"), -1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    http_test_server_add(&s.server, "/c", k.reply);
    Events ev;
    EXPECT_EQ(k.result, run(&ev, s.url("/c")));
    if (k.result == 0) {
      EXPECT_EQ(k.body, ev.body);
      EXPECT_EQ(100, ev.last_body_percent);
    } else {
      expect_failed(&ev, HTTP_ERR_PROTOCOL, "Protocol error");
    }
  }
}

TEST(HttpChunked, OneLargeChunkToMemoryAndToAFile) {
  PlainServer s;
  const std::string body = pattern(200000, 4);
  http_test_server_add(&s.server, "/big", hts_chunked(body, {}));
  Events ev;
  ASSERT_EQ(0, run(&ev, s.url("/big")));
  EXPECT_EQ(body, ev.body);
  ASSERT_GE(ev.pieces.size(), 4u);
  for (size_t n : ev.pieces) EXPECT_LE(n, (size_t)HTTP_BUFFER_MIN);

  DownloadDir d(s.url("/big"));
  http_test_server_add(&s.server, "/big", hts_chunked(body, {1000, 150000}));
  Events ev2;
  ASSERT_EQ(0, run(&ev2, s.url("/big"), d.setup(0)));
  EXPECT_EQ(body, read_all(d.path));
  EXPECT_EQ(100, ev2.last_body_percent);
}

// Two answers back to back on one connection: the chunked one is read
// through its trailer, so the next status line is found where it starts.
TEST(HttpChunked, TrailerIsConsumed) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ((ssize_t)bytes.size(), write(fds[0], bytes.data(), bytes.size()));
  Events ev;
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.header_timeout = 5000;
  req.data_cb = on_data;
  req.user_data = &ev;
  HttpExchange ex;
  http_exchange_open(&ex, &req, fds[1]);
  for (int i = 0; i < 2; i++) {
    http_exchange_next(&ex);
    EXPECT_EQ(0, http_handle_response(&ex)) << i;
  }
  EXPECT_EQ("abcok", ev.body);
  close(fds[0]);
  close(fds[1]);
  http_exchange_free(&ex);
}

// ---- Progress, cancels and time-outs -----------------------------------------------------------

TEST(HttpProgress, OnlyGrowsAndCancelsBelowHundred) {
  PlainServer s;
  DownloadDir d(s.url("/p"));
  const std::string body = pattern(1000000, 6);
  for (int to_file = 0; to_file < 2; to_file++) {
    http_test_server_add(&s.server, "/p", hts_answer(200, body));
    Events ev;
    ASSERT_EQ(
        0, run(&ev, s.url("/p"), to_file ? d.setup(0) : SetupFn([](Container* c) { c->req.progress_interval = 100; })));
    ASSERT_FALSE(ev.body_percents.empty());
    for (size_t i = 1; i < ev.body_percents.size(); i++) EXPECT_LE(ev.body_percents[i - 1], ev.body_percents[i]);
    EXPECT_EQ(100, ev.body_percents.back());
  }

  http_test_server_add(&s.server, "/p", hts_answer(200, body));
  Events ev;
  ev.cancel_body_from = 40;
  EXPECT_EQ(-1, run(&ev, s.url("/p")));
  expect_failed(&ev, HTTP_ERR_CANCELED, "Canceled");
  EXPECT_GE(ev.last_body_percent, 40);
  EXPECT_LT(ev.last_body_percent, 100);
  EXPECT_LT(ev.body.size(), body.size());

  http_test_server_add(&s.server, "/p", hts_answer(200, body));
  Events ev2;
  ev2.cancel_body_at_100 = 1;
  EXPECT_EQ(0, run(&ev2, s.url("/p")));
  EXPECT_EQ(0, ev2.fails);
  EXPECT_EQ(body, ev2.body);
}

TEST(HttpProgress, TricklingServerMeetsBodyAndTotalTimeouts) {
  PlainServer s;
  const std::string body(2000, 'b');
  const std::string head = ok_head(body.size());
  // The first piece, then a pause far longer than one body read may wait.
  HtsReply pause = hts_raw(head + body, 1);
  pause.splits = {head.size() + 10};
  pause.pace_ms = 30000;
  // Ten bytes every 150 ms: each read succeeds, the whole takes 30 s.
  HtsReply trickle = hts_raw(head + body, 1);
  for (size_t at = head.size(); at < head.size() + body.size(); at += 10) trickle.splits.push_back(at);
  trickle.pace_ms = 150;
  struct Case {
    const char* name;
    HtsReply reply;
    int32_t body_timeout;
    uint32_t total_timeout;
  };
  const Case cases[] = {{"body", pause, 300, 0}, {"total", trickle, 0, 1000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    http_test_server_add(&s.server, "/t", k.reply);
    Events ev;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, run(&ev, s.url("/t"), [&](Container* c) {
      c->req.body_timeout = k.body_timeout;
      c->req.total_timeout = k.total_timeout;
    }));
    EXPECT_LT(seconds_since(start), 20.0);
    EXPECT_EQ(1, ev.fails);
    EXPECT_EQ(HTTP_ERR_TIMEOUT, ev.fail_class);
    EXPECT_EQ(1, ev.dones);
    EXPECT_LT(ev.body.size(), body.size());
  }
}

// The total time-out bounds the connect too: a connect that never
// completes (its SYN dropped by a listener whose queue is full) ends when
// the total runs out, not after the connect time-out.
TEST(HttpProgress, TheTotalTimeoutBoundsAConnectThatNeverCompletes) {
  FullListener full;
  ASSERT_TRUE(full.full) << "the accept queue of the test listener did not fill";
  Events ev;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, run(&ev, "http://127.0.0.1:" + std::to_string(full.port) + "/", [](Container* c) {
    c->req.connect_timeout = 30000;
    c->req.total_timeout = 2000;
  }));
  // Bounded by the connect time-out alone, it would take 30 s.
  EXPECT_LT(seconds_since(start), 15.0);
  EXPECT_EQ(1, ev.fails);
  EXPECT_EQ(1, ev.dones);
}

// ---- nginx ------------------------------------------------------------------------------------

TEST(HttpNginxRange, PartialAnswersAndAResumedDownload) {
  if (!nginx_binary()) GTEST_SKIP() << "nginx is not installed";
  NginxFixture nginx;
  ASSERT_EQ(0, nginx_fixture_start(&nginx));
  const std::string bytes = pattern(500000, 13);
  ASSERT_EQ(0, nginx_fixture_write(&nginx, "r.bin", bytes));
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/r.bin";
  Events head;
  ASSERT_EQ(0, run(&head, url, [](Container* c) { c->req.flags = HTTP_HEAD; }));
  DownloadDir d(url);
  d.write_partial(bytes.substr(0, 123457), head.etag);
  Events ev;
  ASSERT_EQ(0, run(&ev, url, d.setup(HTTP_RESUME))) << nginx_fixture_error_log(&nginx);
  EXPECT_EQ(206, ev.status);
  EXPECT_EQ(123457u, ev.offset);
  EXPECT_EQ(bytes, read_all(d.path));

  // nginx's 416 names no validator: the whole file is asked for again.
  d.write_partial(bytes, head.etag);
  Events ev2;
  ASSERT_EQ(0, run(&ev2, url, d.setup(HTTP_RESUME)));
  EXPECT_EQ(200, ev2.status);
  EXPECT_EQ(bytes, read_all(d.path));

  Events ev3;
  ASSERT_EQ(0, run(&ev3, url, [](Container* c) { c->req.range_start = 499000; }));
  EXPECT_EQ(206, ev3.status);
  EXPECT_EQ(bytes.substr(499000), ev3.body);
  nginx_fixture_stop(&nginx);
}

}  // namespace
