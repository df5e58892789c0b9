// Downloads at once whose partial files grow in one temporary folder: two
// targets of one file name in different folders (two chats, or two accounts
// of one process sharing the temporary folder) have partial files of their
// own; one download of one target and URL at a time holds its partial file.
// Each download is whole, or fails and leaves no file at its target; none
// takes in the other's bytes, and one refused changes nothing at its
// target. A download whose partial file's name another process keeps
// swapping never writes into a file that is not its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "runtime/file_calls.h"
#include "runtime/files.h"
#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/name_swap.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace {

// A folder with the downloads' shared temporary folder and two folders a
// and b for their targets; removed with everything in it.
struct Folders {
  std::string root = temp_dir();
  std::string temp = root + "/tmp";
  std::string targets[2] = {root + "/a/photo.jpg", root + "/b/photo.jpg"};
  Folders() {
    for (const char* sub : {"/tmp", "/a", "/b"}) EXPECT_EQ(0, mkdir((root + sub).c_str(), 0700));
  }
  ~Folders() { remove_tree(root); }
};

// Downloads url to target through the temporary folder: http_request's
// result. A download refused before it started (its partial file held by
// another) had no done callback to free its container: freed here.
int download(Events* ev, const std::string& url, const std::string& target, const std::string& temp, uint32_t flags) {
  Container* c = new_container(ev, url);
  c->download = target;
  c->temp = temp;
  c->req.download_path = c->download.c_str();
  c->req.temp_folder = c->temp.c_str();
  c->req.flags = flags;
  int result = http_request(&c->req);
  if (ev->dones == 0) delete c;
  return result;
}

TEST(HttpPartialConcurrency, DownloadsSharingAPartialFileAreWholeOrFail) {
  Folders f;
  const std::string& temp = f.temp;
  const std::string* targets = f.targets;
  const std::string entities[2] = {pattern(200000, 61), pattern(200000, 62)};
  PlainServer servers[2];
  for (int i = 0; i < 2; i++) {
    HtsReply r = hts_answer(200, entities[i], {"ETag: \"e" + std::to_string(i) + "\""});
    // Paced, so that both bodies are on their way at once.
    r.piece = 8192;
    r.pace_ms = 5;
    http_test_server_add(&servers[i].server, "/photo.jpg", r);
  }
  Events ev[2];
  int results[2] = {-2, -2};
  std::thread runs[2];
  for (int i = 0; i < 2; i++) {
    runs[i] = std::thread(
        [&, i] { results[i] = download(&ev[i], servers[i].url("/photo.jpg"), targets[i], temp, HTTP_RESUME); });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(targets[i]);
    struct stat st;
    if (results[i] == 0) {
      EXPECT_TRUE(read_all(targets[i]) == entities[i]) << "the file holds another download's bytes";
    } else {
      EXPECT_EQ(-1, results[i]);
      EXPECT_NE(0, stat(targets[i].c_str(), &st));
    }
  }
  EXPECT_TRUE(results[0] == 0 || results[1] == 0);
}

// Targets of one file name in different folders have partial files of
// their own: two downloads to them started together both complete, each
// with its own bytes, round after round.
TEST(HttpPartialConcurrency, DownloadsToTargetsOfOneNameStartedTogetherBothComplete) {
  Folders f;
  const std::string* targets = f.targets;
  const std::string entities[2] = {pattern(20000, 63), pattern(20000, 64)};
  PlainServer servers[2];
  for (int i = 0; i < 2; i++) {
    HtsReply r = hts_answer(200, entities[i], {"ETag: \"e" + std::to_string(i) + "\""});
    r.repeat = 1;
    http_test_server_add(&servers[i].server, "/photo.jpg", r);
  }
  int both = 0;
  const int kRounds = 200;
  for (int round = 0; round < kRounds; round++) {
    Events ev[2];
    int results[2] = {-2, -2};
    std::atomic<int> ready{0};
    std::thread runs[2];
    for (int i = 0; i < 2; i++) {
      runs[i] = std::thread([&, i] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = download(&ev[i], servers[i].url("/photo.jpg"), targets[i], f.temp, HTTP_RESUME);
      });
    }
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < 2; i++) {
      if (results[i] == 0 && read_all(targets[i]) != entities[i]) ADD_FAILURE() << "mixed bytes at " << targets[i];
    }
    both += results[0] == 0 && results[1] == 0;
  }
  EXPECT_EQ(kRounds, both) << "rounds in which both downloads completed";
}

// A download holds the folder it takes its partial file into, opened by
// its name; a download that finished meanwhile removed that folder, its
// partial file renamed to its target. A download that comes to hold a
// folder so removed lets it go and takes its own; the finished target
// keeps its bytes. The second download's hold of its partial file's folder
// waits (a hook on the hold call) until the first is done.
std::atomic<int> g_partial_holds{0};
std::atomic<bool> g_first_done{false};
std::atomic<bool> g_second_at_hold{false};

int hold_after_first_is_done(int fd) {
  char link[64], name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, name, sizeof name - 1);
  const std::string path = n > 0 ? std::string(name, (size_t)n) : "";
  const std::string suffix = ".inprogress" FILES_TAKE_MARK;
  bool partial = path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (partial && g_partial_holds.fetch_add(1) == 1) {
    g_second_at_hold = true;
    wait_for([] { return g_first_done.load(); }, 20000);
  }
  return kSystemFileCalls.hold(fd);
}

TEST(HttpPartialConcurrency, AHoldOnAPartialFileMovedAwayMeanwhileIsLetGo) {
  Folders f;
  const std::string first_entity = pattern(100000, 65), second_entity = pattern(100000, 66);
  const struct {
    const char* name;
    std::string second_target;
    bool same_url;
  } cases[] = {
      {"one target and URL", f.targets[0], true},
      {"one file name in two folders", f.targets[1], false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string first_target = f.targets[0];
    PlainServer first, second;
    // The first answer stalls after a part of its body until released.
    HtsReply stalled = hts_answer(200, first_entity);
    stalled.stop = HTS_STOP_STALL;
    stalled.stop_at = 1000;
    http_test_server_add(&first.server, "/photo.jpg", stalled);
    PlainServer* second_server = k.same_url ? &first : &second;
    http_test_server_add(&second_server->server, "/photo.jpg", hts_answer(200, second_entity));
    g_partial_holds = 0;
    g_first_done = false;
    g_second_at_hold = false;
    g_file_calls.hold = hold_after_first_is_done;
    Events ev[2];
    int results[2] = {-2, -2};
    auto start = [&](int i, const std::string& url, const std::string& target) {
      return std::thread([&, i, url, target] {
        results[i] = download(&ev[i], url, target, f.temp, 0);
        if (i == 0) g_first_done = true;
      });
    };
    std::thread one = start(0, first.url("/photo.jpg"), first_target);
    ASSERT_TRUE(http_test_server_wait_requests(&first.server, 1, 20000));
    std::thread two = start(1, second_server->url("/photo.jpg"), k.second_target);
    EXPECT_TRUE(wait_for([] { return g_second_at_hold.load(); }, 20000));
    http_test_server_release(&first.server);
    one.join();
    two.join();
    g_file_calls = kSystemFileCalls;
    // The second hold came after the first download was done; with one
    // target and URL it met the folder the first one removed, let it go and
    // took its partial file anew.
    EXPECT_EQ(k.same_url ? 3 : 2, g_partial_holds.load());
    EXPECT_EQ(0, results[0]);
    if (k.same_url) {
      // The later download of the same target and URL may replace the
      // finished file, whole; never write into it.
      EXPECT_TRUE(read_all(first_target) == (results[1] == 0 ? second_entity : first_entity))
          << "the finished file holds another download's bytes";
    } else {
      EXPECT_TRUE(read_all(first_target) == first_entity) << "the finished file holds another download's bytes";
      EXPECT_EQ(0, results[1]);
      EXPECT_TRUE(read_all(k.second_target) == second_entity);
    }
    unlink(first_target.c_str());
  }
}

// Two downloads of one target and URL, the second started while the first
// is held up at a step of taking its partial file (a hook on the file calls
// of the first one's thread): the one that holds the partial file first
// runs alone and resumes it, the other is refused at once, without a
// request ("in use by another download"). Held up before its hold, the
// first is the one refused once the second runs; held up once it holds
// the file's folder, or once it took the file into it, the second is
// refused. (A hold that came after the file was opened let the second one
// copy the file and run, and the first copy it again over the second's
// file once let go: both ran.)
enum TakeDelay { DELAY_BEFORE_HOLD, DELAY_AFTER_HOLD, DELAY_AFTER_TAKE };
thread_local bool t_first = false;
std::atomic<int> g_delay{-1};
std::atomic<bool> g_delayed{false};
std::function<bool()> g_let_go;

void hold_up_first(TakeDelay at) {
  if (!t_first || g_delay.load() != at || g_delayed.exchange(true)) return;
  wait_for(g_let_go, 20000);
}
int delayed_hold(int fd) {
  hold_up_first(DELAY_BEFORE_HOLD);
  const int r = kSystemFileCalls.hold(fd);
  hold_up_first(DELAY_AFTER_HOLD);
  return r;
}
int delayed_rename(int from_dir, const char* from, int to_dir, const char* to) {
  const int r = kSystemFileCalls.rename_at(from_dir, from, to_dir, to);
  hold_up_first(DELAY_AFTER_TAKE);
  return r;
}

TEST(HttpPartialConcurrency, TheDownloadThatHoldsThePartialFileFirstRunsAloneWhereverTheOtherIsHeldUp) {
  const struct {
    const char* name;
    TakeDelay delay;
    int runs;  // the download that runs: 0 the first, 1 the second
  } cases[] = {
      {"held up before its hold", DELAY_BEFORE_HOLD, 1},
      {"held up once it holds", DELAY_AFTER_HOLD, 0},
      {"held up once it took the file", DELAY_AFTER_TAKE, 0},
  };
  const std::string entity = pattern(200000, 69);
  const size_t kept = 50000;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folders f;
    PlainServer server;
    // Each answer stalls after a part of its body until released.
    HtsReply r = hts_file("", entity);
    r.etag = "\"v\"";
    r.stop = HTS_STOP_STALL;
    r.stop_at = 1000;
    r.repeat = 1;
    http_test_server_add(&server.server, "/photo.jpg", r);
    const std::string url = server.url("/photo.jpg"), target = f.targets[0];
    const std::string partial = partial_path_of(url, target, f.temp);
    write_all(partial, entity.substr(0, kept));
    write_all(partial + ".validator", "\"v\"");
    LogCapture log;
    Events ev[2];
    std::atomic<int> results[2];
    results[0] = results[1] = -2;
    // The first is let go once the second runs (its request came), or, when
    // the second is to be refused, once the second has returned.
    g_let_go = [&] {
      return k.runs == 1 ? http_test_server_requests(&server.server).size() >= 1 : results[1].load() != -2;
    };
    g_delayed = false;
    g_delay = k.delay;
    g_file_calls.hold = delayed_hold;
    g_file_calls.rename_at = delayed_rename;
    std::thread first([&] {
      t_first = true;
      results[0] = download(&ev[0], url, target, f.temp, HTTP_RESUME);
    });
    EXPECT_TRUE(wait_for([] { return g_delayed.load(); }, 20000));
    std::thread second([&] { results[1] = download(&ev[1], url, target, f.temp, HTTP_RESUME); });
    const int refused = 1 - k.runs;
    // The refused one returns at once; the one that runs stalls at its
    // answer (a second request would be the refused one running too). Every
    // stall that began is then released until both are done.
    EXPECT_TRUE(wait_for(
        [&] { return results[refused].load() != -2 || http_test_server_requests(&server.server).size() >= 2; }, 20000));
    EXPECT_TRUE(wait_for(
        [&] {
          http_test_server_release(&server.server);
          return results[0].load() != -2 && results[1].load() != -2;
        },
        20000));
    first.join();
    second.join();
    g_file_calls = kSystemFileCalls;
    g_delay = -1;
    EXPECT_EQ(-1, results[refused].load());
    EXPECT_EQ(0, results[k.runs].load()) << ev[k.runs].fail_text;
    const std::vector<HtsRequest> seen = http_test_server_requests(&server.server);
    EXPECT_EQ(1u, seen.size()) << "requests: both downloads ran";
    EXPECT_EQ("bytes=" + std::to_string(kept) + "-", seen.empty() ? "(none)" : hts_header(seen[0], "Range"));
    EXPECT_EQ(1u, log.count("temp download file in use by another download: " + partial));
    EXPECT_TRUE(read_all(target) == entity);
  }
}

// Two downloads of one target and URL, the second started while the first
// runs (its answer held back until the second has returned) or in the gap
// after the first renamed its file onto the target and before it let its
// partial file go (a hook on the file calls of the first one's thread): the
// second is refused at once and changes nothing at the target. The first's
// file is there when it answers 0, and an older file there stays when the
// first fails. (The refused one removed the target before it was refused:
// the first answered 0 with no file there, or an older file was gone.)
enum SecondAt { SECOND_WHILE_RUNNING, SECOND_AFTER_RENAME };
thread_local bool t_pause_after_rename = false;
std::string g_rename_target;  // set before the downloads start
std::atomic<bool> g_first_paused{false};
std::atomic<bool> g_second_returned{false};

void pause_first() {
  g_first_paused = true;
  wait_for([] { return g_second_returned.load(); }, 20000);
}
int rename_then_pause(int from_dir, const char* from, int to_dir, const char* to) {
  const int r = kSystemFileCalls.rename_at(from_dir, from, to_dir, to);
  if (t_pause_after_rename && r == 0 && g_rename_target == to) pause_first();
  return r;
}

TEST(HttpPartialConcurrency, ARefusedDownloadLeavesTheTargetAsItIs) {
  const struct {
    const char* name;
    SecondAt at;
    bool older;        // an older file is at the target before the first starts
    bool first_fails;  // the first's answer is cut
  } cases[] = {
      {"while the first runs, an older file there", SECOND_WHILE_RUNNING, true, false},
      {"while the first runs, which then fails", SECOND_WHILE_RUNNING, true, true},
      {"after the first's rename", SECOND_AFTER_RENAME, false, false},
  };
  const std::string entity = pattern(100000, 70), older = "an older copy";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folders f;
    PlainServer server;
    std::atomic<int> answers{0};
    http_test_server_set_handler(&server.server, [&](const HtsRequest&, HtsReply* reply) {
      if (k.at == SECOND_WHILE_RUNNING && answers++ == 0) pause_first();
      *reply = hts_answer(200, entity, {"ETag: \"v\""});
      if (k.first_fails) {
        reply->stop = HTS_STOP_CLOSE;
        reply->stop_at = 1000;
      }
      return 1;
    });
    const std::string url = server.url("/photo.jpg"), target = f.targets[0];
    const std::string partial = partial_path_of(url, target, f.temp);
    if (k.older) write_all(target, older);
    g_rename_target = target;
    g_first_paused = false;
    g_second_returned = false;
    g_file_calls.rename_at = rename_then_pause;
    LogCapture log;
    Events ev[2];
    int results[2] = {-2, -2};
    std::thread first([&] {
      t_pause_after_rename = k.at == SECOND_AFTER_RENAME;
      results[0] = download(&ev[0], url, target, f.temp, HTTP_RESUME);
    });
    EXPECT_TRUE(wait_for([] { return g_first_paused.load(); }, 20000));
    results[1] = download(&ev[1], url, target, f.temp, HTTP_RESUME);
    // What the refused one left at the target.
    const std::string seen = read_all(target);
    g_second_returned = true;
    first.join();
    g_file_calls = kSystemFileCalls;
    EXPECT_EQ(-1, results[1]);
    EXPECT_EQ(1u, log.count("temp download file in use by another download: " + partial));
    EXPECT_TRUE(seen == (k.at == SECOND_AFTER_RENAME ? entity : older)) << "the refused download changed the target";
    EXPECT_EQ(k.first_fails ? -1 : 0, results[0]) << ev[0].fail_text;
    EXPECT_TRUE(read_all(target) == (k.first_fails ? older : entity));
    EXPECT_EQ(1u, http_test_server_requests(&server.server).size()) << "requests: both downloads ran";
  }
}

// Another process swaps at a download's partial file's name, by turns, a
// second name of a file outside the download's folders and a plain file.
// New and resumed downloads run meanwhile: none writes into the file
// outside, and one that answers 0 has its target as a file of its own (one
// name) with the entity. (A check of the link count apart from the name
// took the file outside in some of the downloads.)
TEST(HttpPartialConcurrency, ADownloadWritesOnlyAPartialFileOfItsOwnWhileItsNameIsSwapped) {
  Folders f;
  ASSERT_EQ(0, mkdir((f.root + "/outside").c_str(), 0700));
  const std::string outside = f.root + "/outside/kept", kept = pattern(3000, 67);
  write_all(outside, kept);
  struct stat outside_st;
  ASSERT_EQ(0, stat(outside.c_str(), &outside_st));
  const std::string entity = pattern(20000, 68);
  PlainServer server;
  HtsReply r = hts_answer(200, entity, {"ETag: \"e\""});
  r.repeat = 1;
  http_test_server_add(&server.server, "/photo.jpg", r);
  const std::string url = server.url("/photo.jpg"), target = f.targets[0];
  NameSwap racer(partial_path_of(url, target, f.temp), {outside, ""});
  // Downloads of each kind enough that the fault showed in most runs.
  const int kDownloads = 500;
  int done[2] = {0, 0};
  for (uint32_t flags : {0u, (uint32_t)HTTP_RESUME}) {
    for (int i = 0; i < kDownloads; i++) {
      Events ev;
      if (download(&ev, url, target, f.temp, flags) != 0) continue;
      struct stat st;
      ASSERT_EQ(0, lstat(target.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(1u, (unsigned)st.st_nlink) << "the target has other names";
      EXPECT_FALSE(st.st_dev == outside_st.st_dev && st.st_ino == outside_st.st_ino)
          << "the target is the file outside";
      EXPECT_TRUE(read_all(target) == entity);
      done[flags != 0]++;
    }
  }
  const int swaps = racer.stop();
  EXPECT_TRUE(read_all(outside) == kept) << "the file outside was written (" << done[0] << " new and " << done[1]
                                         << " resumed downloads done, " << swaps << " swaps)";
}

}  // namespace
