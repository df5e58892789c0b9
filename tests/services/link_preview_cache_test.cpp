// Link previews with the response cache on: what the cache holds of a
// service of the user's own machine (fetched earlier by an ordinary
// request) is never served to a preview, by its own link or after a
// redirect. A binary of its own: the cache, once on, stays on for the
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/http_request.h"
#include "services/link_preview.h"
#include "support/http_cache_support.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/public_loopback.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace {

::testing::Environment* const g_public_loopback = ::testing::AddGlobalTestEnvironment(new PublicLoopback);

std::atomic<int> g_done{0};

int on_preview(int result, LinkPreview*) {
  if (result == LINK_PREVIEW_DONE) g_done.store(1);
  return result == LINK_PREVIEW_SAVE ? -1 : 0;
}

// One preview run to its end; the record is the caller's to free.
LinkPreview* preview(const std::string& link) {
  LinkPreview* lp = static_cast<LinkPreview*>(calloc(1, sizeof *lp));
  lp->image_limit = 2048000;
  g_done.store(0);
  EXPECT_EQ(0, link_preview_start(lp, link.c_str(), on_preview));
  EXPECT_TRUE(wait_for([] { return g_done.load() != 0; }, 20000));
  return lp;
}

// An ordinary request (no address rule): its answer goes into the cache.
int plain_get(const std::string& url) {
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.url = url.c_str();
  return http_request(&req);
}

HtsReply cacheable(const std::string& body, const char* type) {
  HtsReply r = hts_answer(200, body,
                          {std::string("Content-Type: ") + type, "Cache-Control: max-age=3600", "ETag: \"v1\""});
  r.repeat = 1;
  return r;
}

std::string og(const char* property, const std::string& content) {
  return std::string("<meta property=\"") + property + "\" content=\"" + content + "\">\n";
}

TEST(LinkPreviewCache, TheOwnMachinesCachedAnswersAreNotServed) {
  std::string folder = temp_dir();
  ASSERT_TRUE(http_cache_switch_on(folder, 0));
  PlainServer page;
  PlainServer own;
  public_loopback_set_own_port(own.server.port);
  const std::string secret = pattern(3000, 7);
  http_test_server_add(&own.server, "/secret.jpg", cacheable(secret, "image/jpeg"));
  http_test_server_add(&own.server, "/admin", cacheable("<head>" + og("og:title", "admin") + "</head>", "text/html"));
  ASSERT_EQ(0, plain_get(own.url("/secret.jpg")));
  ASSERT_EQ(0, plain_get(own.url("/admin")));
  const size_t asked = http_test_server_requests(&own.server).size();

  http_test_server_add(
      &page.server, "/image-there",
      cacheable("<head>" + og("og:title", "T") + og("og:image", own.url("/secret.jpg")) + "</head>", "text/html"));
  http_test_server_add(&page.server, "/to-admin", hts_redirect(302, own.url("/admin")));
  for (const std::string& link : {page.url("/image-there"), page.url("/to-admin"), own.url("/admin")}) {
    SCOPED_TRACE(link);
    LinkPreview* lp = preview(link);
    EXPECT_EQ(nullptr, lp->image_data);
    EXPECT_TRUE(!lp->og_title || strcmp(lp->og_title, "admin") != 0);
    link_preview_free(lp);
  }
  EXPECT_EQ(asked, http_test_server_requests(&own.server).size());
  public_loopback_set_own_port(0);
  remove_tree(folder);
}

}  // namespace
