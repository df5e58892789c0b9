// File transfers. The engine's life cycle stops them through
// file_transfer_stop_all; the store asks a message's transfer mode and
// registers its transfer through file_transfer_get_mode and
// file_transfer_add_message (all declared in engine/upcalls.h).
#pragma once

#include "engine/upcalls.h"
