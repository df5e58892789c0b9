// The streaming HTML scanner of link previews. Outside a tag it looks only
// for the openers that matter ("<meta " and "<body" before the body, "<img "
// in it); a tag found so is collected up to its ">" and taken. Position
// checks between the pieces of the scan stop it once enough is known.
//
// The findings do not depend on where the chunks are cut: a tag in progress
// continues with the next chunk, an opener cut by a chunk's end is carried
// into the next one (and only such an opener), and the stop window counts
// stream positions.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "runtime/url.h"
#include "runtime/utf8.h"
#include "services/link_preview.h"

namespace {

const uint32_t kPoolFirst = 20480;
const uint32_t kPoolGrowth = 1024;
const size_t kPropertySize = 128;  // property and name values: up to 127 bytes
const size_t kContentSize = 1023;  // content values: up to 1022 bytes
const size_t kSourceSize = 256;    // img sources: up to 255 bytes

// The openers looked for outside a tag (lower case).
struct Opener {
  const char* text;
  size_t len;
};
const Opener kMeta = {"<meta ", 6};
const Opener kImg = {"<img ", 5};
const Opener kBody = {"<body", 5};

// A meta field: a text or a number of the record.
struct MetaField {
  const char* property;
  char* LinkPreview::*text;
  uint32_t LinkPreview::*number;
};

const MetaField kOpenGraph[] = {
    {"og:title", &LinkPreview::og_title, nullptr},
    {"og:description", &LinkPreview::og_description, nullptr},
    {"og:url", &LinkPreview::og_url, nullptr},
    {"og:site_name", &LinkPreview::og_site_name, nullptr},
    {"og:type", &LinkPreview::og_type, nullptr},
    {"og:image", &LinkPreview::og_image, nullptr},
    {"og:image:width", nullptr, &LinkPreview::og_image_width},
    {"og:image:height", nullptr, &LinkPreview::og_image_height},
    {"og:video:url", &LinkPreview::og_video_url, nullptr},
    {"og:video:width", nullptr, &LinkPreview::og_video_width},
    {"og:video:height", nullptr, &LinkPreview::og_video_height},
    {"og:video:duration", nullptr, &LinkPreview::og_video_duration},
    {"al:ios:url", &LinkPreview::al_ios_url, nullptr},
    {"al:android:url", &LinkPreview::al_android_url, nullptr},
    {"al:web:url", &LinkPreview::al_web_url, nullptr},
};
const MetaField kByName[] = {
    {"title", &LinkPreview::title, nullptr},
    {"description", &LinkPreview::description, nullptr},
};

// Every found text, for clearing and logging.
char* LinkPreview::*const kTexts[] = {
    &LinkPreview::logo_image, &LinkPreview::https_image,    &LinkPreview::title,        &LinkPreview::description,
    &LinkPreview::og_title,   &LinkPreview::og_description, &LinkPreview::og_url,       &LinkPreview::og_site_name,
    &LinkPreview::og_type,    &LinkPreview::og_image,       &LinkPreview::og_video_url, &LinkPreview::al_android_url,
    &LinkPreview::al_ios_url, &LinkPreview::al_web_url,
};

inline int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Whether the n bytes at text equal the pattern's first n bytes, ignoring
// ASCII case.
bool same_case(const char* text, const char* pattern, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (lower((unsigned char)text[i]) != lower((unsigned char)pattern[i])) return false;
  }
  return true;
}

// The first place of the pattern (plen bytes) in the n bytes at text,
// ignoring ASCII case; a NUL is a byte like any other. None when absent.
const char* find_case(const char* text, size_t n, const char* pattern, size_t plen) {
  if (plen == 0 || plen > n) return nullptr;
  int first = lower((unsigned char)pattern[0]);
  const char* last = text + (n - plen);
  for (const char* p = text; p <= last; p++) {
    if (lower((unsigned char)*p) == first && same_case(p + 1, pattern + 1, plen - 1)) return p;
  }
  return nullptr;
}

bool contains_case(const char* text, const char* pattern) {
  return find_case(text, strlen(text), pattern, strlen(pattern)) != nullptr;
}

bool field_found(const LinkPreview* lp, const MetaField* f) {
  return f->text ? lp->*f->text != nullptr : lp->*f->number != 0;
}

// Every Open Graph field but the video duration is known.
bool og_complete(const LinkPreview* lp) {
  for (const MetaField& f : kOpenGraph) {
    if (strncmp(f.property, "og:", 3) != 0 || f.number == &LinkPreview::og_video_duration) continue;
    if (!field_found(lp, &f)) return false;
  }
  return true;
}

bool app_links_complete(const LinkPreview* lp) { return lp->al_ios_url && lp->al_android_url && lp->al_web_url; }

uint64_t stop_window(const LinkPreview* lp) {
  return lp->in_body ? LINK_PREVIEW_BODY_WINDOW : LINK_PREVIEW_HEAD_WINDOW;
}

// The checks made before each piece of the scan, at stream position pos:
// true when enough is known. The stop mark is the first position where every
// Open Graph field but the video duration was known, or the body had begun.
bool stop_due(LinkPreview* lp, uint64_t pos) {
  if (lp->in_body && lp->https_image) return true;
  if (!lp->in_body && !og_complete(lp)) return false;
  if (!lp->stop_mark) lp->stop_mark = pos;
  if (!lp->in_body && app_links_complete(lp)) return true;
  return pos - lp->stop_mark > stop_window(lp);
}

// The opener that begins at p with all of it within avail bytes; none
// otherwise, and *cut tells whether the avail bytes begin an opener.
const Opener* opener_at(const LinkPreview* lp, const char* p, size_t avail, bool* cut) {
  const Opener* body_list[] = {&kImg};
  const Opener* head_list[] = {&kMeta, &kBody};
  const Opener* const* list = lp->in_body ? body_list : head_list;
  size_t count = lp->in_body ? 1 : 2;
  *cut = false;
  for (size_t k = 0; k < count; k++) {
    const Opener* o = list[k];
    if (avail >= o->len) {
      if (same_case(p, o->text, o->len)) return o;
    } else if (same_case(p, o->text, avail)) {
      *cut = true;
    }
  }
  return nullptr;
}

void keep_carry(LinkPreview* lp, const char* p, size_t n) {
  memcpy(lp->carry, p, n);
  lp->carry_len = (uint32_t)n;
}

// Outside a tag: the first opener from *i on. Found: *i moves past it. Not
// found: *i becomes n, and an opener's beginning cut by the chunk's end is
// carried.
const Opener* find_opener(LinkPreview* lp, const char* bytes, size_t n, size_t* i) {
  const char* end = bytes + n;
  const char* p = bytes + *i;
  *i = n;
  while (p < end && (p = static_cast<const char*>(memchr(p, '<', (size_t)(end - p))))) {
    bool cut;
    const Opener* o = opener_at(lp, p, (size_t)(end - p), &cut);
    if (o) {
      *i = (size_t)(p - bytes) + o->len;
      return o;
    }
    if (cut) {
      keep_carry(lp, p, (size_t)(end - p));
      break;
    }
    p++;
  }
  return nullptr;
}

// An opener (its bytes at text) was passed: a tag begins with it, or the
// body begins. 1 when the scan is done (the body begins with og:image
// known), else 0.
int take_opener(LinkPreview* lp, const Opener* o, const char* text) {
  if (o == &kBody) {
    if (lp->og_image) return 1;
    lp->in_body = 1;
    lp->tag_len = 0;
    return 0;
  }
  memcpy(lp->tag, text, o->len);
  lp->tag_len = (uint32_t)o->len;
  return 0;
}

// The start of a chunk after an opener was cut: the carried bytes and the
// chunk's first ones may complete it. *i: where the scan goes on. 1 done,
// 2 the whole chunk still only begins the opener (carried on), 0 go on.
int resume_carry(LinkPreview* lp, const char* bytes, size_t n, size_t* i) {
  char joined[2 * LINK_PREVIEW_CARRY_MAX];
  size_t have = lp->carry_len;
  size_t take = n < sizeof joined - have ? n : sizeof joined - have;
  memcpy(joined, lp->carry, have);
  memcpy(joined + have, bytes, take);
  lp->carry_len = 0;
  *i = 0;
  bool cut;
  const Opener* o = opener_at(lp, joined, have + take, &cut);
  if (o) {
    *i = o->len - have;
    return take_opener(lp, o, joined);
  }
  if (!cut) return 0;
  // Still shorter than an opener: the chunk was all of it.
  keep_carry(lp, joined, have + take);
  *i = n;
  return 2;
}

// Takes a complete tag (NUL-terminated at tag_len). 1 when the scan is done.
int take_tag(LinkPreview* lp) {
  int r = 0;
  if (lp->in_body) {
    r = link_preview_img(lp, lp->tag, lp->tag_len) == 1;
  } else {
    link_preview_meta(lp, lp->tag, lp->tag_len);
  }
  lp->tag_len = 0;
  return r;
}

// Inside a tag: appends bytes up to the first of its ">", a "base64" in a
// body tag (the tag is dropped), the tag's size limit, or the last position
// the stop window allows. 1 done, 0 go on, -1 the tag grew too long.
int scan_tag(LinkPreview* lp, const char* bytes, size_t n, size_t* i, uint64_t base) {
  if (lp->tag_len > LINK_PREVIEW_TAG_MAX) {
    LOG_E("link preview: a tag longer than %u bytes, page scan stopped\n", (unsigned)LINK_PREVIEW_TAG_MAX);
    return -1;
  }
  size_t avail = n - *i;
  size_t room = LINK_PREVIEW_TAG_MAX + 1 - lp->tag_len;
  if (avail > room) avail = room;
  if (lp->stop_mark) {
    // stop_due let this position pass, so the last one allowed is not before it.
    uint64_t allowed = lp->stop_mark + stop_window(lp) - (base + *i) + 1;
    if (allowed < avail) avail = (size_t)allowed;
  }
  const char* p = bytes + *i;
  const char* gt = static_cast<const char*>(memchr(p, '>', avail));
  size_t seg = gt ? (size_t)(gt - p) + 1 : avail;
  size_t old = lp->tag_len;
  memcpy(lp->tag + old, p, seg);
  if (lp->in_body) {
    // Only a "base64" that ends in the new bytes is new.
    size_t from = old > 5 ? old - 5 : 0;
    const char* b = find_case(lp->tag + from, old + seg - from, "base64", 6);
    if (b) {
      *i += (size_t)(b + 6 - lp->tag) - old;
      lp->tag_len = 0;
      return 0;
    }
  }
  lp->tag_len = (uint32_t)(old + seg);
  *i += seg;
  if (!gt) return 0;
  lp->tag[lp->tag_len] = 0;
  return take_tag(lp);
}

int link_preview_scan(LinkPreview* lp, const char* bytes, size_t n) {
  uint64_t base = lp->fed;
  lp->fed += n;
  // A tag that grew too long ended the scan for good.
  if (lp->tag_len > LINK_PREVIEW_TAG_MAX) return -1;
  size_t i = 0;
  if (lp->carry_len) {
    int r = resume_carry(lp, bytes, n, &i);
    if (r) return r == 1 ? 1 : 0;
  }
  while (i < n) {
    if (stop_due(lp, base + i)) return 1;
    if (lp->tag_len) {
      int r = scan_tag(lp, bytes, n, &i, base);
      if (r) return r;
      continue;
    }
    const Opener* o = find_opener(lp, bytes, n, &i);
    if (!o) break;
    if (take_opener(lp, o, bytes + i - o->len)) return 1;
  }
  return 0;
}

// Stores a content value into an empty field: a number as its decimal
// value; a text made valid UTF-8, form-decoded unless it is an http(s) URL,
// entity-decoded and copied into the pool.
void store_value(LinkPreview* lp, const MetaField* f, char* value, size_t n) {
  utf8_sanitize(value, n);
  if (f->number) {
    lp->*f->number = (uint32_t)atoi(value);
    return;
  }
  if (!is_http_url(value)) url_decode(value, value);
  html_entity_decode(value, value, 0);
  lp->*f->text = allocpool_strdup(lp->pool, value);
}

const MetaField* field_named(const MetaField* table, size_t count, const char* key) {
  for (size_t k = 0; k < count; k++) {
    if (strcasecmp(table[k].property, key) == 0) return &table[k];
  }
  return nullptr;
}

}  // namespace

int html_tag_attr(const char* tag, size_t len, const char* name, char* out, size_t size) {
  if (!tag || !name || !out || size == 0) return -1;
  len = strnlen(tag, len);
  size_t name_len = strlen(name);
  const char* at = find_case(tag, len, name, name_len);
  if (!at) return -1;
  const char* end = tag + len;
  const char* p = at + name_len;
  while (p < end && is_space_byte((unsigned char)*p)) p++;
  if (p == end || *p != '=') return -1;
  p++;
  while (p < end && is_space_byte((unsigned char)*p)) p++;
  if (p == end || *p == '>') return -1;
  char quote = 0;
  if (*p == '"' || *p == '\'') quote = *p++;
  const char* value = p;
  while (p < end && *p != '>' && (quote ? *p != quote : !is_space_byte((unsigned char)*p))) p++;
  size_t n = (size_t)(p - value);
  if (n > size - 1) n = size - 1;
  memcpy(out, value, n);
  out[n] = 0;
  return (int)n;
}

int link_preview_meta(LinkPreview* lp, const char* tag, size_t len) {
  if (len < kMeta.len || !same_case(tag, kMeta.text, kMeta.len)) return -1;
  char key[kPropertySize];
  const MetaField* f;
  if (html_tag_attr(tag, len, "property", key, sizeof key) >= 0) {
    // Any other property is ignored, whatever name the tag also has.
    f = field_named(kOpenGraph, sizeof kOpenGraph / sizeof kOpenGraph[0], key);
  } else if (html_tag_attr(tag, len, "name", key, sizeof key) >= 0) {
    f = field_named(kByName, sizeof kByName / sizeof kByName[0], key);
  } else {
    return -1;
  }
  if (!f || field_found(lp, f)) return 0;
  char value[kContentSize];
  int n = html_tag_attr(tag, len, "content", value, sizeof value);
  if (n >= 0) store_value(lp, f, value, (size_t)n);
  return 0;
}

int link_preview_img(LinkPreview* lp, const char* tag, size_t len) {
  if (len < kImg.len || !same_case(tag, kImg.text, kImg.len)) return -1;
  char src[kSourceSize];
  if (html_tag_attr(tag, len, "src", src, sizeof src) < 0) return -1;
  url_decode(src, src);
  html_entity_decode(src, src, 0);
  if (contains_case(src, "base64") || !contains_case(src, "https:")) return 0;
  char* copy = allocpool_strdup(lp->pool, src);
  if (!copy) return 0;
  if (contains_case(src, "logo")) {
    lp->logo_image = copy;
    return 0;
  }
  lp->https_image = copy;
  return 1;
}

int link_preview_init(LinkPreview* lp) {
  if (lp->initialised) return 0;
  lp->pool = allocpool_create(kPoolFirst, kPoolGrowth);
  if (!lp->pool) return -1;
  lp->tag = static_cast<char*>(allocpool_alloc(lp->pool, LINK_PREVIEW_TAG_SIZE));
  if (!lp->tag) {
    allocpool_cleanup(lp->pool);
    lp->pool = nullptr;
    return -1;
  }
  lp->tag_len = lp->carry_len = 0;
  lp->fed = lp->stop_mark = 0;
  lp->in_body = lp->finished = 0;
  lp->initialised = 1;
  return 0;
}

int link_preview_feed(LinkPreview* lp, const char* bytes, size_t n) {
  if (!lp->initialised) return -1;
  if (lp->finished) return 1;
  int r = link_preview_scan(lp, bytes, n);
  if (r == 1) link_preview_finish(lp);
  return r;
}

void link_preview_finish(LinkPreview* lp) {
  if (lp->finished) return;
  lp->finished = 1;
  if (!lp->og_title) lp->og_title = lp->title;
  if (!lp->og_description) lp->og_description = lp->description;
  if (!lp->og_image) lp->og_image = lp->https_image ? lp->https_image : lp->logo_image;
}

void link_preview_scanner_free(LinkPreview* lp) {
  allocpool_cleanup(lp->pool);
  lp->pool = nullptr;
  lp->tag = nullptr;
  lp->tag_len = 0;
  lp->initialised = 0;
  for (char* LinkPreview::*field : kTexts) lp->*field = nullptr;
}

int link_preview_test(const char* path) {
  uint32_t size = 0;
  char* page = read_file(path, &size);
  if (!page) {
    LOG_E("link preview test: cannot read %s\n", path);
    return -1;
  }
  LinkPreview* lp = static_cast<LinkPreview*>(calloc(1, sizeof *lp));
  if (!lp || link_preview_init(lp) != 0) {
    free(lp);
    free(page);
    return -1;
  }
  int r = 0;
  for (uint32_t at = 0; at < size && r == 0;) {
    uint32_t n = random_range(1023, 8192);
    if (n > size - at) n = size - at;
    r = link_preview_feed(lp, page + at, n);
    at += n;
  }
  link_preview_finish(lp);
  LOG_E("link preview test: %s: scan %d after %llu bytes\n", path, r, (unsigned long long)lp->fed);
  LOG_E("link preview test: title(%s) description(%s) image(%s) url(%s) site(%s) type(%s)\n",
        lp->og_title ? lp->og_title : "", lp->og_description ? lp->og_description : "",
        lp->og_image ? lp->og_image : "", lp->og_url ? lp->og_url : "", lp->og_site_name ? lp->og_site_name : "",
        lp->og_type ? lp->og_type : "");
  link_preview_scanner_free(lp);
  free(lp);
  free(page);
  return 0;
}
