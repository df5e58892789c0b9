// Group calls over a selective forwarding unit. The engine's receive path
// reaches them through groupcall_process_message (engine/upcalls.h).
#pragma once

#include "engine/upcalls.h"
