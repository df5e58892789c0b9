// File transfers. The engine's life cycle stops them through
// file_transfer_stop_all (engine/upcalls.h).
#pragma once

#include "engine/upcalls.h"
