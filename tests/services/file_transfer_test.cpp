// File transfers against the loopback test server playing the storage
// endpoint (it parses the multipart form itself): the form's fields, the
// upload reply as a table, progress without repeats, resumed downloads,
// stored duplicates, the safe forms of the storage form, time-outs, start
// and stop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/files.h"
#include "runtime/log.h"
#include "services/file_transfer.h"
#include "services/file_transfer_fixture.h"
#include "support/log_capture.h"

namespace {

using FileTransfer_ = FtFixture;

std::string joined_percents(const std::vector<FtReport>& reports) {
  std::string s;
  for (const FtReport& r : reports) s += (s.empty() ? "" : " ") + std::to_string(r.percent);
  return s;
}

// ---- Pure rules ---------------------------------------------------------------------

TEST(FileTransferTimeout, OneMinutePerWholeMiBBetween90And300Seconds) {
  struct Case {
    uint32_t size;
    uint32_t ms;
  } cases[] = {
      {0, 90000},               // typed transfers
      {1u << 20, 90000},        // 60000 is raised to the minimum
      {(2u << 20) - 1, 90000},  // fractions of a MiB are dropped
      {3u << 20, 180000},       //
      {5u << 20, 300000},       //
      {10u << 20, 300000},      // capped
      {0xFFFFFFFFu, 300000},    // 4095 MiB: no 32-bit overflow
  };
  for (const Case& c : cases) EXPECT_EQ(c.ms, file_transfer_total_timeout(c.size)) << c.size;
}

TEST_F(FileTransfer_, ModeOfAMessageFile) {
  write_all(path("have.jpg"), std::string(100, 'x'));
  std::string missing = path("in/box/new.jpg");
  struct Case {
    const char* what;
    std::string file;
    const char* url;
    uint32_t filesize, fileflags;
    uint16_t filetype;
    uint16_t mode;
  } cases[] = {
      {"local file without URL: upload", path("have.jpg"), nullptr, 0, 0, 1, FILE_TRANSFER_UPLOAD},
      {"no file, no URL", missing, nullptr, 0, 0, 1, FILE_TRANSFER_NONE},
      {"file there, size unknown", path("have.jpg"), "http://x/a.jpg", 0, 0, 1, FILE_TRANSFER_NONE},
      {"file there, complete", path("have.jpg"), "http://x/a.jpg", 100, 0, 1, FILE_TRANSFER_NONE},
      {"file there, shorter than stated", path("have.jpg"), "http://x/a.jpg", 101, 0, 1, FILE_TRANSFER_DOWNLOAD},
      {"missing image", missing, "http://x/a.jpg", 10, 0, 1, FILE_TRANSFER_DOWNLOAD},
      {"missing, no automatic download", missing, "http://x/a.jpg", 10, 0x1, 1, FILE_TRANSFER_NONE},
      {"web page", missing, "http://x/a.html", 10, 0, 8, FILE_TRANSFER_NONE},
      {"kind from the URL: video", missing, "http://x/a.mp4", 10, 0, 0, FILE_TRANSFER_DOWNLOAD},
      {"kind from the URL: page", missing, "http://x/a.html", 10, 0, 0, FILE_TRANSFER_NONE},
      {"other file", missing, "http://x/a.bin", 10, 0, 10, FILE_TRANSFER_DOWNLOAD},
  };
  for (const Case& c : cases) {
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.filepath = c.file.c_str();
    rich.fileurl = c.url;
    rich.filesize = c.filesize;
    rich.fileflags = c.fileflags;
    rich.filetype = c.filetype;
    rich.transfer_mode = 7;
    EXPECT_EQ(0, file_transfer_get_mode(engine, 1, &rich));
    EXPECT_EQ(c.mode, rich.transfer_mode) << c.what;
  }
  // A download makes the target's folders.
  EXPECT_EQ(0, dir_exists(path("in/box").c_str()));
}

TEST_F(FileTransfer_, RegistrationFindsTheTransferByIdOrPathAndRefusesMode0) {
  write_all(path("a.jpg"), "abc");
  EXPECT_EQ(-1, add_message(1, path("none.jpg"), "", 0));  // mode 0: nothing to move
  // A new registration marks the message and shows no progress yet.
  MessageParams p;
  memset(&p, 0, sizeof p);
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  std::string a = path("a.jpg");
  rich.filepath = a.c_str();
  rich.transfer_mode = FILE_TRANSFER_UPLOAD;
  rich.progress = 5;
  EXPECT_EQ(FILE_TRANSFER_UPLOAD, file_transfer_add_message(engine, 2, &p, &rich));
  EXPECT_EQ(1ull << 44, p.flags);
  EXPECT_EQ(-1, rich.progress);
  // Found again by id, and by the path under another id.
  EXPECT_EQ(FILE_TRANSFER_UPLOAD, add_message(2, path("a.jpg"), "", 3));
  EXPECT_EQ(FILE_TRANSFER_UPLOAD, add_message(3, path("a.jpg"), "", 3));
  EXPECT_EQ(-1, engine->file_transfer_add(5, 0, 0, "x", nullptr));  // type 0 is a message
  EXPECT_EQ(-1, engine->file_transfer_add(5, 256, 0, "x", nullptr));
  EXPECT_EQ(FILE_TRANSFER_UPLOAD, engine->file_transfer_add(5, 7, 0, path("a.jpg").c_str(), nullptr));
  EXPECT_EQ(FILE_TRANSFER_DOWNLOAD, engine->file_transfer_add(6, 7, 0, path("b.jpg").c_str(), "http://h/b"));
  EXPECT_EQ(FILE_TRANSFER_UPLOAD, engine->file_transfer_add(5, 7, 0, path("a.jpg").c_str(), nullptr));
  // Stopping idle transfers frees them; a second stop finds nothing.
  EXPECT_EQ(0, engine->file_transfer_stop(2, 0));
  EXPECT_EQ(-1, engine->file_transfer_stop(2, 0));
  EXPECT_EQ(0, engine->file_transfer_stop(5, 7));
  EXPECT_EQ(0, engine->file_transfer_stop(6, 7));
  EXPECT_EQ(-1, engine->file_transfer_stop(6, 7));
  EXPECT_EQ(-1, engine->file_transfer_stop(99, 0));
  EXPECT_EQ(-1, engine->file_transfer_progress(2, 0, 50, nullptr, nullptr));
  EXPECT_TRUE(engine->all().empty());
}

TEST_F(FileTransfer_, SetUrlTakesOnlyHttpUrls) {
  EXPECT_EQ(-1, engine->file_transfer_set_url("ftp://h/api", "a"));
  EXPECT_EQ(-1, engine->file_transfer_set_url(nullptr, "a"));
  EXPECT_EQ(nullptr, engine->transfer_url.load());
  EXPECT_EQ(0, engine->file_transfer_set_url("  HTTPS://h/api", "a"));
  EXPECT_STREQ("HTTPS://h/api", engine->transfer_url.load());
  EXPECT_STREQ("a", engine->transfer_auth.load());
  EXPECT_EQ(0, engine->file_transfer_set_url("http://h/api", nullptr));
  EXPECT_EQ(nullptr, engine->transfer_auth.load());
}

// ---- Uploads ----------------------------------------------------------------------------

TEST_F(FileTransfer_, UploadSendsTheFormFieldsInOrderAndTheFile) {
  struct Case {
    uint32_t size;
    std::string name;
    const char* auth;  // the service's auth text, or none: the access token
    std::vector<std::string> parts;
    std::string auth_sent;
  } cases[] = {
      {12345,
       "my photo.jpg",
       "svc auth",
       {"op", "mid", "source", "uid", "size", "filename", "auth", "sender", "photo"},
       "svc+auth"},
      {0, "", nullptr, {"op", "mid", "source", "uid", "auth", "sender", "photo"}, "tok+en%26secret"},
  };
  uint64_t mid = 0xF000000000000001ull;  // above 32 bits
  for (const Case& c : cases) {
    PlainServer s;
    HtsReply reply;
    reply.kind = HTS_UPLOAD;
    http_test_server_add(&s.server, "/api/api.php", reply);
    ASSERT_EQ(0, engine->file_transfer_set_url(s.url("/api/api.php").c_str(), c.auth));
    std::string file = pattern(200000, (unsigned)mid);
    write_all(path("up.bin"), file);
    ASSERT_EQ(FILE_TRANSFER_UPLOAD, add_message(mid, path("up.bin"), "", c.size, c.name));
    LogCapture log;
    ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
    ASSERT_TRUE(engine->wait_outcome(mid));
    std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    ASSERT_EQ(1u, seen.size());
    const HtsRequest& req = seen[0];
    EXPECT_EQ("POST", req.method);
    EXPECT_EQ("", req.multipart_error);
    EXPECT_EQ(c.parts, part_names(req));
    EXPECT_EQ("upload", part_value(req, "op"));
    EXPECT_EQ(std::to_string(mid), part_value(req, "mid"));
    EXPECT_EQ("0", part_value(req, "source"));
    EXPECT_EQ("4000000001", part_value(req, "uid"));
    if (c.size) {
      EXPECT_EQ("12345", part_value(req, "size"));
      EXPECT_EQ("my+photo.jpg", part_value(req, "filename"));  // as encoded
    }
    EXPECT_EQ(c.auth_sent, part_value(req, "auth"));
    EXPECT_EQ("me%40kestro+test", part_value(req, "sender"));
    EXPECT_EQ(file, part_value(req, "photo"));
    // The reply's URL is the outcome.
    std::vector<FtReport> out = engine->outcomes(mid);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(100, out[0].percent);
    EXPECT_EQ(s.url("/files/1"), out[0].url);
    EXPECT_EQ(path("up.bin"), out[0].path);
    // Neither the form nor the token reaches the log.
    EXPECT_EQ(0u, log.count("tok"));
    EXPECT_EQ(0u, log.count("auth"));
    EXPECT_EQ(0u, log.count("secret"));
    mid++;
  }
}

TEST_F(FileTransfer_, UploadReplyDecidesTheOutcome) {
  std::string long_url(2100, 'a');
  struct Case {
    const char* what;
    HtsReply reply;
    int outcome;
    std::string url;
  } cases[] = {
      {"result true with a URL", hts_answer(200, R"({"result": true, "url": "https://s/f/1"})"), 100, "https://s/f/1"},
      {"result 1 is no boolean", hts_answer(200, R"({"result": 1, "url": "https://s/f/1"})"), -1, ""},
      {"result false", hts_answer(200, R"({"result": false, "url": "https://s/f/1"})"), -1, ""},
      {"empty URL", hts_answer(200, R"({"result": true, "url": ""})"), -1, ""},
      {"no URL", hts_answer(200, R"({"result": true})"), -1, ""},
      {"not JSON", hts_answer(200, "stored"), -1, ""},
      {"empty body", hts_answer(200, ""), -1, ""},
      {"reply over 2048 bytes", hts_answer(200, R"({"result": true, "url": ")" + long_url + "\"}"), -1, ""},
      {"server error", hts_answer(500, R"({"result": true, "url": "https://s/f/1"})"), -1, ""},
      {"chunked reply", hts_chunked(R"({"result": true, "url": "https://s/f/2"})", {5, 20}), 100, "https://s/f/2"},
  };
  HtsReply by_close = hts_answer(200, R"({"result": true, "url": "https://s/f/3"})");
  by_close.no_length = 1;
  uint64_t mid = 100;
  write_all(path("up.bin"), pattern(5000, 3));
  auto run = [&](const char* what, const HtsReply& reply, int outcome, const std::string& url) {
    PlainServer s;
    http_test_server_add(&s.server, "/api", reply);
    ASSERT_EQ(FILE_TRANSFER_UPLOAD, add_message(mid, path("up.bin"), "", 5000));
    ASSERT_EQ(0, engine->file_transfer_start(mid, 0, s.url("/api").c_str(), nullptr));
    ASSERT_TRUE(engine->wait_outcome(mid)) << what;
    std::vector<FtReport> out = engine->outcomes(mid);
    ASSERT_EQ(1u, out.size()) << what;  // one outcome, never a second failure
    EXPECT_EQ(outcome, out[0].percent) << what;
    EXPECT_EQ(url, out[0].url) << what;
    mid++;
  };
  for (const Case& c : cases) run(c.what, c.reply, c.outcome, c.url);
  // A reply ended by the close is parsed at its end like any other.
  run("reply without a length", by_close, 100, "https://s/f/3");
}

TEST_F(FileTransfer_, UploadProgressRisesWithoutRepeatsAndStaysBelow100UntilTheReply) {
  PlainServer s;
  HtsReply reply;
  reply.kind = HTS_UPLOAD;
  reply.repeat = 1;
  http_test_server_add(&s.server, "/api", reply);
  ASSERT_EQ(0, engine->file_transfer_set_url(s.url("/api").c_str(), "a"));
  write_all(path("big.bin"), pattern(3u << 20, 9));
  // The message transfer: status updates 0..99, then the outcome.
  ASSERT_EQ(FILE_TRANSFER_UPLOAD, add_message(1, path("big.bin"), "", 3u << 20));
  ASSERT_EQ(0, engine->file_transfer_start(1, 0, nullptr, nullptr));
  ASSERT_TRUE(engine->wait_outcome(1));
  std::vector<FtReport> all = engine->of(1);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(0, all.front().percent);
  EXPECT_EQ(0, all.front().outcome);
  for (size_t i = 1; i + 1 < all.size(); i++) {
    EXPECT_GT(all[i].percent, all[i - 1].percent) << joined_percents(all);
    EXPECT_LE(all[i].percent, 99);
    EXPECT_EQ(0, all[i].outcome);
  }
  EXPECT_EQ(100, all.back().percent);
  EXPECT_EQ(1, all.back().outcome);

  // A typed upload with flag 0x4000 shows only 0 and its outcome.
  ASSERT_EQ(FILE_TRANSFER_UPLOAD, engine->file_transfer_add(2, 9, 0x4000, path("big.bin").c_str(), nullptr));
  ASSERT_EQ(0, engine->file_transfer_start(2, 9, nullptr, nullptr));
  ASSERT_TRUE(engine->wait_outcome(2, 9));
  EXPECT_EQ("0 100", joined_percents(engine->of(2, 9)));
  EXPECT_EQ(s.url("/files/2"), engine->of(2, 9).back().url);
  EXPECT_TRUE(engine->wait_outcome(2, 9));
  // The typed form names its type as the source.
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("9", part_value(seen[1], "source"));
  EXPECT_EQ(std::to_string(2ull | 9ull << 56), part_value(seen[1], "mid"));
}

TEST_F(FileTransfer_, FailuresBeforeTheRequestEndWithMinus1AndFreeTheTransfer) {
  // No storage endpoint anywhere: no built-in host is tried.
  write_all(path("a.bin"), "abc");
  ASSERT_EQ(FILE_TRANSFER_UPLOAD, add_message(1, path("a.bin"), "", 3));
  EXPECT_EQ(-1, engine->file_transfer_start(1, 0, nullptr, nullptr));
  EXPECT_EQ("-1", joined_percents(engine->of(1)));
  EXPECT_EQ(-1, engine->file_transfer_stop(1, 0));  // gone
  EXPECT_EQ(0, engine->file_transfer_active_count());

  // The upload file vanished after registration: the request cannot open it.
  PlainServer s;
  ASSERT_EQ(FILE_TRANSFER_UPLOAD, add_message(2, path("a.bin"), "", 3));
  ASSERT_EQ(0, remove(path("a.bin").c_str()));
  ASSERT_EQ(0, engine->file_transfer_start(2, 0, s.url("/api").c_str(), nullptr));
  ASSERT_TRUE(engine->wait_outcome(2));
  EXPECT_EQ("0 -1", joined_percents(engine->of(2)));
  EXPECT_EQ(-1, engine->file_transfer_stop(2, 0));
}

// ---- Start of a stored message -----------------------------------------------------------

TEST_F(FileTransfer_, StartReadsAStoredMessageAndChecksIt) {
  PlainServer s;
  HtsReply reply;
  reply.kind = HTS_UPLOAD;
  http_test_server_add(&s.server, "/api", reply);
  ASSERT_EQ(0, engine->file_transfer_set_url(s.url("/api").c_str(), "a"));
  write_file("Files/doc.pdf", "%PDF");
  engine->stored[10].filepath = "Files/doc.pdf";  // relative to the data folder
  engine->stored[11].filepath = "Files/doc.pdf";
  engine->stored[11].flags = 0;  // not rich
  engine->stored[12].filepath = "";
  LogCapture log;
  EXPECT_EQ(-1, engine->file_transfer_start(9, 0, nullptr, nullptr));  // not stored
  EXPECT_EQ(-1, engine->file_transfer_start(11, 0, nullptr, nullptr));
  EXPECT_TRUE(log.contains("*** BUG *** bad flags 0 of filepath Files/doc.pdf"));
  EXPECT_EQ(-1, engine->file_transfer_start(12, 0, nullptr, nullptr));
  EXPECT_EQ(-1, engine->file_transfer_start(9, 3, nullptr, nullptr));  // typed: never read
  ASSERT_EQ(0, engine->file_transfer_start(10, 0, nullptr, nullptr));
  ASSERT_TRUE(engine->wait_outcome(10));
  std::vector<FtReport> all = engine->of(10);
  EXPECT_EQ(0, all.front().percent);
  EXPECT_EQ(100, all.back().percent);
  EXPECT_EQ(path("Files/doc.pdf"), engine->outcomes(10)[0].path);
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("%PDF", part_value(seen[0], "photo"));
}

// ---- Downloads --------------------------------------------------------------------------

TEST_F(FileTransfer_, DownloadsCutAtRandomPointsEndByteIdentical) {
  std::string entity = pattern(300000, 21);
  std::mt19937 rng(7);
  for (int round = 0; round < 4; round++) {
    PlainServer s;
    uint64_t mid = 200 + round;
    std::string target = path("dl/" + std::to_string(mid) + ".jpg");
    // Up to three cuts, then the rest.
    std::vector<int64_t> cuts;
    for (int i = 0; i < 3; i++) cuts.push_back((int64_t)(rng() % 90000) + 1);
    for (int64_t cut : cuts) {
      HtsReply r = hts_file("", entity);
      r.stop = HTS_STOP_CLOSE;
      r.stop_at = cut;
      r.headers = {"ETag: \"v1\""};
      http_test_server_add(&s.server, "/f.jpg", r);
    }
    HtsReply rest = hts_file("", entity);
    rest.headers = {"ETag: \"v1\""};
    http_test_server_add(&s.server, "/f.jpg", rest);
    std::string url = s.url("/f.jpg");
    for (size_t attempt = 0; attempt <= cuts.size(); attempt++) {
      ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(mid, target, url, (uint32_t)entity.size()));
      ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
      ASSERT_TRUE(wait_for([&] { return engine->outcomes(mid).size() == attempt + 1; }));
      ASSERT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }));
      int expected = attempt < cuts.size() ? -1 : 100;
      EXPECT_EQ(expected, engine->outcomes(mid).back().percent) << round << " " << attempt;
    }
    EXPECT_TRUE(entity == read_all(target)) << round;
    FtReport done = engine->outcomes(mid).back();
    EXPECT_EQ("v1", done.tag);
    EXPECT_EQ(target, done.path);
    // Every later attempt asked for the rest of the file.
    std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    ASSERT_EQ(cuts.size() + 1, seen.size());
    EXPECT_EQ("GET", seen[0].method);
    EXPECT_EQ("", hts_header(seen[0], "Range"));
    for (size_t i = 1; i < seen.size(); i++) EXPECT_NE("", hts_header(seen[i], "Range")) << i;
    // Progress of every attempt: 0 first, rising, never repeated.
    std::vector<FtReport> all = engine->of(mid);
    for (size_t i = 1; i < all.size(); i++) {
      if (all[i - 1].outcome || all[i].outcome || all[i].percent == 0) continue;
      EXPECT_GT(all[i].percent, all[i - 1].percent) << joined_percents(all);
    }
  }
}

// A stored file is the download's duplicate only when the tag is its own
// content's digest: a server's ETag that merely names another stored file
// (a hostile one) gets the download, never a copy of that file.
TEST_F(FileTransfer_, AStoredFileWhoseDigestIsTheTagIsCopiedNotDownloaded) {
  PlainServer s;
  std::string entity = pattern(50000, 4);
  std::string stored_bytes = pattern(50000, 5);  // same size, other bytes: shows it was copied
  const std::string digest = hts_md5_hex(stored_bytes);
  write_file("Images/old.jpg", stored_bytes);
  engine->tag_paths[digest] = "Images/old.jpg";  // relative, as the store keeps it
  engine->tag_paths["abc"] = "Images/old.jpg";
  engine->tag_paths["short"] = "Images/old.jpg";
  struct Case {
    std::string etag;
    std::string body;
    std::string expect;
  } cases[] = {
      {"\"" + digest + "\"", entity, stored_bytes},  // duplicate: copied
      {"\"abc\"", entity, entity},                   // the tag is not the stored file's digest: downloaded
      {"\"short\"", entity + "x", entity + "x"},     // size differs: downloaded
      {"\"unknown\"", entity, entity},               // no stored file
  };
  uint64_t mid = 300;
  for (const Case& c : cases) {
    HtsReply r = hts_answer(200, c.body, {std::string("ETag: ") + c.etag});
    http_test_server_add(&s.server, "/f" + std::to_string(mid), r);
    std::string target = path("in/" + std::to_string(mid) + ".jpg");
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(mid, target, s.url("/f" + std::to_string(mid)), 10));
    ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
    ASSERT_TRUE(engine->wait_outcome(mid));
    std::vector<FtReport> out = engine->outcomes(mid);
    ASSERT_EQ(1u, out.size()) << c.etag;
    EXPECT_EQ(100, out[0].percent) << c.etag;
    EXPECT_TRUE(c.expect == read_all(target)) << c.etag;
    mid++;
  }
  EXPECT_EQ((std::vector<std::string>{digest, "abc", "short", "unknown"}), engine->tags_asked);
}

// A stored copy is written into a new file of the transfer's own and
// renamed over the target: what the test puts at the target's name while
// the answer is held back (a link to another file, a second name of
// another file, a FIFO) is replaced as a name, never opened or written
// through, and the other file keeps its bytes and its file number.
TEST_F(FileTransfer_, AStoredCopyIsWrittenIntoAFileOfItsOwn) {
  PlainServer s;
  const std::string stored_bytes = pattern(50000, 6);
  const std::string digest = hts_md5_hex(stored_bytes);
  write_file("Images/stored.jpg", stored_bytes);
  engine->tag_paths[digest] = "Images/stored.jpg";
  const std::string kept = pattern(1200, 7);
  const std::string other = path("other.bin");
  const struct {
    const char* name;
    int kind;  // 0 link, 1 hard link, 2 FIFO
  } cases[] = {{"link", 0}, {"hard link", 1}, {"FIFO", 2}};
  uint64_t mid = 350;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_all(other, kept);
    struct stat other_st;
    ASSERT_EQ(0, stat(other.c_str(), &other_st));
    HtsReply r = hts_answer(200, pattern(50000, 8), {"ETag: \"" + digest + "\""});
    r.stop = HTS_STOP_STALL;
    r.stop_in_head = 1;
    http_test_server_clear(&s.server);
    http_test_server_add(&s.server, "/c" + std::to_string(mid), r);
    const std::string target = path("in/" + std::to_string(mid) + ".jpg");
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(mid, target, s.url("/c" + std::to_string(mid)), 10));
    ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
    ASSERT_TRUE(http_test_server_wait_requests(&s.server, 1, 10000));
    const std::string scratch = target + ".placed";
    int made = k.kind == 0   ? symlink(other.c_str(), scratch.c_str())
               : k.kind == 1 ? link(other.c_str(), scratch.c_str())
                             : mkfifo(scratch.c_str(), 0600);
    ASSERT_EQ(0, made);
    ASSERT_EQ(0, rename(scratch.c_str(), target.c_str()));
    http_test_server_release(&s.server);
    ASSERT_TRUE(engine->wait_outcome(mid));
    std::vector<FtReport> out = engine->outcomes(mid);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(100, out[0].percent);
    struct stat st;
    ASSERT_EQ(0, stat(other.c_str(), &st));
    EXPECT_EQ(other_st.st_ino, st.st_ino);
    EXPECT_TRUE(read_all(other) == kept) << "the other file was written";
    ASSERT_EQ(0, lstat(target.c_str(), &st));
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the target is no file of its own";  // a FIFO would block the read
    EXPECT_EQ(1u, (unsigned)st.st_nlink);
    EXPECT_TRUE(read_all(target) == stored_bytes);
    mid++;
  }
}

TEST_F(FileTransfer_, DownloadFailuresReportMinus1Once) {
  PlainServer s;
  struct Case {
    const char* what;
    HtsReply reply;
  } cases[] = {
      {"404", hts_answer(404, "no")},
      {"server error", hts_answer(500, "")},
      {"reset mid-body",
       [] {
         HtsReply r = hts_answer(200, pattern(10000, 2));
         r.stop = HTS_STOP_RESET;
         r.stop_at = 100;
         return r;
       }()},
  };
  uint64_t mid = 400;
  for (const Case& c : cases) {
    http_test_server_add(&s.server, "/d" + std::to_string(mid), c.reply);
    std::string target = path("d/" + std::to_string(mid) + ".jpg");
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(mid, target, s.url("/d" + std::to_string(mid)), 10));
    ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
    ASSERT_TRUE(engine->wait_outcome(mid)) << c.what;
    std::vector<FtReport> out = engine->outcomes(mid);
    ASSERT_EQ(1u, out.size()) << c.what;
    EXPECT_EQ(-1, out[0].percent) << c.what;
    EXPECT_NE(0, access(target.c_str(), F_OK)) << c.what;
    mid++;
  }
}

// The application releases the engine from a download's outcome, on the job
// worker that goes on with the transfer and its engine once the call
// returns: the release is refused (the process ends after a line naming the
// release and the reason). Before, the job went on in the freed engine.
using FileTransferDeathTest = FileTransfer_;
TEST_F(FileTransferDeathTest, ReleaseFromAnOutcomeIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto released_from_outcome = [&] {
    log_set_fd(2);  // the refusal's line, where the death test reads
    PlainServer s;
    http_test_server_add(&s.server, "/gone", hts_answer(404, "no"));
    std::atomic<int> released{0};
    engine->outcome_hook = [&released](FtEngine* e) {
      std::atomic<int>* flag = &released;  // the hook ends with its engine
      delete e;
      flag->store(1);
    };
    if (add_message(700, path("d/700.jpg"), s.url("/gone"), 10) != FILE_TRANSFER_DOWNLOAD) return;
    if (engine->file_transfer_start(700, 0, nullptr, nullptr) != 0) return;
    wait_for([&] { return released.load() == 1; }, 20000);
  };
  EXPECT_DEATH(released_from_outcome(), "release refused: called from a callback on the engine's file-transfer job");
}

// ---- Safe forms -------------------------------------------------------------------------

TEST_F(FileTransfer_, TheFormGoesOnlyToTheStorageOriginTheApplicationSet) {
  PlainServer storage;
  PlainServer other;
  std::string entity = pattern(1000, 8);
  HtsReply file = hts_file("", entity);
  file.repeat = 1;
  http_test_server_add(&storage.server, "", file);
  http_test_server_add(&other.server, "", file);
  ASSERT_EQ(0, engine->file_transfer_set_url(storage.url("/api/api.php").c_str(), "svc-auth"));
  struct Case {
    const char* what;
    PlainServer* server;
    std::string url;
    int form;  // 1: a POST with the form reached it
  } cases[] = {
      {"message URL on the storage origin", &storage, storage.url("/f/1.jpg"), 1},
      {"message URL on another origin", &other, other.url("/f/1.jpg"), 0},
      {"user part naming the storage host", &other,
       "http://127.0.0.1:" + std::to_string(storage.server.port) + "@127.0.0.1:" + std::to_string(other.server.port) +
           "/f/1.jpg",
       0},
  };
  uint64_t mid = 500;
  for (const Case& c : cases) {
    http_test_server_clear(&c.server->server);
    std::string target = path("safe/" + std::to_string(mid) + ".jpg");
    // File flag 0x4 asks for a download by form.
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(mid, target, c.url, (uint32_t)entity.size(), "", 0x4));
    ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
    ASSERT_TRUE(engine->wait_outcome(mid)) << c.what;
    std::vector<HtsRequest> seen = http_test_server_requests(&c.server->server);
    ASSERT_EQ(1u, seen.size()) << c.what;
    if (c.form) {
      EXPECT_EQ("POST", seen[0].method) << c.what;
      EXPECT_NE(std::string::npos, seen[0].body.find("op=download&mid=" + std::to_string(mid))) << c.what;
      EXPECT_NE(std::string::npos, seen[0].body.find("auth=svc-auth")) << c.what;
    } else {
      EXPECT_EQ("GET", seen[0].method) << c.what;
      EXPECT_EQ("", seen[0].body) << c.what;
      EXPECT_EQ(std::string::npos, seen[0].raw.find("auth")) << c.what;
    }
    EXPECT_EQ(100, engine->outcomes(mid)[0].percent) << c.what;
    EXPECT_TRUE(entity == read_all(target)) << c.what;
    mid++;
  }
}

// ---- Start and stop ---------------------------------------------------------------------

TEST_F(FileTransfer_, StartingARunningTransferDoesNothingAndStopCancelsIt) {
  PlainServer s;
  HtsReply stalled = hts_answer(200, pattern(100000, 6));
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 1000;
  http_test_server_add(&s.server, "/slow.jpg", stalled);
  std::string target = path("slow.jpg");
  ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(1, target, s.url("/slow.jpg"), 100000));
  ASSERT_EQ(0, engine->file_transfer_start(1, 0, nullptr, nullptr));
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, 1, 10000));
  EXPECT_EQ(0, engine->file_transfer_start(1, 0, nullptr, nullptr));
  EXPECT_EQ(1, engine->file_transfer_active_count());
  // Registration now reports it running.
  EXPECT_EQ(FILE_TRANSFER_RUNNING, add_message(1, target, s.url("/slow.jpg"), 100000));
  // The stalled request (a 30 s body time-out) ends at once when stopped.
  EXPECT_EQ(0, engine->file_transfer_stop(1, 0));
  ASSERT_TRUE(engine->wait_outcome(1, 0, 15000));
  EXPECT_EQ(1u, http_test_server_requests(&s.server).size());
  std::vector<FtReport> out = engine->outcomes(1);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(-1, out[0].percent);
  EXPECT_EQ(-1, engine->file_transfer_stop(1, 0));
}

}  // namespace
