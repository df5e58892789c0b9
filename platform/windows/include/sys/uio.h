// Stand-in for <sys/uio.h>: struct iovec and writev come from compat.h.
#pragma once
#include "platform/windows/compat.h"
