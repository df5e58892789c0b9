// Link previews: the HTML scanner on test pages fed whole and cut into
// chunks anywhere, its attribute reader and meta rules, and the fetch
// against loopback servers (plain pages, https images): early stop, the
// image with the page's final URL as Referer, limits, non-200 pages, linked
// files saved or refused, and the one final callback.
#include "services/link_preview.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/classify.h"
#include "runtime/socket.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/public_loopback.h"
#include "support/wait.h"

namespace {

// The page, redirect and image requests are compared with this text byte for byte, so a change of
// the client's User-Agent string has to be made here as well.
const char kUserAgent[] = "WhatsApp/2.22.15.74 A";

::testing::Environment* const g_public_loopback = ::testing::AddGlobalTestEnvironment(new PublicLoopback);

// ---- Scanning --------------------------------------------------------------------------

std::string text_or_none(const char* text) { return text ? text : "-"; }

// Everything the scanner found, one field a line.
std::string findings(const LinkPreview* lp) {
  // This text is what the tests compare: a scan in chunks must equal the whole scan's string, and
  // the page cases look up single "name=value" lines in it. A field that was not found prints as
  // "-", so a case can demand its absence. Renaming a label means renaming it in the expectations
  // too.
  std::string s;
  s += "logo=" + text_or_none(lp->logo_image) + "\n";
  s += "https=" + text_or_none(lp->https_image) + "\n";
  s += "title=" + text_or_none(lp->title) + "\n";
  s += "description=" + text_or_none(lp->description) + "\n";
  s += "og:title=" + text_or_none(lp->og_title) + "\n";
  s += "og:description=" + text_or_none(lp->og_description) + "\n";
  s += "og:url=" + text_or_none(lp->og_url) + "\n";
  s += "og:site_name=" + text_or_none(lp->og_site_name) + "\n";
  s += "og:type=" + text_or_none(lp->og_type) + "\n";
  s += "og:image=" + text_or_none(lp->og_image) + "\n";
  s += "og:image:size=" + std::to_string(lp->og_image_width) + "x" + std::to_string(lp->og_image_height) + "\n";
  s += "og:video:url=" + text_or_none(lp->og_video_url) + "\n";
  s += "og:video=" + std::to_string(lp->og_video_width) + "x" + std::to_string(lp->og_video_height) + " " +
       std::to_string(lp->og_video_duration) + "s\n";
  // The three app links share one line, so a case that expects them has to name them together, in
  // the order ios, android, web.
  s += "al=" + text_or_none(lp->al_ios_url) + " " + text_or_none(lp->al_android_url) + " " +
       text_or_none(lp->al_web_url) + "\n";
  return s;
}

// The findings are a copy made before the scanner is freed, so a Scan stays valid after its record
// is gone.
struct Scan {
  std::string found;  // findings once finished
  int last;           // the last feed's answer
};

// Feeds the page cut before each position of cuts (ascending) until the
// scanner is done or fails.
Scan scan_cut(const std::string& page, const std::vector<size_t>& cuts) {
  // The record starts zeroed because init is handed a plain struct; FeedStates shows that a zeroed
  // record without init is refused by feed.
  LinkPreview lp;
  memset(&lp, 0, sizeof lp);
  EXPECT_EQ(0, link_preview_init(&lp));
  Scan s = {"", 0};
  size_t at = 0;
  // The loop runs once more than there are cuts, and the extra round feeds the rest of the page.
  // For a 10-byte page and cuts {3, 7} the chunks are 0-3, 3-7 and 7-10; with no cuts the whole
  // page is one chunk. A feed answer other than 0 (1 for done, -1 for stopped) ends the feeding.
  for (size_t k = 0; k <= cuts.size() && s.last == 0; k++) {
    size_t end = k < cuts.size() ? cuts[k] : page.size();
    s.last = link_preview_feed(&lp, page.data() + at, end - at);
    at = end;
  }
  // The order matters here: finish comes before the findings are read, and the findings are read
  // before scanner_free, which leaves the text fields null.
  link_preview_finish(&lp);
  s.found = findings(&lp);
  link_preview_scanner_free(&lp);
  return s;
}

Scan scan_whole(const std::string& page) { return scan_cut(page, {}); }

// Cuts with chunk sizes drawn up to max_chunk bytes.
std::vector<size_t> random_cuts(size_t size, unsigned seed, size_t max_chunk) {
  // The generator is seeded with the given number, so a failure that reports its seed can be
  // repeated with the same cuts.
  std::mt19937 rng(seed);
  std::vector<size_t> cuts;
  for (size_t at = 0;;) {
    // Each step is between 1 and max_chunk bytes, so the cuts ascend strictly and no chunk is
    // empty. max_chunk must not be 0, since it is the divisor. A position at or past the end is
    // dropped, because scan_cut adds the last piece itself.
    at += 1 + rng() % max_chunk;
    if (at >= size) break;
    cuts.push_back(at);
  }
  return cuts;
}

// Gives chunks of one byte each: a size of 4 yields the cuts 1, 2, 3, and a size of 0 or 1 yields
// none.
std::vector<size_t> every_byte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = 1; at < size; at++) cuts.push_back(at);
  return cuts;
}

// The content goes in unescaped, so callers write entities such as &amp; themselves, and a double
// quote in it would end the attribute early.
std::string meta(const char* property, const std::string& content) {
  return std::string("<meta property=\"") + property + "\" content=\"" + content + "\">\n";
}

// Builds script text full of '<' and of "<me", the beginning of a meta opener, so the scanner has
// to reject false starts while it crosses the filler. The result is slightly longer than asked:
// for n = 3000 the 15-byte start grows by 298 pieces of 10 bytes to 2995, and the 13-byte end
// makes 3008. The window cases leave enough margin for this.
std::string filler(size_t n) {
  std::string s = "<script>var a=[";
  while (s.size() + 12 < n) s += "1<2,'<me',";
  s += "0];</script>\n";
  return s;
}

// Every Open Graph field but the video duration.
std::string og_set(const std::string& image) {
  // The values carry their own checks: the second title must not replace the first, "&amp;" must
  // become "&", and the "+" in the description must become a blank. Together with app_links() this
  // set completes a scan, and feed then answers 1 without waiting for a video duration.
  return meta("og:title", "Kestro &amp; friends") + meta("og:title", "Second title") +
         meta("og:description", "A page+about things") + meta("og:url", "https://example.test/a?b=1&amp;c=2") +
         meta("og:site_name", "Example") + meta("og:type", "video.other") + meta("og:image", image) +
         meta("og:image:width", "1200") + meta("og:image:height", "630") +
         meta("og:video:url", "https://v.example.test/v.mp4") + meta("og:video:width", "640") +
         meta("og:video:height", "360");
}

std::string app_links() {
  return meta("al:ios:url", "app%3A//ios") + meta("al:android:url", "app://android") +
         meta("al:web:url", "https://example.test/web");
}

// A case lists just the findings lines it is about, not the full text. Its last value tells how
// the whole page ended: 1 when the scanner needed no more, 0 when the page ran out first, -1 when
// the scan was stopped.
struct PageCase {
  const char* name;
  std::string page;
  std::vector<std::string> expect;  // lines the findings hold
  int last;                         // the whole page's last feed answer
};

std::vector<PageCase> page_cases() {
  // The title element is there to be passed over: the title finding comes from a meta tag named
  // title, and the last case expects "title=-" with this same head.
  std::string head = "<!doctype html>\n<html><head>\n<meta charset=\"utf-8\">\n<title>Ignored</title>\n";
  // Several cases come in pairs that bracket a limit of the scanner. An img after 100000 bytes of
  // body filler is found and one after 130000 is not; a meta tag after 20000 bytes of head filler
  // is found and one after 33000 is not; a tag with a 16300-byte attribute is taken and one with
  // 20000 bytes ends the scan with -1. If one of these limits changes, the sizes have to stay on
  // either side of it.
  return {
      {"og and app links: first value wins, stop before the duration",
       head + og_set("https://img.example.test/i.jpg") + filler(3000) + app_links() + meta("og:video:duration", "99") +
           "</head><body><img src=\"https://x.test/never.jpg\"></body>",
       {"og:title=Kestro & friends", "og:description=A page about things", "og:url=https://example.test/a?b=1&c=2",
        "og:image=https://img.example.test/i.jpg", "og:image:size=1200x630", "og:video=640x360 0s",
        "al=app://ios app://android https://example.test/web", "https=-"},
       1},
      {"title and description fallbacks; twitter property ignored despite its name",
       head + "<meta property=\"twitter:title\" name=\"title\" content=\"Tweet\">\n" +
           "<meta name=\"title\" content=\"Plain+title\">\n<meta name=\"description\" content=\"Desc\">\n" +
           "<meta name=\"description\" content=\"Later\">\n</head>\n<body>" +
           "<img src=\"https://x.test/logo.png\"><img src=\"http://x.test/plain-http.jpg\">" +
           "<img src=\"https://x.test/photo.jpg\"><img src=\"https://x.test/second.jpg\"></body>",
       {"og:title=Plain title", "title=Plain title", "og:description=Desc", "logo=https://x.test/logo.png",
        "https=https://x.test/photo.jpg", "og:image=https://x.test/photo.jpg"},
       1},
      {"only a logo image",
       head + "</head><body><img alt=x src='https://x.test/site-logo.svg'><p>text</p></body>",
       {"og:image=https://x.test/site-logo.svg", "https=-"},
       0},
      {"base64 images ignored, also when an https text follows in the tag",
       head + "</head><body><img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"https://x.test/fake.jpg\">" +
           "<img src=\"data:image/svg+xml;BASE64,PHN2Zz4=\"><img src=\"https://x.test/real.jpg\"></body>",
       {"og:image=https://x.test/real.jpg"},
       1},
      {"unquoted og:image ends at the tag's end; upper-case tags",
       "<HTML><HEAD><META PROPERTY=og:image CONTENT=https://x.test/u.jpg>"
       "<Meta Property=\"OG:TITLE\" Content=\"Upper\"></HEAD><BODY><IMG SRC=\"https://x.test/a.jpg\">",
       {"og:image=https://x.test/u.jpg", "og:title=Upper", "https=-"},
       1},
      {"meta tags after the body are not looked at",
       head + "</head><body><meta property=\"og:title\" content=\"in body\">"
              "<img src=\"https://x.test/b.jpg\"></body>",
       {"og:title=-", "https=https://x.test/b.jpg"},
       1},
      {"an img within the body window is used",
       head + "</head><body>" + filler(100000) + "<img src=\"https://x.test/near.jpg\">",
       {"https=https://x.test/near.jpg"},
       1},
      {"an img past the body window is not",
       head + "</head><body>" + filler(130000) + "<img src=\"https://x.test/late.jpg\">",
       {"https=-", "og:image=-"},
       1},
      {"a meta tag within the head window is used",
       head + og_set("https://x.test/i.jpg") + filler(20000) + "<meta name=\"description\" content=\"near\">",
       {"description=near", "og:description=A page about things"},
       0},
      {"a meta tag past the head window is not",
       head + og_set("https://x.test/i.jpg") + filler(33000) + "<meta name=\"description\" content=\"late\">",
       {"description=-"},
       1},
      {"a tag longer than the buffer stops the scan",
       head + "<meta name=\"keywords\" content=\"" + std::string(20000, 'k') + "\">" +
           meta("og:title", "after the long tag") + "</head><body><img src=\"https://x.test/a.jpg\">",
       {"og:title=-", "https=-"},
       -1},
      {"a body tag that is just long enough is taken",
       head + "</head><body><img src=\"https://x.test/long.jpg\" alt=\"" + std::string(16300, 'a') + "\">",
       {"https=https://x.test/long.jpg"},
       1},
      {"script text, lookalike tags and a body that enters with og:image known",
       head + filler(5000) + "<metadata><meta\tname=title content=tab>" + meta("og:image", "https://x.test/og.jpg") +
           "<bodyx><img src=\"https://x.test/body.jpg\">",
       {"title=-", "og:image=https://x.test/og.jpg", "https=-"},
       1},
  };
}

// The newline added to the search text ties the match to the end of the line, so "og:title=T" is
// not met by a longer title that starts with T.
void expect_lines(const std::string& found, const std::vector<std::string>& expect, const char* name) {
  for (const std::string& line : expect) {
    EXPECT_NE(std::string::npos, found.find(line + "\n")) << name << ": no \"" << line << "\" in\n" << found;
  }
}

TEST(LinkPreviewScan, PagesGiveTheSameFindingsWholeAndInAnyChunks) {
  for (const PageCase& c : page_cases()) {
    // The whole scan is the reference. The chunked scans below must reproduce its complete
    // findings, not just the lines the case names.
    Scan whole = scan_whole(c.page);
    EXPECT_EQ(c.last, whole.last) << c.name;
    expect_lines(whole.found, c.expect, c.name);
    for (unsigned seed = 1; seed <= 40; seed++) {
      // Of the 40 seeds, 10 cut into pieces of at most 9 bytes, which split tag names and
      // attributes, 10 into pieces of at most 300, and 20 into pieces of up to 8192, which hold
      // many tags at once.
      size_t max_chunk = seed % 4 == 0 ? 9 : seed % 4 == 1 ? 300 : 8192;
      EXPECT_EQ(whole.found, scan_cut(c.page, random_cuts(c.page.size(), seed, max_chunk)).found)
          << c.name << ", seed " << seed;
    }
    // Feeding byte by byte costs one call per byte, so the two pages with 100000 and 130000 bytes
    // of filler are left to the random cuts.
    if (c.page.size() < 60000) {
      EXPECT_EQ(whole.found, scan_cut(c.page, every_byte(c.page.size())).found) << c.name;
    }
  }
}

// A chunk's end that cuts a tag opener, a tag in progress, or follows a
// finished tag.
TEST(LinkPreviewScan, ChunkEndsNearTags) {
  // The chunks are written out as the scanner will get them, and the loop below turns them into
  // one page and its cut positions.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expect;
  } cases[] = {
      {"a cut <body opener still enters the body",
       {"<head><meta property=\"og:title\" content=\"T\"><bo", "dy><img src=\"https://x.test/b.jpg\">"},
       "https=https://x.test/b.jpg"},
      {"an opener cut over several small chunks",
       {"<head>", "<", "M", "et", "a", " name=title content=Small>"},
       "title=Small"},
      {"a cut <meta opener",
       {"<head><p>x</p><met", "a property=\"og:url\" content=\"https://u.test/\">"},
       "og:url=https://u.test/"},
      {"a '<' inside a tag in progress does not replace the tag",
       {"<head><meta property=\"og:title\" content=\"a <b", "c\"><meta name=description content=d>"},
       "og:title=a <bc"},
      {"a finished tag at a chunk's end is not carried",
       {"<head><meta name=x content=y><br>", "<meta property=\"og:title\" content=\"Next\">"},
       "og:title=Next"},
      {"a carried opener that the next chunk does not complete is dropped",
       {"<head><b", "<meta name=title content=Kept>"},
       "title=Kept"},
  };
  for (const Case& c : cases) {
    std::string page;
    std::vector<size_t> cuts;
    for (const std::string& chunk : c.chunks) {
      // The length of the page so far is where the next chunk begins. The case "<head>", "<", "M",
      // "et", "a", ... gives the cuts 6, 7, 8, 10 and 11. An empty page stands for "no chunk yet",
      // so the first chunk of a case must not be empty.
      if (!page.empty()) cuts.push_back(page.size());
      page += chunk;
    }
    Scan cut = scan_cut(page, cuts);
    expect_lines(cut.found, {c.expect}, c.name);
    // The expected line shows that the tag near the cut was read; comparing with the uncut page
    // also catches a field that was gained or lost elsewhere because of the cut.
    EXPECT_EQ(scan_whole(page).found, cut.found) << c.name;
  }
}

// Checks that the answers of feed last: -1 before init and after a stopped scan, and 1 once
// everything wanted was found, whatever is fed afterwards.
TEST(LinkPreviewScan, FeedStates) {
  LinkPreview lp;
  memset(&lp, 0, sizeof lp);
  EXPECT_EQ(-1, link_preview_feed(&lp, "<head>", 6));  // not initialised
  ASSERT_EQ(0, link_preview_init(&lp));
  // 17000 bytes in one attribute are enough to overrun the scanner's tag buffer, whereas the page
  // cases show a tag with 16300 still fitting.
  std::string page = "<head><meta name=\"keywords\" content=\"" + std::string(17000, 'k') + "\">";
  EXPECT_EQ(-1, link_preview_feed(&lp, page.data(), page.size()));
  // The scan stays stopped: a complete og and app-links set changes nothing.
  std::string rest = og_set("https://x.test/i.jpg") + app_links();
  EXPECT_EQ(-1, link_preview_feed(&lp, rest.data(), rest.size()));
  EXPECT_EQ(nullptr, lp.og_title);
  link_preview_scanner_free(&lp);

  // The record is zeroed for a second scan after scanner_free has run; the other way round the
  // pointers to the first scan's memory would be lost.
  memset(&lp, 0, sizeof lp);
  ASSERT_EQ(0, link_preview_init(&lp));
  std::string done = "<head>" + og_set("https://x.test/i.jpg") + app_links() + "<meta name=title content=x>";
  EXPECT_EQ(1, link_preview_feed(&lp, done.data(), done.size()));
  EXPECT_EQ(1, lp.finished);
  const char* more = "<meta name=description content=y>";
  EXPECT_EQ(1, link_preview_feed(&lp, more, strlen(more)));
  // The description arrived after the scan was finished, so it is counted as done with an answer
  // of 1 but not stored.
  EXPECT_EQ(nullptr, lp.description);
  link_preview_scanner_free(&lp);
  // Freeing the scanner also resets the found texts to null, so nothing found may be read from the
  // record after this call.
  EXPECT_EQ(nullptr, lp.og_title);
}

// The result is the length of the value in bytes, 0 for a quoted empty value, and -1 where the
// attribute is absent or has nothing after its "=". The size counts the terminator: "abcdef" read
// into 4 bytes gives "abc" and the result 3.
TEST(LinkPreviewScan, TagAttributes) {
  struct Case {
    const char* tag;
    const char* name;
    size_t size;
    int result;
    const char* value;
  } cases[] = {
      {"<meta content=\"a b\">", "content", 64, 3, "a b"},
      {"<meta content='x\"y'>", "content", 64, 3, "x\"y"},
      {"<meta content=abc>", "content", 64, 3, "abc"},
      {"<meta content=a b>", "content", 64, 1, "a"},
      {"<meta content =\t\"sp\" >", "content", 64, 2, "sp"},
      {"<meta CONTENT=\"Up\">", "content", 64, 2, "Up"},
      {"<meta content=\"abc>", "content", 64, 3, "abc"},
      {"<meta content=\"\">", "content", 64, 0, ""},
      {"<meta content=\"abcdef\">", "content", 4, 3, "abc"},
      {"<meta content>", "content", 64, -1, nullptr},
      {"<meta content=>", "content", 64, -1, nullptr},
      {"<meta content=", "content", 64, -1, nullptr},
      {"<meta property=x>", "content", 64, -1, nullptr},
      // The first occurrence of the name counts, wherever it is.
      {"<meta property=\"og:site_name\" name=\"title\">", "name", 64, -1, nullptr},
      {"<img data-src=\"https://a/lazy.jpg\" src=\"https://a/b.jpg\">", "src", 64, 18, "https://a/lazy.jpg"},
  };
  for (const Case& c : cases) {
    char out[64];
    // Filling the buffer with '#' makes a missing terminator visible, because the string
    // comparison would then run on into the filler.
    memset(out, '#', sizeof out);
    // The size passed on must not exceed the 64 bytes of out. In the og:site_name row the first
    // "name" lies inside the property's value with no "=" behind it, so the answer is -1 although
    // a real name attribute follows.
    int r = html_tag_attr(c.tag, strlen(c.tag), c.name, out, c.size);
    EXPECT_EQ(c.result, r) << c.tag;
    if (c.value && r >= 0) {
      EXPECT_STREQ(c.value, out) << c.tag;
    }
  }
}

// Calls the handlers for single tags directly, without feed, and on one shared record, so the
// order of the rows matters: each tag meets what the earlier ones stored.
TEST(LinkPreviewScan, MetaAndImgTags) {
  LinkPreview lp;
  memset(&lp, 0, sizeof lp);
  ASSERT_EQ(0, link_preview_init(&lp));
  struct Case {
    const char* tag;
    int result;
  } metas[] = {
      {"<meta property=\"og:title\" content=\"One %26 two+three &lt;4&gt;\">", 0},
      {"<meta property=\"og:image\" content=\"https://x.test/a%20b.jpg?x=1&amp;y=2\">", 0},
      {"<meta property=\"og:image:width\" content=\"800px\">", 0},
      {"<meta property=\"og:site_name\">", 0},  // no content: nothing stored
      {"<meta property=\"og:site_name\" content=\"Site\">", 0},
      {"<meta name=\"description\" content=\"caf\xc3\xa9 \xff bad\">", 0},
      {"<meta charset=\"utf-8\">", -1},
      {"<link rel=\"icon\" href=\"x\">", -1},
  };
  // An answer of 0 means the tag was a meta tag with a property or name, even if nothing was
  // stored. That is why the og:site_name row without content answers 0 and still leaves the field
  // open for "Site" in the next row.
  for (const Case& c : metas) EXPECT_EQ(c.result, link_preview_meta(&lp, c.tag, strlen(c.tag))) << c.tag;
  // Both decodings show in one value: "%26" becomes "&", "+" becomes a blank, and the entities
  // &lt; and &gt; become "<" and ">".
  EXPECT_STREQ("One & two three <4>", lp.og_title);
  EXPECT_STREQ("https://x.test/a%20b.jpg?x=1&y=2", lp.og_image);  // a URL is not form-decoded
  // The number is read from the leading digits, so "800px" counts as 800.
  EXPECT_EQ(800u, lp.og_image_width);
  EXPECT_STREQ("Site", lp.og_site_name);
  EXPECT_STREQ("caf\xc3\xa9 ", lp.description);  // cut at the invalid byte

  // The answers differ from those for meta tags: 1 means a usable https image was found, 0 an img
  // that was kept as a logo or passed over, -1 a tag that is no img or has no source. The logo
  // test ignores case, and "base64" anywhere in the address rules an image out, even in a file
  // name.
  Case imgs[] = {
      {"<img src=\"https://x.test/brand-LOGO.png\">", 0},
      {"<img src=\"https://x.test/logo2.png\">", 0},
      {"<img src=\"//x.test/relative.jpg\">", 0},
      {"<img src=\"https%3A//x.test/base64.jpg\">", 0},
      {"<img alt=\"no source\">", -1},
      {"<image src=\"https://x.test/a.jpg\">", -1},
      {"<img src=\"https%3A//x.test/a+b.jpg\">", 1},
  };
  for (const Case& c : imgs) EXPECT_EQ(c.result, link_preview_img(&lp, c.tag, strlen(c.tag))) << c.tag;
  EXPECT_STREQ("https://x.test/logo2.png", lp.logo_image);  // the later logo
  // Unlike og:image, the source of an img is form-decoded: "%3A" becomes ":" and the "+" in the
  // file name becomes a blank.
  EXPECT_STREQ("https://x.test/a b.jpg", lp.https_image);
  link_preview_scanner_free(&lp);
}

TEST(LinkPreviewScan, DebugDriverReadsAFile) {
  std::string dir = temp_dir();
  std::string path = dir + "/page.html";
  // The blanks bring the file above 20000 bytes, although the tags at its beginning already
  // complete the scan.
  write_all(path, "<head>" + og_set("https://x.test/i.jpg") + app_links() + std::string(20000, ' '));
  EXPECT_EQ(0, link_preview_test(path.c_str()));
  EXPECT_EQ(-1, link_preview_test((dir + "/missing.html").c_str()));
  remove_tree(dir);
}

// ---- Fetching --------------------------------------------------------------------------

// What the owner's callback saw; lives beyond the record.
struct Outcome {
  // The counters are atomic because the callback can change them while the test is still polling.
  // The plain fields rely on order instead: refuse and save_path are set before the start, and
  // save_length and save_kind are read after done_seen is set.
  std::atomic<int> saves{0};
  std::atomic<int> dones{0};
  std::atomic<int> done_seen{0};
  int refuse = 0;         // answer the save question with -1
  std::string save_path;  // given on the save question ("" gives none)
  // Starts at a value that is no possible size, so a save question that was not asked cannot pass
  // for an announced length of 0.
  int64_t save_length = -2;
  uint8_t save_kind = 0;
};

// Finds its Outcome through app_owner, which the Preview constructor sets before any start. For
// the save question an answer of 0 lets the preview go on and -1 refuses the file; any other
// result is counted as the end, so a second final call would show as a dones value of 2.
int on_preview(int result, LinkPreview* lp) {
  Outcome* o = static_cast<Outcome*>(lp->app_owner);
  if (result == LINK_PREVIEW_SAVE) {
    o->saves++;
    o->save_length = lp->content_length;
    o->save_kind = lp->mime_kind;
    if (o->refuse) return -1;
    // The record gets a pointer into the Outcome's own string, not a copy, so save_path must stay
    // unchanged until the preview has ended. An empty string becomes null, which lets a test agree
    // to the save and yet name no file.
    lp->save_path = o->save_path.empty() ? nullptr : &o->save_path[0];
    return 0;
  }
  o->dones++;
  // The last touch: the test may free the record once it sees this.
  o->done_seen.store(1);
  return 0;
}

// Ties a record to the Outcome its callback writes to. A test builds it, sets refuse or save_path
// if needed, calls start, waits with wait_done and then reads the record; the destructor frees the
// record.
struct Preview {
  Outcome out;
  LinkPreview* lp;
  bool started = false;
  explicit Preview(uint32_t image_limit = 2048000) {
    lp = static_cast<LinkPreview*>(calloc(1, sizeof *lp));
    lp->image_limit = image_limit;
    // The record keeps the address of out, so a Preview must stay where it was built and must not
    // be copied or moved once a fetch may run.
    lp->app_owner = &out;
  }
  // Waits again before freeing, because a failed ASSERT can leave a test while its fetch is still
  // running. After a refused start there is no final callback to wait for, so started stays false
  // and the record is freed at once.
  ~Preview() {
    // A record whose fetch never ended is left alone (the test failed).
    if (started && !wait_done()) return;
    link_preview_free(lp);
  }
  int start(const std::string& link) {
    // The link is the caller's only for the call.
    char* copy = strdup(link.c_str());
    int r = link_preview_start(lp, copy, on_preview);
    started = r == 0;
    // The copy is overwritten before it is freed, so a fetch that kept the pointer would see a row
    // of x's instead of old bytes that happen to survive.
    memset(copy, 'x', strlen(copy));
    free(copy);
    return r;
  }
  bool wait_done() {
    // The limit is longer than the 15 s read time-out of a fetch, so a preview that hangs on a
    // stalled server can still end here and then fail on the test's own time check.
    return wait_for([this] { return out.done_seen.load() != 0; }, 20000);
  }
  // The length is passed explicitly because image bytes may contain zeros. No image and an empty
  // one both give "", which is why some tests also check image_data for null.
  std::string image() const { return lp->image_data ? std::string((const char*)lp->image_data, lp->image_length) : ""; }
};

HtsReply html(const std::string& page) { return hts_answer(200, page, {"Content-Type: text/html; charset=utf-8"}); }

std::vector<HtsRequest> requests_to(HttpTestServer* server, const std::string& path) {
  std::vector<HtsRequest> out;
  for (const HtsRequest& r : http_test_server_requests(server)) {
    // The target is compared in full, query included, so a request with "?from=..." is found only
    // if the caller passes the query too.
    if (r.target == path) out.push_back(r);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LinkPreviewFetch, StopsEarlyThenFetchesTheHttpsImageWithTheFinalUrlAsReferer) {
  PlainServer pages;
  TlsServer images;
  std::string jpeg = pattern(5000, 3);
  http_test_server_add(&images.server, "/i.jpg", hts_answer(200, jpeg, {"Content-Type: image/jpeg"}));
  // The head alone completes the scan. The megabyte of body filler behind it exists to be left
  // unread, which gives the early stop something to cut off.
  std::string page = "<html><head>" + og_set(images.url("/i.jpg")) + app_links() + "</head><body>" + filler(1 << 20) +
                     "</body></html>";
  HtsReply reply = html(page);
  // Past the first 300 KB the server sends nothing more: only the client's
  // early close ends the page before its 15 s read time-out.
  reply.stop = HTS_STOP_STALL;
  reply.stop_at = 300000;
  // An absolute Location: the final URL becomes the page's (a path keeps the
  // first URL as the final one).
  http_test_server_add(&pages.server, "/start", hts_redirect(302, pages.url("/page")));
  http_test_server_add(&pages.server, "/page", reply);

  Preview p;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, p.start(pages.url("/start")));
  ASSERT_TRUE(p.wait_done());
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(1, p.out.dones.load());
  EXPECT_EQ(0, p.out.saves.load());
  EXPECT_EQ(0, p.lp->result);
  EXPECT_STREQ("Kestro & friends", p.lp->og_title);
  EXPECT_STREQ("app://ios", p.lp->al_ios_url);
  // Fewer bytes scanned than the server sent before its stall shows that the finished scan ended
  // the page, and not the lack of data.
  EXPECT_LT(p.lp->fed, 300000u);
  EXPECT_EQ(jpeg, p.image());
  // After the image fetch the kind fields describe the image, while content_type still holds the
  // page's header, so the two must not be read as one description.
  EXPECT_EQ(MIME_IMAGE, p.lp->mime_kind);
  EXPECT_EQ(MIME_SUB_JPEG, p.lp->mime_sub_kind);
  EXPECT_STREQ("text/html; charset=utf-8", p.lp->content_type);
  // The page request as the record keeps it.
  EXPECT_EQ(15000u, p.lp->request.connect_timeout);
  EXPECT_EQ(15000, p.lp->request.header_timeout);
  EXPECT_EQ(15000, p.lp->request.body_timeout);
  EXPECT_EQ(30000u, p.lp->request.total_timeout);
  EXPECT_EQ(5, p.lp->request.redirect_limit);

  // The connection that carried the page ended: the stall is never released,
  // so only the client's close can end it (with unread bytes the close is a
  // reset, which the server records as the end, not as peer_closed).
  EXPECT_TRUE(http_test_server_wait(
      &pages.server,
      [](const HtsState& s) {
        for (const HtsConnection& c : s.connections) {
          // The blank after "/page" makes this match the request for the page itself and not a
          // longer path. The connection that served /start may be a different one, so it is not
          // the one examined.
          if (c.raw.find("GET /page ") != std::string::npos) return c.peer_closed || !c.open;
        }
        return false;
      },
      10000));
  std::vector<HtsRequest> seen = http_test_server_requests(&pages.server);
  // Two requests reach the page server, the redirect and the page; the image comes from the other
  // server, over TLS.
  ASSERT_EQ(2u, seen.size());
  std::vector<HtsRequest> image = http_test_server_requests(&images.server);
  ASSERT_EQ(1u, image.size());
  EXPECT_EQ(1, image[0].tls);
  // The Referer names /page, where the redirect led, and not /start, the link the preview was
  // given.
  EXPECT_EQ(pages.url("/page"), hts_header(image[0], "Referer"));
  for (const HtsRequest& r : {seen[0], seen[1], image[0]}) {
    EXPECT_EQ(kUserAgent, hts_header(r, "User-Agent")) << r.target;
    EXPECT_EQ(1, hts_header_count(r, "User-Agent"));
  }
}

TEST(LinkPreviewFetch, RedirectLimitsOfPageAndImage) {
  PlainServer s;
  auto add = [&s](const std::string& path, HtsReply reply) {
    // Replies are set to repeat because the two page previews share most of the chain: /a1 to /a4
    // are asked for by both.
    reply.repeat = 1;
    http_test_server_add(&s.server, path, reply);
  };
  // /a0 -> /a1 -> ... -> /a5, the page.
  for (int i = 0; i < 5; i++) add("/a" + std::to_string(i), hts_redirect(302, "/a" + std::to_string(i + 1)));
  add("/img1", hts_redirect(301, "/img2"));
  add("/img2", hts_answer(200, pattern(2000, 1), {"Content-Type: image/png"}));
  add("/far1", hts_redirect(301, "/far2"));
  add("/far2", hts_redirect(301, "/far3"));
  add("/far3", hts_answer(200, pattern(2000, 2), {"Content-Type: image/png"}));
  std::string head = "<head>" + meta("og:title", "T");
  add("/a5", html(head + meta("og:image", s.url("/img1")) + "</head><body>"));
  add("/b", html(head + meta("og:image", s.url("/far1")) + "</head><body>"));
  {
    // Four redirects and the page: five requests, the page's limit; one
    // redirect for the image: two requests, its limit.
    Preview p;
    ASSERT_EQ(0, p.start(s.url("/a1")));
    ASSERT_TRUE(p.wait_done());
    EXPECT_EQ(0, p.lp->result);
    EXPECT_STREQ("T", p.lp->og_title);
    EXPECT_EQ(pattern(2000, 1), p.image());
    EXPECT_EQ(MIME_SUB_PNG, p.lp->mime_sub_kind);
  }
  {
    // Five redirects before the page: the fifth request is the last.
    Preview p;
    ASSERT_EQ(0, p.start(s.url("/a0")));
    ASSERT_TRUE(p.wait_done());
    EXPECT_EQ(-1, p.lp->result);
    EXPECT_EQ(nullptr, p.lp->og_title);
    EXPECT_EQ(1, p.out.dones.load());
  }
  // Starting at /a1, the fifth request is /a5 and the page is read. Starting at /a0, the fifth
  // request is /a4, whose redirect is not followed. So /a5 was asked for once and /a4 twice.
  EXPECT_EQ(1u, requests_to(&s.server, "/a5").size());
  EXPECT_EQ(2u, requests_to(&s.server, "/a4").size());
  {
    // Two redirects for the image: its second request is the last.
    Preview p;
    ASSERT_EQ(0, p.start(s.url("/b")));
    ASSERT_TRUE(p.wait_done());
    // A failed image leaves the preview usable: the title found in the page stays, and the final
    // callback still comes once.
    EXPECT_STREQ("T", p.lp->og_title);
    EXPECT_EQ("", p.image());
    EXPECT_EQ(nullptr, p.lp->image_data);
    EXPECT_EQ(1, p.out.dones.load());
  }
  EXPECT_EQ(1u, requests_to(&s.server, "/far2").size());
  EXPECT_EQ(0u, requests_to(&s.server, "/far3").size());
  for (const HtsRequest& r : http_test_server_requests(&s.server)) {
    EXPECT_EQ(kUserAgent, hts_header(r, "User-Agent")) << r.target;
  }
}

TEST(LinkPreviewFetch, ImagesThatAreNotUsed) {
  PlainServer s;
  HtsReply unannounced = hts_answer(200, pattern(3000, 1), {"Content-Type: image/jpeg"});
  // Without an announced length the image is dropped even though its 3000 bytes are far below the
  // limit of 2048000.
  unannounced.no_length = 1;
  http_test_server_add(&s.server, "/unannounced.jpg", unannounced);
  http_test_server_add(&s.server, "/big.jpg", hts_answer(200, pattern(3000, 2), {"Content-Type: image/jpeg"}));
  http_test_server_add(&s.server, "/fits.jpg", hts_answer(200, pattern(3000, 4), {"Content-Type: image/jpeg"}));
  http_test_server_add(&s.server, "/unasked.jpg", hts_answer(200, pattern(3000, 3), {"Content-Type: image/jpeg"}));
  // The limit is inclusive: a 3000-byte image is dropped at 2999 and kept at 3000. With a limit of
  // 1023 the image is not even requested, so its request count is 0.
  struct Case {
    const char* image;
    uint32_t limit;
    size_t requests;  // of the image
    std::string kept;
  } cases[] = {
      {"/unannounced.jpg", 2048000, 1, ""},
      {"/big.jpg", 2999, 1, ""},
      {"/fits.jpg", 3000, 1, pattern(3000, 4)},
      {"/unasked.jpg", 1023, 0, ""},
  };
  for (const Case& c : cases) {
    std::string path = std::string("/page") + c.image;
    // No og:image: the body's https image is the one fetched (here an
    // http URL of the test server written as an https text in its query).
    std::string src = s.url(c.image) + "?from=https://x.test/";
    http_test_server_add(&s.server, path, html("<head></head><body><img src=\"" + src + "\">"));
    Preview p(c.limit);
    ASSERT_EQ(0, p.start(s.url(path)));
    ASSERT_TRUE(p.wait_done());
    // With no og:image in the page, the img found in the body is stored as og_image, and the fetch
    // goes by that field.
    EXPECT_EQ(src, text_or_none(p.lp->og_image)) << c.image;
    EXPECT_EQ(c.kept, p.image()) << c.image;
    // The capacity equals the image's size when it is kept and is 0 when it is dropped, so it must
    // not be left at the limit or at the announced size.
    EXPECT_EQ(c.kept.size(), p.lp->image_capacity) << c.image;
    EXPECT_EQ(c.requests, requests_to(&s.server, std::string(c.image) + "?from=https://x.test/").size()) << c.image;
    EXPECT_EQ(1, p.out.dones.load());
  }
}

TEST(LinkPreviewFetch, NonHtmlLinksAreSavedOrRefusedThroughTheCallback) {
  PlainServer s;
  std::string dir = temp_dir();
  std::string body = pattern(70000, 9);
  HtsReply file = hts_answer(200, body,
                             {"Content-Type: image/jpeg", "Content-Disposition: attachment; filename=\"cat.jpg\""});
  // /cat is asked for by three of the cases and by each of the three rounds further down, so its
  // reply must not be used up.
  file.repeat = 1;
  http_test_server_add(&s.server, "/cat", file);
  HtsReply empty = hts_answer(200, "", {"Content-Type: video/mp4"});
  http_test_server_add(&s.server, "/empty", empty);
  http_test_server_add(&s.server, "/missing", hts_answer(404, "<html>not here</html>", {"Content-Type: text/html"}));
  // The saves column counts questions, not files: an empty file still leads to one question, while
  // the 404 answer leads to none. A file on disk is expected in the first case alone.
  struct Case {
    const char* name;
    const char* path;
    int refuse;
    std::string save_as;
    int saves;
    bool saved;
  } cases[] = {
      {"saved", "/cat", 0, "saved.jpg", 1, true},
      {"refused", "/cat", 1, "refused.jpg", 1, false},
      {"no save path", "/cat", 0, "", 1, false},
      {"nothing to save", "/empty", 0, "empty.mp4", 1, false},
      {"not 200", "/missing", 0, "missing.html", 0, false},
  };
  for (const Case& c : cases) {
    Preview p;
    p.out.refuse = c.refuse;
    if (!c.save_as.empty()) p.out.save_path = dir + "/" + c.save_as;
    ASSERT_EQ(0, p.start(s.url(c.path))) << c.name;
    ASSERT_TRUE(p.wait_done()) << c.name;
    EXPECT_EQ(c.saves, p.out.saves.load()) << c.name;
    EXPECT_EQ(1, p.out.dones.load()) << c.name;
    // None of these answers may be taken for a page to scan, not even the 404 one, which is
    // declared as text/html.
    EXPECT_EQ(0, p.lp->scanning) << c.name;
    struct stat st;
    bool exists = !c.save_as.empty() && stat(p.out.save_path.c_str(), &st) == 0;
    if (c.saved) {
      EXPECT_EQ(body, read_all(p.out.save_path)) << c.name;
      EXPECT_STREQ("cat.jpg", p.lp->file_name);
      // The length was recorded while the question was asked, so this also shows that the owner
      // knows the size before deciding.
      EXPECT_EQ((int64_t)body.size(), p.out.save_length);
      EXPECT_EQ(MIME_IMAGE, p.out.save_kind);
    } else {
      EXPECT_FALSE(exists) << c.name;
    }
    // Refusing the file, giving no path or finding nothing to save still counts as a preview
    // without error; of these cases just the one that did not answer 200 ends with -1.
    EXPECT_EQ(std::string(c.path) == "/missing" ? -1 : 0, p.lp->result) << c.name;
  }
  // The file saved into is the preview's own: a link to another file, a
  // second name of it or a FIFO at the save path is not written through
  // (a FIFO would hold the preview for good once its pipe is full), and
  // stays as it was.
  const std::string other = dir + "/other.bin";
  write_all(other, "other bytes");
  struct stat other_st;
  ASSERT_EQ(0, stat(other.c_str(), &other_st));
  const char* const placed_names[] = {"link", "hard link", "FIFO"};
  for (int placed = 0; placed < 3; placed++) {
    SCOPED_TRACE(placed_names[placed]);
    Preview p;
    p.out.save_path = dir + "/placed" + std::to_string(placed);
    const char* at = p.out.save_path.c_str();
    // Round 0 puts a symbolic link at the save path, round 1 a second name of the same file, and
    // round 2 a FIFO. Each is in place before the preview starts.
    ASSERT_EQ(0, placed == 0 ? symlink(other.c_str(), at) : placed == 1 ? link(other.c_str(), at) : mkfifo(at, 0600));
    ASSERT_EQ(0, p.start(s.url("/cat")));
    ASSERT_TRUE(p.wait_done()) << "the preview is held by what stands at the save path";
    struct stat st;
    ASSERT_EQ(0, stat(other.c_str(), &st));
    // The same inode number shows that other.bin was not replaced by a new file with the same
    // content.
    EXPECT_EQ(other_st.st_ino, st.st_ino);
    EXPECT_EQ("other bytes", read_all(other));
    // lstat looks at the entry itself, so a symbolic link is seen as a link instead of as the file
    // it leads to. For the hard link, the unchanged inode number shows that the name still belongs
    // to the old file.
    ASSERT_EQ(0, lstat(at, &st));
    EXPECT_TRUE(placed == 0 ? S_ISLNK(st.st_mode) : placed == 1 ? st.st_ino == other_st.st_ino : S_ISFIFO(st.st_mode));
  }
  remove_tree(dir);
}

TEST(LinkPreviewFetch, LinksRefusedAtTheStart) {
  PlainServer s;
  std::string host = s.url("/");
  // Besides blank links and other schemes, an address without any scheme is refused too: http is
  // not assumed for it.
  const char* links[] = {"", "   ", "ftp://127.0.0.1/x", "javascript:alert(1)", "127.0.0.1/page", "file:///etc/passwd"};
  for (const char* link : links) {
    Preview p;
    EXPECT_EQ(-1, p.start(link)) << link;
    // A refused link is reported by the return value alone, so the owner must not wait for a final
    // callback after -1.
    EXPECT_EQ(0, p.out.dones.load() + p.out.saves.load()) << link;
  }
  {
    // Blanks before an http link are allowed.
    http_test_server_add(&s.server, "/ok", html("<head><meta name=title content=ok>"));
    Preview p;
    ASSERT_EQ(0, p.start("  " + s.url("/ok")));
    ASSERT_TRUE(p.wait_done());
    EXPECT_STREQ("ok", p.lp->og_title);
  }
  EXPECT_EQ(1u, http_test_server_requests(&s.server).size());
}

TEST(LinkPreviewFetch, TheRefererCarriesNoLinesFromTheLink) {
  PlainServer s;
  http_test_server_add(&s.server, "/i.png", hts_answer(200, pattern(1500, 5), {"Content-Type: image/png"}));
  HtsReply page = html("<head>" + meta("og:image", s.url("/i.png")) + "</head><body>");
  page.repeat = 1;
  // The page is the server's default reply, so the test does not depend on how exactly the line
  // break is escaped in the requested path.
  http_test_server_set_default(&s.server, page);
  Preview p;
  // The link's CR LF goes into the request line escaped, but the final URL
  // keeps it as it came.
  ASSERT_EQ(0, p.start(s.url("/page\r\nX-Injected: 1")));
  ASSERT_TRUE(p.wait_done());
  EXPECT_EQ(pattern(1500, 5), p.image());
  std::vector<HtsRequest> image = requests_to(&s.server, "/i.png");
  ASSERT_EQ(1u, image.size());
  // The Referer ends where the line break began, so the text behind it neither lengthens this
  // header nor becomes a header of its own, which the next check confirms.
  EXPECT_EQ(s.url("/page"), hts_header(image[0], "Referer"));
  EXPECT_EQ(0, hts_header_count(image[0], "X-Injected"));
}

TEST(LinkPreviewFetch, AScanErrorLetsThePageDownloadToItsEnd) {
  PlainServer s;
  // The 20000-byte tag stops the scan at the beginning of the page, so the complete set of tags
  // behind it cannot finish the scan and end the download early.
  std::string page = "<head><meta name=\"keywords\" content=\"" + std::string(20000, 'k') + "\">" +
                     og_set("https://x.test/i.jpg") + app_links() + filler(400000);
  http_test_server_add(&s.server, "/long", html(page));
  Preview p;
  ASSERT_EQ(0, p.start(s.url("/long")));
  ASSERT_TRUE(p.wait_done());
  EXPECT_EQ(nullptr, p.lp->og_title);
  EXPECT_EQ(1, p.out.dones.load());
  EXPECT_EQ(0u, requests_to(&s.server, "/i.jpg").size());
  // The whole page reached the scanner.
  EXPECT_EQ(page.size(), p.lp->fed);
}

// A page that redirects to a service of the user's own machine, by address
// or by a name that resolves there, fetches nothing from it, and an
// og:image there is not fetched: nothing of it can reach the peer.
TEST(LinkPreviewFetch, NothingIsFetchedFromTheUsersOwnMachine) {
  PlainServer page;
  PlainServer own;
  // Both servers stand on loopback. Setting this port makes the tests' address rule count own as
  // the user's machine, while page stays reachable. The setting outlives the test unless it is put
  // back to 0 at the end.
  public_loopback_set_own_port(own.server.port);
  const std::string own_port = std::to_string(own.server.port);
  // The admin page has a title and an image of its own, so a redirect that was followed would show
  // both in the record and in the server's request list.
  HtsReply admin = html("<head>" + meta("og:title", "admin") + meta("og:image", own.url("/secret.jpg")) + "</head>");
  admin.repeat = 1;
  http_test_server_add(&own.server, "/admin", admin);
  HtsReply secret = hts_answer(200, pattern(3000, 7), {"Content-Type: image/jpeg"});
  secret.repeat = 1;
  http_test_server_add(&own.server, "/secret.jpg", secret);
  http_test_server_add(&page.server, "/by-address", hts_redirect(302, own.url("/admin")));
  http_test_server_add(&page.server, "/by-name", hts_redirect(302, "http://localhost:" + own_port + "/admin"));
  http_test_server_add(&page.server, "/image-there",
                       html("<head>" + meta("og:title", "T") + meta("og:image", own.url("/secret.jpg")) + "</head>"));
  for (const char* path : {"/by-address", "/by-name", "/image-there"}) {
    SCOPED_TRACE(path);
    Preview p;
    ASSERT_EQ(0, p.start(page.url(path)));
    ASSERT_TRUE(p.wait_done());
    EXPECT_EQ("", p.image());
    EXPECT_EQ(nullptr, p.lp->image_data);
    EXPECT_EQ(1, p.out.dones.load());
  }
  // The check is on the server's side: no request arrived at all, so the answers were not merely
  // fetched and thrown away. The other server saw one request for each of the three paths.
  EXPECT_EQ(0u, http_test_server_requests(&own.server).size());
  EXPECT_EQ(3u, http_test_server_requests(&page.server).size());

  // Outside tests loopback itself is refused: the page is not asked for.
  HttpAddressPolicy test_rule = http_set_address_policy(nullptr);
  http_test_server_add(&page.server, "/plain", html("<head>" + meta("og:title", "T") + "</head>"));
  {
    Preview p;
    ASSERT_EQ(0, p.start(page.url("/plain")));
    ASSERT_TRUE(p.wait_done());
    // Start accepts the link, since its form is valid; the refusal of the address comes later,
    // through the final callback and a result of -1.
    EXPECT_EQ(-1, p.lp->result);
  }
  http_set_address_policy(test_rule);
  public_loopback_set_own_port(0);
  // The count is still three, so /plain was refused before any request was sent.
  EXPECT_EQ(3u, http_test_server_requests(&page.server).size());
}

// The machine's first IPv4 address that is up and not loopback, as text;
// "" where it has none.
std::string own_ipv4() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (struct ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    // Interfaces that are down, loopback ones and entries of other address families are skipped.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      found = text;
  }
  // The list can be released here because found holds its own copy of the text.
  freeifaddrs(list);
  return found;
}

// A service that listens on every address is reached through the
// machine's own interface address too, in any of its spellings: no preview
// fetches from it, directly or through a redirect from a page the tests
// count as public, and the tests' own rule counts that address as the
// user's machine as well.
TEST(LinkPreviewFetch, NothingIsFetchedThroughTheMachinesOwnAddresses) {
  const std::string own = own_ipv4();
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ASSERT_EQ(1, inet_pton(AF_INET, own.c_str(), &sa.sin_addr));
  // Both rules are asked directly first, the ordinary one and the tests' own, so a failure further
  // down can be told apart from a wrong judgement of the address.
  EXPECT_EQ(0, sockaddr_is_public(reinterpret_cast<struct sockaddr*>(&sa)));
  EXPECT_EQ(0, public_loopback_rule(reinterpret_cast<struct sockaddr*>(&sa)));

  HttpTestServerConfig cfg;
  cfg.listen_any = 1;
  HttpTestServer all;
  ASSERT_EQ(0, http_test_server_start(&all, &cfg));
  HtsReply admin = html("<head><title>admin</title>" + meta("og:title", "admin") + "</head>");
  admin.repeat = 1;
  http_test_server_add(&all, "/admin", admin);
  const std::string port = std::to_string(all.port);
  // The same address in three spellings: dotted, as one decimal number, and as an IPv4-mapped IPv6
  // address. For a.b.c.d the number is a*16777216 + b*65536 + c*256 + d, and ntohl is needed
  // because s_addr is kept in network byte order.
  const std::string hosts[] = {own, std::to_string(ntohl(sa.sin_addr.s_addr)), "[::ffff:" + own + "]"};
  PlainServer page;
  for (const std::string& host : hosts) {
    const std::string there = "http://" + host + ":" + port + "/admin";
    http_test_server_add(&page.server, "/to", hts_redirect(302, there));
    // Each spelling is tried as the link itself and as the target of a redirect, since a check of
    // the given link alone would miss the second.
    for (const std::string& link : {there, page.url("/to")}) {
      SCOPED_TRACE(link);
      Preview p;
      ASSERT_EQ(0, p.start(link));
      ASSERT_TRUE(p.wait_done());
      EXPECT_EQ(nullptr, p.lp->title);
      EXPECT_EQ(nullptr, p.lp->og_title);
      EXPECT_EQ(1, p.out.dones.load());
    }
  }
  EXPECT_EQ(0u, http_test_server_requests(&all).size());
  // One request for each of the three spellings, all for the redirect; the direct links do not
  // involve this server.
  EXPECT_EQ(3u, http_test_server_requests(&page.server).size());
  http_test_server_stop(&all);
}

// What a preview takes in is bounded: a linked file of unknown length is
// not saved (it could never be used) and ends at once instead of streaming
// to the disk; a page whose scan went wrong stops at the page limit.
TEST(LinkPreviewFetch, PagesAndLinkedFilesStopAtTheirLimits) {
  PlainServer s;
  std::string dir = temp_dir();
  HtsReply endless = hts_answer(200, pattern(200000, 8), {"Content-Type: video/mp4"});
  endless.no_length = 1;
  endless.stop = HTS_STOP_STALL;
  endless.stop_at = 100000;
  http_test_server_add(&s.server, "/video", endless);
  {
    Preview p;
    p.out.save_path = dir + "/video.mp4";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, p.start(s.url("/video")));
    ASSERT_TRUE(p.wait_done());
    // The stall would hold a saving fetch for its 15 s read time-out.
    EXPECT_LT(seconds_since(start), 10.0);
    // The owner is still asked once although the length is unknown, and agrees with a path; the
    // check below shows that no file comes of it.
    EXPECT_EQ(1, p.out.saves.load());
    struct stat st;
    EXPECT_NE(0, stat(p.out.save_path.c_str(), &st));
  }
  // The stalled reply is released before the server is used for the next page.
  http_test_server_release(&s.server);

  // The long tag stops the scan, so a finished scan cannot end this download, and the page is
  // 500000 bytes longer than the limit, so its own end cannot either.
  std::string page = "<head><meta name=\"keywords\" content=\"" + std::string(20000, 'k') + "\">" +
                     filler(LINK_PREVIEW_PAGE_MAX + 500000);
  http_test_server_add(&s.server, "/huge", html(page));
  {
    Preview p;
    ASSERT_EQ(0, p.start(s.url("/huge")));
    ASSERT_TRUE(p.wait_done());
    EXPECT_LE(p.lp->fed, (uint64_t)LINK_PREVIEW_PAGE_MAX);
    // The lower bound shows that the download went on well after the scan error and was ended by
    // the page limit, not by the error.
    EXPECT_GT(p.lp->fed, (uint64_t)LINK_PREVIEW_PAGE_MAX / 2);
  }
  remove_tree(dir);
}

}  // namespace
