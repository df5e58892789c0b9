// The HTTP response cache in a temporary folder against the loopback HTTP
// server, on a manual engine clock: what is stored, served and revalidated,
// what is never stored, entry files that do not validate, eviction, and the
// entry file byte for byte.
#include "services/http_cache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "services/http_exchange.h"
#include "services/http_request.h"
#include "support/http_cache_support.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace {

// What one request saw.
struct Fetch {
  // The starting values cannot pass for a real answer: a fetch whose status callback was not
  // called keeps status 0, length -2 and statuses 0.
  int result = -2;
  int status = 0;
  uint32_t bits = 0;
  int64_t length = -2;
  std::string etag;
  std::string content_type;
  std::string body;
  // Counts the status callbacks of one request, so that a test can tell whether a revalidation
  // shows its caller a single status.
  int statuses = 0;
  int fail_class = -1;
};

// Copies out of the info while the callback runs. A header pointer may be null, which std::string
// must not be built from, so a missing one becomes an empty string. A second call overwrites the
// first, and statuses gives that away.
int fetch_status(HttpRequest* req, int, const HttpResponseInfo* info) {
  Fetch* f = static_cast<Fetch*>(req->user_data);
  f->statuses++;
  f->status = info->status;
  f->bits = info->cache_control;
  f->length = info->length;
  f->etag = info->etag ? info->etag : "";
  f->content_type = info->content_type ? info->content_type : "";
  return 0;
}

// The third argument changes its meaning with the state, and is taken as a failure class at
// HTTP_STATE_DONE alone. Body pieces are appended in the order they arrive, by length, so zero
// bytes in them survive.
int fetch_data(HttpRequest* req, int state, int percent_or_class, const char* data, size_t len) {
  Fetch* f = static_cast<Fetch*>(req->user_data);
  if (state == HTTP_STATE_BODY && data) f->body.append(data, len);
  if (state == HTTP_STATE_DONE) f->fail_class = percent_or_class;
  return 0;
}

// The defaults ask for no flags, no post body and delivery to memory; a test sets just what
// differs.
struct FetchArgs {
  uint32_t flags = 0;
  const char* post = nullptr;
  const char* download = nullptr;
};

// The request holds pointers into this frame: url's text, args and f. That works because
// http_request blocks until the request is over, so this must not be changed to a queued request
// without moving them to the heap.
Fetch fetch(const std::string& url, const FetchArgs& args = FetchArgs()) {
  Fetch f;
  HttpRequest req;
  // Every field not set below has to be null or zero, as http_request reads the whole struct.
  memset(&req, 0, sizeof req);
  req.url = url.c_str();
  req.flags = args.flags;
  req.post = args.post;
  req.download_path = args.download;
  req.user_data = &f;
  req.status_cb = fetch_status;
  req.data_cb = fetch_data;
  f.result = http_request(&req);
  return f;
}

// Tests compare this count before and after a fetch; an unchanged count means the cache answered
// without the server.
uint64_t requests_seen(HttpTestServer* server) { return http_test_server_stats(server).requests; }

// The parsed URL of a text, for the store's own operations.
struct ParsedUrl {
  // The destructor frees what this points at, so a ParsedUrl must not be copied: the copy would
  // free the same memory again.
  HttpExchange ex;
  explicit ParsedUrl(const std::string& text) {
    memset(&ex, 0, sizeof ex);
    // EXPECT and not ASSERT, because a fatal assertion returns from its function with a value-less
    // return, which googletest does not support in a constructor.
    EXPECT_EQ(0, http_parse_url(&ex, text.c_str(), &ex.url, 0));
  }
  ~ParsedUrl() {
    http_url_free(&ex.url);
    free(ex.current_url);
  }
};

// Asks the cache's own key function, so the tests look for the file name the cache itself would
// use. The caller of http_cache_key owns key.text and frees it; the name is copied into the
// returned string.
std::string entry_name(const std::string& url) {
  ParsedUrl u(url);
  HttpCacheKey key;
  EXPECT_EQ(0, http_cache_key(&u.ex.url, &key));
  free(key.text);
  return key.name;
}

uint32_t indexed_count() { return http_cache_instance()->index.count(); }

// Reads the cache's two totals, which have to agree, so each use of this helper also checks the
// index's bookkeeping.
uint64_t indexed_total() {
  uint64_t total = 0;
  uint64_t sum = 0;
  http_cache_totals(&total, &sum);
  EXPECT_EQ(sum, total);
  return total;
}

bool file_there(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Names of the files in a folder.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (!d) return names;
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
    // Drops "." and ".." along with other dot files. Names ending in .tmp are kept, so a leftover
    // temporary shows up in the count.
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Gives each test a loopback server, a fresh cache folder and a hand-driven clock. The members are
// public because the table of spoiled entries calls entry_path through an HttpCacheTest pointer
// from inside a derived test class, which protected access would refuse.
class HttpCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(0, http_test_server_start(&server_, nullptr));
    folder_ = temp_dir();
    switch_on(0);
  }
  // The cache is not switched off here; the next test's SetUp points it at a folder of its own.
  void TearDown() override {
    http_test_server_stop(&server_);
    remove_tree(folder_);
  }

  // The limit is in bytes. A failed ASSERT leaves this helper alone, and the calling test runs on
  // after it.
  void switch_on(int64_t limit) { ASSERT_TRUE(http_cache_switch_on(folder_, limit)); }

  std::string url(const std::string& path) { return http_test_server_url(&server_, path); }
  std::string entry_path(const std::string& path) { return folder_ + "/c/" + entry_name(url(path)); }

  // The first answer of a path: a 200 with an ETag and a max-age of 60.
  void add_cacheable(const std::string& path, const std::string& body, const std::string& extra = "") {
    // The max-age of 60 is what the 59 and 61 second steps of the revalidation test are measured
    // against.
    std::vector<std::string> headers = {"ETag: \"v1\"", "Cache-Control: max-age=60"};
    if (!extra.empty()) headers.push_back(extra);
    http_test_server_add(&server_, path, hts_answer(200, body, headers));
  }

  // Declared first, so the manual clock is in place before the server is constructed and outlives
  // it. Engine time moves when a test advances it, which keeps freshness exact.
  ManualClockScope clock_;
  HttpTestServer server_;
  std::string folder_;
};

// ---- Stored, served, revalidated -------------------------------------------------------

TEST_F(HttpCacheTest, StoredThenServedOrRevalidated) {
  // Each first answer has a max-age of 60, so after 59 seconds it is still fresh and after 61 it
  // is stale. A 304 then keeps the stored "hello", while a 200 replaces it with "world".
  struct Case {
    const char* name;
    uint64_t later_s;    // engine seconds before the second request
    int second_status;   // the server's second answer, 0: none expected
    bool network;        // the second request reaches the server
    const char* body;    // what the second request delivers
    uint32_t bits;       // cache bits the second status callback sees
    const char* stored;  // the entry's body afterwards
  } cases[] = {
      {"fresh", 59, 0, false, "hello", HTTP_CACHE_SERVED_BITS, "hello"},
      {"stale, not modified", 61, 304, true, "hello", HTTP_CACHE_SERVED_BITS, "hello"},
      {"stale, replaced", 61, 200, true, "world", 8, "world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds /r/f590, /r/s61304 and /r/s61200. The paths must differ, or one case would be served
    // the entry of the case before it.
    std::string path = std::string("/r/") + c.name[0] + std::to_string(c.later_s) + std::to_string(c.second_status);
    add_cacheable(path, "hello");
    Fetch first = fetch(url(path));
    ASSERT_EQ(0, first.result);
    EXPECT_EQ("hello", first.body);
    // An answer straight from the server carries 8, the max-age bit; one served from the entry is
    // expected with HTTP_CACHE_SERVED_BITS.
    EXPECT_EQ(8u, first.bits);
    ASSERT_TRUE(file_there(entry_path(path)));
    // This 304 has no body, so the "hello" expected from the second fetch can come from nowhere
    // but the entry.
    if (c.second_status == 304) http_test_server_add(&server_, path, hts_answer(304, ""));
    if (c.second_status == 200) {
      http_test_server_add(&server_, path, hts_answer(200, "world", {"ETag: \"v2\"", "Cache-Control: max-age=60"}));
    }
    engine_clock_advance(c.later_s * kClockSecond);
    // Forgets the first fetch's recorded request, so that the list read below holds just the
    // second one.
    http_test_server_clear(&server_);
    uint64_t before = requests_seen(&server_);
    Fetch second = fetch(url(path));
    ASSERT_EQ(0, second.result);
    EXPECT_EQ(c.body, second.body);
    // The caller sees the stored answer's 200 even when the server said 304, and sees it once: the
    // 304 is not reported separately.
    EXPECT_EQ(200, second.status);
    EXPECT_EQ(c.bits, second.bits);
    EXPECT_EQ(1, second.statuses);
    EXPECT_EQ(c.network ? 1u : 0u, requests_seen(&server_) - before);
    if (c.network) {
      std::vector<HtsRequest> seen = http_test_server_requests(&server_);
      ASSERT_EQ(1u, seen.size());
      // The stored ETag goes back with its quotes, exactly as the server sent it.
      EXPECT_EQ("\"v1\"", hts_header(seen[0], "If-None-Match"));
    }
    // What the entry holds now, served whatever its age.
    before = requests_seen(&server_);
    FetchArgs any;
    any.flags = HTTP_CACHE_ANY_AGE;
    EXPECT_EQ(c.stored, fetch(url(path), any).body);
    EXPECT_EQ(before, requests_seen(&server_));
  }
}

TEST_F(HttpCacheTest, ServedIntoADownloadFile) {
  add_cacheable("/file.bin", "0123456789", "Content-Type: application/octet-stream");
  ASSERT_EQ(0, fetch(url("/file.bin")).result);
  std::string target = folder_ + "/file.bin";
  // A partial file longer than the body must not leave its tail behind.
  const std::string partial = partial_path_of(url("/file.bin"), target);
  // 50 bytes against a body of 10: writing over the file without cutting it would leave 40 x's at
  // the end.
  write_all(partial, std::string(50, 'x'));
  FetchArgs args;
  args.download = target.c_str();
  // Even with resume asked for and a partial file present, the body is delivered whole from the
  // entry, hence the length of 10 below.
  args.flags = HTTP_RESUME;
  uint64_t before = requests_seen(&server_);
  Fetch f = fetch(url("/file.bin"), args);
  ASSERT_EQ(0, f.result);
  EXPECT_EQ(before, requests_seen(&server_));
  EXPECT_EQ(HTTP_CACHE_SERVED_BITS, f.bits);
  EXPECT_EQ(10, f.length);
  EXPECT_EQ("application/octet-stream", f.content_type);
  EXPECT_EQ("\"v1\"", f.etag);
  EXPECT_EQ("0123456789", read_all(target));
  EXPECT_FALSE(file_there(partial));
}

// The clock stands still between the fetches, so max-age=600 alone would let the second be served
// locally. The count of two requests shows that no-cache overrides it.
TEST_F(HttpCacheTest, NoCacheEntriesAreAlwaysRevalidated) {
  http_test_server_add(&server_, "/nc",
                       hts_answer(200, "body", {"ETag: \"n\"", "Cache-Control: no-cache, max-age=600"}));
  http_test_server_add(&server_, "/nc", hts_answer(304, ""));
  ASSERT_EQ(0, fetch(url("/nc")).result);
  Fetch again = fetch(url("/nc"));
  EXPECT_EQ("body", again.body);
  EXPECT_EQ(HTTP_CACHE_SERVED_BITS, again.bits);
  EXPECT_EQ(2u, requests_seen(&server_));
}

// ---- Never stored ----------------------------------------------------------------------

TEST_F(HttpCacheTest, WhatIsNeverStored) {
  // Each row has a path of its own, so no row can find another's entry. The stored column says
  // whether the first answer leaves an entry file.
  struct Case {
    const char* name;
    const char* path;
    uint32_t flags;
    const char* post;
    std::vector<std::string> headers;
    bool stored;
  } cases[] = {
      {"query", "/q?x=1", 0, nullptr, {"ETag: \"a\"", "Cache-Control: max-age=60"}, false},
      {"script", "/page.php", 0, nullptr, {"ETag: \"a\"", "Cache-Control: max-age=60"}, false},
      {"post", "/post", 0, "a=1", {"ETag: \"a\"", "Cache-Control: max-age=60"}, false},
      {"head", "/head", HTTP_HEAD, nullptr, {"ETag: \"a\"", "Cache-Control: max-age=60"}, false},
      {"no etag", "/noetag", 0, nullptr, {"Cache-Control: max-age=60"}, false},
      {"no-store", "/nostore", 0, nullptr, {"ETag: \"a\"", "Cache-Control: no-store"}, false},
      {"no-store, store always",
       "/always",
       HTTP_STORE_ALWAYS,
       nullptr,
       {"ETag: \"a\"", "Cache-Control: no-store"},
       true},
      {"never store", "/never", HTTP_NO_STORE, nullptr, {"ETag: \"a\"", "Cache-Control: max-age=60"}, false},
      // A 200 naming a range: which bytes it holds is in doubt.
      {"200 with a range",
       "/ranged",
       0,
       nullptr,
       {"ETag: \"a\"", "Content-Range: bytes 0-3/4", "Cache-Control: max-age=60"},
       false},
      {"plain", "/plain", 0, nullptr, {"ETag: \"a\"", "Cache-Control: max-age=60"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HtsReply reply = hts_answer(200, "data", c.headers);
    // Rows that are not served from the cache ask the server twice, so the answer has to last
    // beyond one request.
    reply.repeat = 1;
    http_test_server_add(&server_, c.path, reply);
    FetchArgs args;
    args.flags = c.flags;
    args.post = c.post;
    ASSERT_EQ(0, fetch(url(c.path), args).result);
    EXPECT_EQ(c.stored, file_there(entry_path(c.path)));
    // Stored or not, the second request of a no-store answer goes out again.
    uint64_t before = requests_seen(&server_);
    ASSERT_EQ(0, fetch(url(c.path), args).result);
    bool served = requests_seen(&server_) == before;
    // Looks at the last header, so every row must end with its Cache-Control line. "store always"
    // is stored but not served; "plain" is both.
    EXPECT_EQ(c.stored && c.headers.back() != "Cache-Control: no-store", served);
  }
  // Nothing but the stored entries is left in the folder.
  EXPECT_EQ(2u, files_in(folder_ + "/c").size());
  // The two are the "store always" and "plain" rows; the index has to agree with the folder.
  EXPECT_EQ(2u, indexed_count());
}

// An answer fetched in the clear is never served for the https URL of the
// same host and port (one server speaks both on one port).
TEST_F(HttpCacheTest, TheSchemeIsPartOfTheKey) {
  TlsServer either("127.0.0.1", true, HTS_TLS_EITHER);
  // The body names the way the request came in, so an entry served for the wrong scheme shows up
  // as the wrong text.
  http_test_server_set_handler(&either.server, [](const HtsRequest& req, HtsReply* reply) {
    *reply = hts_answer(200, req.tls ? "secure" : "clear", {"ETag: \"e\"", "Cache-Control: max-age=600"});
    return 1;
  });
  // One port for both URLs leaves the scheme as their sole difference.
  std::string port = std::to_string(either.server.port);
  std::string plain = "http://127.0.0.1:" + port + "/p";
  std::string secure = "https://127.0.0.1:" + port + "/p";
  EXPECT_EQ("clear", fetch(plain).body);
  EXPECT_EQ("secure", fetch(secure).body);
  EXPECT_EQ(2u, requests_seen(&either.server));
  // Each is served from its own entry.
  EXPECT_EQ("clear", fetch(plain).body);
  EXPECT_EQ("secure", fetch(secure).body);
  // Still two: the second pair of fetches added no request.
  EXPECT_EQ(2u, requests_seen(&either.server));
  EXPECT_NE(entry_name(plain), entry_name(secure));
}

// ---- Entry files that do not validate ------------------------------------------------------

void patch(const std::string& path, size_t at, const std::string& bytes) {
  std::string data = read_all(path);
  // Replaces as many bytes as it puts in, so within the file the length and all later offsets stay
  // as they were.
  data.replace(at, bytes.size(), bytes);
  write_all(path, data);
}

TEST_F(HttpCacheTest, EntriesThatDoNotValidateAreDeletedAtLookup) {
  // Bytes 0 to 3 of an entry are the magic and 4 to 7 the header length, low byte first. 88 13 00
  // 00 is 0x1388, or 5000; a length of 3 ends the header inside its second item, as the first two
  // take two bytes each.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and are handed the fixture
    // instead.
    void (*spoil)(HttpCacheTest* t, const std::string& entry);
  } cases[] = {
      {"wrong magic", [](HttpCacheTest*, const std::string& e) { patch(e, 0, std::string("\xab", 1)); }},
      {"header length 5000", [](HttpCacheTest*, const std::string& e) { patch(e, 4, std::string("\x88\x13\0\0", 4)); }},
      {"body shorter",
       [](HttpCacheTest*, const std::string& e) { ASSERT_EQ(0, truncate(e.c_str(), (off_t)read_all(e).size() - 1)); }},
      {"header items cut", [](HttpCacheTest*, const std::string& e) { patch(e, 4, std::string("\x03\0\0\0", 4)); }},
      {"another URL's entry",
       [](HttpCacheTest* t, const std::string& e) { write_all(e, read_all(t->entry_path("/other"))); }},
  };
  // Stored before the loop because the last case copies this file over another entry. The copy is
  // well formed, but the key inside it belongs to a different URL.
  add_cacheable("/other", "other body");
  ASSERT_EQ(0, fetch(url("/other")).result);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row number comes from c's address, so the loop variable has to stay a reference into the
    // array.
    std::string path = std::string("/v/") + std::to_string(&c - cases);
    add_cacheable(path, "the body");
    ASSERT_EQ(0, fetch(url(path)).result);
    std::string entry = entry_path(path);
    ASSERT_TRUE(file_there(entry));
    c.spoil(this, entry);
    ParsedUrl u(url(path));
    // Calls the lookup directly: a full fetch would go on to the server and could store the entry
    // anew, hiding the deletion.
    EXPECT_EQ(nullptr, http_cache_lookup(http_cache_instance(), &u.ex.url));
    EXPECT_FALSE(file_there(entry));
    EXPECT_EQ(nullptr, http_cache_instance()->index.get(entry_name(url(path)).c_str()));
  }
  // The entry that was copied from stays good.
  ParsedUrl other(url("/other"));
  // The caller owns the entry that a lookup returns and has to free it.
  HttpCacheEntry* e = http_cache_lookup(http_cache_instance(), &other.ex.url);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(10u, e->body_length);
  http_cache_entry_free(e);
}

TEST_F(HttpCacheTest, AChunkedBodyIsStoredWithoutLengthAndDeletedAtItsFirstLookup) {
  http_test_server_add(&server_, "/chunked", hts_chunked("abcdef", {3}, {"ETag: \"c\"", "Cache-Control: max-age=60"}));
  // Has no ETag and so stores nothing; otherwise a new file could stand where the last check
  // expects none.
  http_test_server_add(&server_, "/chunked", hts_answer(200, "again"));
  EXPECT_EQ("abcdef", fetch(url("/chunked")).body);
  ASSERT_TRUE(file_there(entry_path("/chunked")));
  Fetch again = fetch(url("/chunked"));
  EXPECT_EQ("again", again.body);
  EXPECT_FALSE(file_there(entry_path("/chunked")));
}

// ---- Eviction ----------------------------------------------------------------------------

TEST_F(HttpCacheTest, EvictionKeepsTheMostRecentlyUsed) {
  // Twelve files of 100,000 bytes make 1,200,000, over the limit of 1,000,000 set below. Ten would
  // fill the limit exactly, yet nine are expected to stay, 900,000 bytes in all.
  const size_t kEntries = 12;
  const size_t kSize = 100000;
  std::string dir = folder_ + "/c";
  time_t now = time(nullptr);
  for (size_t i = 0; i < kEntries; i++) {
    std::string path = dir + "/entry" + std::to_string(i);
    // Written straight into the folder without any request. The contents are no valid entry, but
    // the rebuild still counts them by size.
    write_all(path, std::string(kSize, 'e'));
    // Entry i was used i minutes ago.
    struct timeval times[2] = {{now - (time_t)i * 60, 0}, {now - (time_t)i * 60, 0}};
    // Sets access and modification time alike, so the order of use is the same by either.
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }
  // A temporary left by a writer that never finished goes too.
  std::string temp = dir + "/" + std::string(32, 'a') + ".0123456789abcdef.tmp";
  write_all(temp, "partial");
  // Switching on again for the same folder rebuilds the index from the files found there and
  // applies the new limit.
  switch_on(1000000);
  EXPECT_EQ(900000u, indexed_total());
  EXPECT_EQ(9u, indexed_count());
  for (size_t i = 0; i < kEntries; i++) {
    // Entries 0 to 8 are the most recently used and stay; 9, 10 and 11 go.
    EXPECT_EQ(i < 9, file_there(dir + "/entry" + std::to_string(i))) << i;
  }
  EXPECT_FALSE(file_there(temp));
}

// ---- The entry file ------------------------------------------------------------------------

// A little-endian integer with trailing zero bytes dropped (one stays).
std::string trimmed(uint64_t v) {
  std::string out;
  // Low byte first: 5000 (0x1388) comes out as 88 13. Testing at the end of the loop is what gives
  // 0 its one byte.
  do {
    out += (char)(v & 0xff);
    v >>= 8;
  } while (v);
  return out;
}

// Builds the expected file by hand, not with the cache's own writer, so a change in item order,
// tags or lengths fails here.
TEST_F(HttpCacheTest, TheEntryFileByteForByte) {
  http_test_server_add(&server_, "/f.txt",
                       hts_answer(200, "hello",
                                  {"ETag: \"v1\"", "Cache-Control: max-age=60", "Content-Encoding: identity",
                                   "Content-Disposition: attachment; filename=\"f.txt\"", "Content-Type: text/plain"}));
  // The manual clock does not move during the fetch, so this reading equals the time stamp written
  // into the entry.
  uint64_t stored = engine_clock_us();
  ASSERT_EQ(0, fetch(url("/f.txt")).result);
  std::string key = "http://127.0.0.1:" + std::to_string(server_.port) + "/f.txt";
  std::string stamp = trimmed(stored);
  std::string header;
  // In each item's first byte the low four bits are the tag. Above them, 2 goes with a single
  // value byte and a with a separate length byte.
  header += "\x24\x3c";                                           // tag 4, 1 byte: max-age 60
  header += "\x23\x05";                                           // tag 3, 1 byte: body length 5
  header += "\x25\x08";                                           // tag 5, 1 byte: bits 8 (max-age)
  header += std::string("\xab", 1) + (char)stamp.size() + stamp;  // tag 11, length byte
  // The length includes the closing zero byte, hence the + 1, and fits one byte because this key
  // is short.
  header += std::string("\xa7", 1) + (char)(key.size() + 1) + key + std::string(1, '\0');
  // The explicit 7 is needed because a string built from the bare literal would lose the closing
  // zero: 2 bytes of tag and length, 4 of the quoted tag, 1 zero.
  header += std::string("\xa6\x05\"v1\"\0", 7);     // tag 6
  header += std::string("\xa8\x09identity\0", 11);  // tag 8
  // The literal is split because a hex escape takes every hex digit that follows, and the f of
  // f.txt is one. Of the Content-Disposition header, just the file name is stored.
  header += std::string("\xa9\x06"
                        "f.txt\0",
                        8);                           // tag 9
  header += std::string("\xaa\x0btext/plain\0", 13);  // tag 10
  std::string expected = std::string("\xaa\x55\x08\x30", 4) + trimmed(header.size());
  // Pads the header length with zeros to its full four bytes, so the items start at offset 8.
  expected.resize(8, '\0');
  expected += header + "hello";
  EXPECT_EQ(expected, read_all(entry_path("/f.txt")));
  // The index counts the body bytes.
  EXPECT_EQ(5u, indexed_total());
}

}  // namespace
