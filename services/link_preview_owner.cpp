// The owner's side of a link preview: the record made with the owner's part
// filled, and the view of what the fetch found.
#include <cstdlib>
#include <cstring>

#include "services/link_preview.h"

LinkPreview* link_preview_new(uint32_t image_limit, uint64_t mid, uint32_t flags, Blob* link, void* owner) {
  // Zeroing matters: link_preview_start leaves the request's other fields as they are, and a
  // save_fd of 0 means no open file.
  LinkPreview* lp = static_cast<LinkPreview*>(calloc(1, sizeof(LinkPreview)));
  if (!lp) return nullptr;
  lp->image_limit = image_limit;
  lp->app_mid = mid;
  lp->app_flags = flags;
  lp->app_owner = owner;
  if (link) {
    lp->app_link = *link;
    // The bytes now belong to the record; emptying the caller's Blob leaves a single owner.
    memset(link, 0, sizeof *link);
  }
  return lp;
}

// Copies no text or image: the pointers lead into the record and end with link_preview_free.
void link_preview_view(LinkPreview* lp, LinkPreviewView* view) {
  memset(view, 0, sizeof *view);
  view->mid = lp->app_mid;
  view->flags = lp->app_flags;
  view->link = &lp->app_link;
  view->owner = lp->app_owner;
  view->title = lp->title;
  view->description = lp->description;
  view->og_title = lp->og_title;
  view->og_description = lp->og_description;
  view->og_type = lp->og_type;
  view->image = lp->image_data;
  view->image_length = lp->image_data ? lp->image_length : 0;
  view->mime_kind = lp->mime_kind;
  view->mime_sub_kind = lp->mime_sub_kind;
  view->content_type = lp->content_type;
  view->content_length = lp->content_length;
  view->file_name = lp->file_name;
  // Passed by address so the owner can set the path during LINK_PREVIEW_SAVE; open_save_file reads
  // it right after that callback.
  view->save_path = &lp->save_path;
}
