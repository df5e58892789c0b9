// Message bundles: a message with its decoded rich content, completed
// before it reaches the application (DBApp::prepare_message_bundle hands it
// to on_message_bundle of the application's listener).
#pragma once

#include <cstdint>

#include "engine/records.h"

enum : uint32_t {
  RICH_LOCAL_THUMBNAIL = 0x10000,  // RichInfo::localflags: a thumbnail is present
  RICH_LOCAL_LOCATION = 0x20000,   // RichInfo::localflags: a location is present
  BUNDLE_EXTENSION_MAX = 16,       // extension buffer of a file URL
};

// Completes a decoded record: the file type from the message's file path
// when rich has none; MSG_FLAG_FILE_DONE cleared in params when no regular
// file is at rich->filepath; has_location set for a valid lat/lon, and the
// local flags of a location and of a (non-empty) thumbnail.
void finish_bundle(MessageParams* params, RichInfo* rich);
