// Stand-in for <fnmatch.h>: win_fnmatch of the Windows layer.
#pragma once
#include "platform/windows/compat.h"
