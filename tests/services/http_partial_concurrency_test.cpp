// Downloads at once whose partial files grow in one temporary folder: two
// targets of one file name in different folders (two chats, or two accounts
// of one process sharing the temporary folder) name one partial file. It is
// one download's at a time: each download is whole, or fails and leaves no
// file at its target; none takes in the other's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/temp_folder.h"

namespace {

TEST(HttpPartialConcurrency, DownloadsSharingAPartialFileAreWholeOrFail) {
  const std::string root = temp_dir();
  const std::string temp = root + "/tmp";
  const std::string targets[2] = {root + "/a/photo.jpg", root + "/b/photo.jpg"};
  ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "/b").c_str(), 0700));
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
    runs[i] = std::thread([&, i] {
      Container* c = new_container(&ev[i], servers[i].url("/photo.jpg"));
      c->download = targets[i];
      c->temp = temp;
      c->req.download_path = c->download.c_str();
      c->req.temp_folder = c->temp.c_str();
      c->req.flags = HTTP_RESUME;
      results[i] = http_request(&c->req);
      // Refused before it started (its partial file held by the other): no
      // done callback came to free the container.
      if (ev[i].dones == 0) delete c;
    });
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
  remove_tree(root);
}

}  // namespace
