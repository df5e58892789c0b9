// The services' areas and their registration with an engine.
#include "services/areas.h"

#include <cstdint>

#include "engine/capi.h"
#include "services/file_transfer.h"
#include "services/http.h"
#include "services/image.h"
#include "services/link_preview.h"
#include "services/location.h"
#include "services/phone_sync.h"

namespace {

// Location thresholds and profile-picture limits an engine starts with.
constexpr uint32_t kLocationMinDistance = 200;
constexpr uint32_t kLocationShareDistance = 50;
constexpr uint32_t kLocationMinInterval = 15;
constexpr uint32_t kPictureSide = 800;
constexpr uint32_t kThumbnailSide = 128;

// The areas keep no state of their own: one of each serves every engine.
LocationService g_location;
FileTransferService g_file_transfer;
ProfileImageService g_profile_images;
PhoneService g_phone;
ImageService g_images;
LinkPreviewService g_link_previews;
HttpService g_http;

}  // namespace

void services_setup(CAPI* engine) {
  http_init();
  image_area_set(&g_images);
  link_preview_area_set(&g_link_previews);
  http_area_set(&g_http);
  engine->areas.location = &g_location;
  engine->areas.file_transfer = &g_file_transfer;
  engine->areas.profile_images = &g_profile_images;
  engine->areas.phone = &g_phone;
  g_location.set_params(engine, kLocationMinDistance, kLocationShareDistance, kLocationMinInterval);
  g_profile_images.set_limits(engine, kPictureSide, kPictureSide, 0, 0, 0);
  g_profile_images.set_limits(engine, kThumbnailSide, kThumbnailSide, 0, 0, 1);
}
