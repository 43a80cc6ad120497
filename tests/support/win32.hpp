#pragma once
// <windows.h> for the tests, without its min and max macros (which break
// std::min and std::numeric_limits) and the parts no test uses.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
