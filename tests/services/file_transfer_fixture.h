// Shared pieces of the file-transfer tests: a plain engine whose store side
// (get_message, file_path_for_tag, update_file_transfer,
// prepare_message_bundle) is recorded, with a data folder of its own, and
// helpers that register message and typed transfers and wait for their
// outcomes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/records.h"
#include "runtime/files.h"
#include "services/areas.h"
#include "services/file_transfer.h"
#include "services/http.h"
#include "support/http_client_events.h"
#include "support/wait.h"

// One report that left the transfer service.
struct FtReport {
  uint64_t id;
  int32_t type;      // 0 for a message transfer
  int32_t percent;   // the progress or the outcome
  int outcome;       // 1: update_file_transfer, 0: a status update
  std::string url;   // the URL handed on
  std::string tag;   // outcomes: the file tag
  std::string path;  // outcomes: the path
};

// A stored message that get_message answers with.
struct FtStored {
  uint64_t flags = MSG_FLAG_RICH;
  std::string filepath;  // as stored: relative to the data folder or absolute
  std::string fileurl;
  uint32_t filesize = 0;
  uint32_t fileflags = 0;
  uint16_t filetype = 1;
  std::string filename;
};

class FtEngine : public CAPI {
 public:
  explicit FtEngine(const std::string& root) : CAPI(nullptr, 0) {
    services_setup(this);
    Blob r;
    memset(&r, 0, sizeof r);
    r.data = (uint8_t*)root.c_str();
    r.len = (uint32_t)root.size();
    EXPECT_EQ(0, set_path(&r, nullptr, 0));
  }
  int32_t update_file_transfer(uint64_t mid, int32_t progress, ImageBuffer*, const char* url, const char* tag,
                               const char* path) override {
    {
      std::lock_guard<std::mutex> g(mu);
      reports.push_back({mid, 0, progress, 1, url ? url : "", tag ? tag : "", path ? path : ""});
    }
    if (outcome_hook) outcome_hook(this);
    return 0;
  }
  int32_t prepare_message_bundle(MessageParams* p, const char* peer, RichInfo* rich, int32_t flag) override {
    EXPECT_EQ(nullptr, peer);
    EXPECT_EQ(1, flag);
    EXPECT_EQ(MSG_FLAG_STATUS_UPDATE, p->flags);
    EXPECT_EQ(FILE_TRANSFER_RUNNING, rich->transfer_mode);
    EXPECT_EQ(0x80000u, rich->localflags);
    FtReport r = {p->id, rich->source, rich->progress, 0, rich->fileurl ? rich->fileurl : "", "", ""};
    {
      std::lock_guard<std::mutex> g(mu);
      reports.push_back(r);
    }
    if (status_hook) status_hook(r);
    return 0;
  }
  int32_t file_path_for_tag(const char* tag, Blob* out) override {
    std::lock_guard<std::mutex> g(mu);
    tags_asked.push_back(tag);
    auto it = tag_paths.find(tag);
    if (it == tag_paths.end()) return -1;
    blob_copy(out, it->second.data(), it->second.size());
    return 0;
  }
  int32_t get_message(uint64_t mid, MessageParams* p, RichInfo* rich, Blob*, char** sender) override {
    if (message_hook) message_hook(mid);
    std::lock_guard<std::mutex> g(mu);
    auto it = stored.find(mid);
    if (it == stored.end()) return -1;
    const FtStored& s = it->second;
    p->id = mid;
    p->flags = s.flags;
    p->filepath = s.filepath.empty() ? nullptr : strdup(s.filepath.c_str());
    rich->fileurl = s.fileurl.empty() ? nullptr : s.fileurl.c_str();
    rich->filesize = s.filesize;
    rich->fileflags = s.fileflags;
    rich->filetype = s.filetype;
    rich->filename = s.filename.empty() ? nullptr : s.filename.c_str();
    *sender = strdup("alice");
    return 0;
  }
  const char* get_address() override { return "me@kestro test"; }
  uint32_t get_linked_or_own_uid() override { return 4000000001u; }

  std::vector<FtReport> all() {
    std::lock_guard<std::mutex> g(mu);
    return reports;
  }
  // The reports of one transfer, in order.
  std::vector<FtReport> of(uint64_t id, int32_t type = 0) {
    std::vector<FtReport> out;
    for (const FtReport& r : all()) {
      if (r.id == id && r.type == type) out.push_back(r);
    }
    return out;
  }
  // The outcomes (100 or -1) of one transfer: update_file_transfer calls of
  // a message, the status updates with 100 or -1 of a typed transfer.
  std::vector<FtReport> outcomes(uint64_t id, int32_t type = 0) {
    std::vector<FtReport> out;
    for (const FtReport& r : of(id, type)) {
      if (r.outcome || r.percent == 100 || r.percent < 0) out.push_back(r);
    }
    return out;
  }
  // Waits until the transfer reported an outcome and the service let go of
  // every transfer.
  bool wait_outcome(uint64_t id, int32_t type = 0, int ms = 20000) {
    return wait_for([&] { return !outcomes(id, type).empty() && file_transfer_active_count() == 0; }, ms);
  }

  // Called (outside mu) after a message transfer's outcome was recorded.
  std::function<void(FtEngine*)> outcome_hook;
  // Called (outside mu) on the reporting thread after a status update was
  // recorded: the application's listener as the transfer reaches it.
  std::function<void(const FtReport&)> status_hook;
  // Called (outside mu) before get_message reads a stored message.
  std::function<void(uint64_t mid)> message_hook;
  std::mutex mu;
  std::vector<FtReport> reports;
  std::map<std::string, std::string> tag_paths;
  std::vector<std::string> tags_asked;
  std::map<uint64_t, FtStored> stored;
};

// An engine for the test, kept for the life of the process (engines are
// never destroyed) together with its data folder.
struct FtFixture : ::testing::Test {
  std::string root;
  FtEngine* engine = nullptr;
  void SetUp() override {
    http_init();
    root = temp_dir();
    engine = new FtEngine(root);
    engine->token.text = "tok en&secret";
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }, 20000));
    remove_tree(root);
    kept().push_back(engine);
  }
  static std::vector<FtEngine*>& kept() {
    static std::vector<FtEngine*> engines;
    return engines;
  }
  std::string path(const std::string& name) { return root + "/" + name; }
  // Makes server's "/api" the storage endpoint, answering every upload.
  void serve_uploads(PlainServer* server) {
    HtsReply upload;
    upload.kind = HTS_UPLOAD;
    upload.repeat = 1;
    http_test_server_add(&server->server, "/api", upload);
    ASSERT_EQ(0, engine->file_transfer_set_url(server->url("/api").c_str(), "a"));
  }
  // Writes a file below the data folder, making its folders.
  void write_file(const std::string& name, const std::string& bytes) {
    std::string full = path(name);
    mkdir_parents(full.c_str());
    write_all(full, bytes);
  }

  // Registers a message transfer as the store does when it shows a message.
  int add_message(uint64_t mid, const std::string& path, const std::string& url, uint32_t size,
                  const std::string& name = "", uint32_t fileflags = 0, uint32_t localflags = 0) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = mid;
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.filepath = path.c_str();
    rich.fileurl = url.empty() ? nullptr : url.c_str();
    rich.filesize = size;
    rich.fileflags = fileflags;
    rich.localflags = localflags;
    rich.filetype = 1;
    rich.filename = name.empty() ? nullptr : name.c_str();
    file_transfer_get_mode(engine, mid, &rich);
    return file_transfer_add_message(engine, mid, &p, &rich);
  }
};

// The value of a multipart part, "" when absent.
inline std::string part_value(const HtsRequest& req, const char* name) {
  const HtsPart* part = hts_part(req, name);
  return part ? part->data : "";
}

// Names of the parts, in order.
inline std::vector<std::string> part_names(const HtsRequest& req) {
  std::vector<std::string> names;
  for (const HtsPart& p : req.parts) names.push_back(p.name);
  return names;
}
