// Thumbnails: the stored thumbnail and the one sent inside a message body,
// fitted into what the message's texts leave of its size budget.
#include <cstring>

#include "engine/records.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "services/image.h"

namespace {

constexpr int32_t kSideMax = 400;          // long side of the first pass
constexpr int32_t kSideMin = 200;          // smallest requested side; the side of small sent thumbnails
constexpr int32_t kSideLongText = 300;     // side when the texts take much of the budget
constexpr uint32_t kLongText = 10000;      // text + 512 above it: side 300
constexpr uint32_t kVeryLongText = 15000;  // text + 512 above it: side 200
constexpr float kAspectDefault = 1.5f;
constexpr float kAspectPortrait = 1.3f;
constexpr float kAspectPortraitOther = 1.25f;  // portrait thumbnails of other files (kind 10)
constexpr float kAspectFloor = 1.01f;
constexpr uint32_t kFlagLandscape = 0x40;  // fileflags: show the picture as landscape
constexpr uint32_t kFlagPortrait = 0x80;   // fileflags: show the picture as portrait
constexpr uint16_t kKindOther = 10;

int32_t clamp_side(uint16_t side) { return side < kSideMin ? kSideMin : side > kSideMax ? kSideMax : side; }

uint32_t text_size(const char* text) { return text ? (uint32_t)strlen(text) + 1 : 0; }

// The budget limited to 0..max; outside that range the budget counts as none.
uint32_t target_in(int32_t budget, int32_t max) { return budget >= 0 && budget <= max ? (uint32_t)budget : max; }

// The sent thumbnail's settings over o.
void sent_settings(ImageOptions* o, int32_t budget, int32_t full_pair, const RichInfo* rich) {
  o->target_bytes = target_in(budget, THUMB_SENT_MAX);
  o->quality = 60;
  if (full_pair) return;
  o->blur_percent = 2;
  o->quality = 35;
  o->max_long_side = (uint16_t)(rich && rich->thumbnail_side ? clamp_side(rich->thumbnail_side) : kSideMin);
}

}  // namespace

uint32_t bundle_text_size(const RichInfo* rich) {
  if (!rich) return 0;
  if (rich->datalen) return (uint32_t)rich->datalen;
  return text_size(rich->message) + text_size(rich->title) + text_size(rich->subtitle) + text_size(rich->footer) +
         text_size(rich->custom) + text_size(rich->fileurl);
}

void thumbnail_settings(int32_t width, int32_t height, int32_t stored, int32_t sent, int32_t full_pair, RichInfo* rich,
                        ImageOptions* first, ImageOptions* second) {
  uint32_t text = bundle_text_size(rich);
  int32_t budget = (int32_t)(THUMB_BUDGET - text);
  ImageOptions o;
  memset(&o, 0, sizeof o);
  memset(second, 0, sizeof *second);
  o.format = IMAGE_FORMAT_JPEG;
  o.quality = 75;
  o.target_bytes = target_in(budget, THUMB_STORED_MAX);
  int32_t side = rich && rich->thumbnail_side ? clamp_side(rich->thumbnail_side) : kSideMax;
  if (text + 512 > kLongText && side > kSideLongText) side = kSideLongText;
  if (text + 512 > kVeryLongText && side > kSideMin) side = kSideMin;
  bool own_aspect = rich && rich->aspect >= 1;
  float aspect = own_aspect ? (float)rich->aspect : kAspectDefault;
  o.max_long_side = (uint16_t)side;
  bool portrait = width < height;
  uint32_t flags = rich ? rich->fileflags : 0;
  if (portrait && (flags & kFlagLandscape)) {
    rich->fileflags &= ~kFlagPortrait;
    portrait = false;
    o.max_width = (uint16_t)side;
    o.max_height = (uint16_t)(int32_t)((float)side / aspect);
    o.max_long_side = 0;
  } else if (!portrait && (flags & kFlagPortrait)) {
    rich->fileflags &= ~kFlagLandscape;
    portrait = true;
    o.max_height = (uint16_t)side;
    o.max_width = (uint16_t)(int32_t)((float)side / aspect);
    o.max_long_side = 0;
  }
  if (portrait) {
    aspect = rich && rich->filetype == kKindOther ? kAspectPortraitOther : kAspectPortrait;
    if (own_aspect) aspect = (float)rich->aspect;
    if (aspect > 1 && rich) {
      if (!str_is_blank(rich->title)) aspect -= 0.1f;
      if (!str_is_blank(rich->subtitle)) aspect -= 0.1f;
      if (!str_is_blank(rich->message)) aspect -= 0.1f;
      if (aspect < kAspectFloor) aspect = kAspectFloor;
    }
  }
  o.aspect_limit = aspect;
  if (!stored) sent_settings(&o, budget, full_pair, rich);
  *first = o;
  if (!stored || !sent) return;
  first->keep_result = 1;
  *second = o;
  second->blur_percent = 0;
  sent_settings(second, budget, full_pair, rich);
}

int32_t create_thumbnails(gdImagePtr image, Blob* stored, Blob* sent, int32_t full_pair, RichInfo* rich) {
  if (!image) {
    LOG_E("*** BUG *** create_thumbnails: img empty\n");
    return -1;
  }
  if (!stored && !sent) return -1;
  ImageOptions first, second;
  thumbnail_settings(gdImageSX(image), gdImageSY(image), stored != nullptr, sent != nullptr, full_pair, rich, &first,
                     &second);
  image_process(image, &first, stored ? stored : sent);
  if (!stored || !sent) return 0;
  gdImagePtr small = static_cast<gdImagePtr>(first.result);
  if (small) image_process(small, &second, sent);
  if (small != image) image_destroy(small);
  return 0;
}
