// The fetch of a link preview: the page request on a thread of its own, its
// headers (an HTML page is scanned, another kind is saved where the owner
// says or refused), its body into the scanner or the save file, and at its
// end the preview image into memory with the page's final URL as Referer.
// Every request reaches public addresses only (HTTP_PUBLIC_ONLY: a link or
// a redirect to the user's own machine or network fetches nothing), and
// what it takes in is bounded (LINK_PREVIEW_PAGE_MAX, LINK_PREVIEW_FILE_MAX).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/classify.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/url.h"
#include "services/link_preview.h"

namespace {

// Web sites see this User-Agent; it is part of the fetch's interface.
const char kUserAgent[] = "WhatsApp/2.22.15.74 A";
const uint32_t kTimeoutMs = 15000;       // connect, headers, each body read
const uint32_t kTotalTimeoutMs = 30000;  // the whole response
const int32_t kPageRedirectLimit = 5;
const int32_t kImageRedirectLimit = 2;

void set_request(HttpRequest* req, LinkPreview* lp, const char* url, int32_t redirect_limit) {
  req->url = url;
  req->user_agent = kUserAgent;
  req->connect_timeout = kTimeoutMs;
  req->header_timeout = (int32_t)kTimeoutMs;
  req->body_timeout = (int32_t)kTimeoutMs;
  req->total_timeout = kTotalTimeoutMs;
  req->redirect_limit = redirect_limit;
  req->flags = HTTP_PUBLIC_ONLY;
  req->user_data = lp;
}

LinkPreview* preview_of(HttpRequest* req) { return static_cast<LinkPreview*>(req->user_data); }

// ---- The page ----------------------------------------------------------------------

// Opens the save file of a non-HTML link once the callback consented. A
// file of unknown length, or longer than LINK_PREVIEW_FILE_MAX, is not
// saved: only one of its announced length is ever used. The file saved
// into is the preview's own (file_open_regular_rw): a link, a FIFO or a
// second name of another file at the save path is not written through,
// and the download is refused. 0, or -1 to refuse the download.
int open_save_file(LinkPreview* lp) {
  if (lp->callback(LINK_PREVIEW_SAVE, lp) < 0 || str_is_blank(lp->save_path)) return -1;
  if (lp->content_length <= 0 || lp->content_length > LINK_PREVIEW_FILE_MAX) return -1;
  int fd = file_open_regular_rw(lp->save_path);
  if (fd < 1 || ftruncate(fd, 0) != 0) {
    LOG_E("link preview: unable to open the save file %s: %s (errno %d)\n", lp->save_path, strerror(errno), errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  lp->save_fd = fd;
  return 0;
}

int link_preview_page_headers(HttpRequest* req, int, const HttpResponseInfo* info) {
  LinkPreview* lp = preview_of(req);
  if (info->status != 200) {
    lp->result = -1;
    return -1;
  }
  lp->result = 0;
  lp->mime_kind = info->mime_kind;
  lp->mime_sub_kind = info->mime_sub_kind;
  str_assign_n(&lp->content_type, info->content_type, (int)str_length(info->content_type));
  str_assign_n(&lp->file_name, info->file_name, (int)str_length(info->file_name));
  lp->content_length = info->length;
  if (lp->mime_kind == MIME_TEXT && lp->mime_sub_kind == MIME_SUB_HTML) {
    lp->scanning = 1;
    if (link_preview_init(lp) != 0) LOG_E("link preview: no memory for the page scanner\n");
    return 0;
  }
  return open_save_file(lp);
}

// Writes a piece of a linked file. 0, or -1 when the save failed.
int save_piece(LinkPreview* lp, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(lp->save_fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_E("link preview: saving the linked file failed: %s (errno %d)\n", strerror(errno), errno);
      return -1;
    }
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

int link_preview_page_data(HttpRequest* req, int state, int, const char* data, size_t len) {
  LinkPreview* lp = preview_of(req);
  if (state != HTTP_STATE_BODY || !data || len == 0) return 0;
  // The scanner knowing enough ends the download; a scan error lets it run
  // on, up to LINK_PREVIEW_PAGE_MAX bytes.
  if (lp->scanning) {
    if (lp->fed + len > LINK_PREVIEW_PAGE_MAX) return -1;
    return link_preview_feed(lp, data, len) == 1 ? -1 : 0;
  }
  if (lp->save_fd > 0) return save_piece(lp, data, len);
  return 0;
}

// ---- The image ---------------------------------------------------------------------

int link_preview_image_headers(HttpRequest* req, int, const HttpResponseInfo* info) {
  LinkPreview* lp = preview_of(req);
  // An image of unknown length could be any size: it is not used.
  if (info->length <= 0 || info->length > (int64_t)lp->image_limit) return -1;
  uint8_t* data = static_cast<uint8_t*>(malloc((size_t)info->length));
  if (!data) return -1;
  free(lp->image_data);
  lp->image_data = data;
  lp->image_length = 0;
  lp->image_capacity = (uint32_t)info->length;
  lp->mime_kind = info->mime_kind;
  lp->mime_sub_kind = info->mime_sub_kind;
  return 0;
}

int link_preview_image_data(HttpRequest* req, int state, int, const char* data, size_t len) {
  LinkPreview* lp = preview_of(req);
  if (state != HTTP_STATE_BODY || !data || len == 0) return 0;
  if (!lp->image_data || len > lp->image_capacity - lp->image_length) return -1;
  memcpy(lp->image_data + lp->image_length, data, len);
  lp->image_length += (uint32_t)len;
  return 0;
}

// The final URL as a Referer: up to its first control byte, so that no text
// of the link can add header lines. A heap copy, or none.
char* referer_of(const char* final_url) {
  if (!final_url) return nullptr;
  size_t n = 0;
  while (final_url[n] && (unsigned char)final_url[n] >= 0x20 && final_url[n] != 0x7f) n++;
  return n ? strndup(final_url, n) : nullptr;
}

// Fetches og:image into memory on this thread; an image that did not come
// whole is dropped. The request is the record's, zero since it was made but
// for a cancel, which it keeps.
void fetch_image(LinkPreview* lp, const char* page_url) {
  HttpRequest* image = &lp->image_request;
  set_request(image, lp, lp->og_image, kImageRedirectLimit);
  char* referer = referer_of(page_url);
  image->referer = referer;
  image->status_cb = link_preview_image_headers;
  image->data_cb = link_preview_image_data;
  http_request(image);
  free(referer);
  if (lp->image_length < lp->image_capacity || !lp->image_data) {
    free(lp->image_data);
    lp->image_data = nullptr;
    lp->image_length = lp->image_capacity = 0;
  }
}

// The page's done callback: the findings are completed, the image fetched
// when there is one to fetch, and the owner told once.
void link_preview_page_done(HttpRequest* req) {
  LinkPreview* lp = preview_of(req);
  const bool cancelled = __atomic_load_n(&req->cancel, __ATOMIC_ACQUIRE) != 0;
  if (lp->scanning && !cancelled) {
    link_preview_finish(lp);
    // The final URL is valid only during this call: the image request runs
    // here.
    if (lp->image_limit >= LINK_PREVIEW_IMAGE_MIN && !str_is_blank(lp->og_image)) fetch_image(lp, req->final_url);
  }
  // The owner may free the record, and the request in it, from here on.
  lp->callback(LINK_PREVIEW_DONE, lp);
}

}  // namespace

int link_preview_start(LinkPreview* lp, const char* link, LinkPreviewCallback callback) {
  if (str_is_blank(link) || !is_http_url(skip_space(link))) return -1;
  lp->callback = callback;
  lp->result = -1;
  lp->content_length = -1;
  // The request is zero since the record was made, but for a cancel asked
  // before this start, which it keeps: the request then ends at once.
  HttpRequest* req = &lp->request;
  set_request(req, lp, link, kPageRedirectLimit);
  req->status_cb = link_preview_page_headers;
  req->data_cb = link_preview_page_data;
  req->done_cb = link_preview_page_done;
  req->embedded = 1;
  return http_request_thread(req, 1) == 0 ? 0 : -1;
}

void link_preview_cancel(LinkPreview* lp) {
  http_request_cancel(&lp->request);
  http_request_cancel(&lp->image_request);
}

void link_preview_free(LinkPreview* lp) {
  if (!lp) return;
  free(lp->file_name);
  free(lp->content_type);
  if (lp->pool) link_preview_scanner_free(lp);
  free(lp->image_data);
  if (lp->save_fd > 0) close(lp->save_fd);
  free(lp);
}
