// The entry's DPI call: found at run time, called with 1, harmless when the
// library or the function is missing, and changing nothing after Qt 6 has
// made the process per-monitor aware.

#include "app/dpi.hpp"
#include "app/win32/dpi_win32.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "win_test_support.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// The process's awareness as Shcore reports it, or -1 when it cannot say.
int process_dpi_awareness() {
    HMODULE shcore = LoadLibraryW(L"Shcore.dll");
    if (!shcore) return -1;
    using GetAwareness = HRESULT(WINAPI*)(HANDLE, int*);
    auto get = reinterpret_cast<GetAwareness>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetProcessDpiAwareness")));
    int value = -1;
    if (!get || FAILED(get(nullptr, &value))) value = -1;
    FreeLibrary(shcore);
    return value;
}

TEST(DpiAwareness, CalledWithSystemAwarenessThroughRunTimeLookup) {
    // Held loaded, so that the stand-in keeps what it recorded after the
    // call has let go of it.
    HMODULE fake = LoadLibraryW(L"morvane_fake_shcore.dll");
    ASSERT_NE(fake, nullptr);
    using Recorded = int (*)();
    auto recorded = reinterpret_cast<Recorded>(reinterpret_cast<void*>(GetProcAddress(fake, "morvane_recorded_awareness")));
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded(), -1);
    EXPECT_TRUE(call_set_process_dpi_awareness(L"morvane_fake_shcore.dll"));
    EXPECT_EQ(recorded(), 1);  // PROCESS_SYSTEM_DPI_AWARE
    FreeLibrary(fake);
}

TEST(DpiAwareness, MissingLibraryOrFunctionIsIgnored) {
    EXPECT_FALSE(call_set_process_dpi_awareness(L"morvane-no-such-library.dll"));
    EXPECT_FALSE(call_set_process_dpi_awareness(L"kernel32.dll"));  // present, but without the function
}

// What Qt 6 does when the application object is made: ask for per-monitor
// v2 awareness. Found at run time, as older headers lack the names.
bool request_per_monitor_v2() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) return false;
    using SetContext = BOOL(WINAPI*)(HANDLE);
    auto set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    return set && set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

TEST(DpiAwareness, CalledAfterQtItLeavesPerMonitorAwareness) {
    // The entry's order: Qt's request first, then ours, which Windows
    // refuses because an awareness is set; the window stays sharp on every
    // monitor. (Wine makes every process per-monitor aware and refuses
    // changes, so there only the end state is seen.)
    const bool qt_request = request_per_monitor_v2();
    if (!testing::running_under_wine()) {
        EXPECT_TRUE(qt_request);
    }
    make_dpi_aware();
    make_dpi_aware();
    EXPECT_TRUE(call_set_process_dpi_awareness(L"Shcore.dll")) << "Shcore has no SetProcessDpiAwareness";
    EXPECT_EQ(process_dpi_awareness(), 2);  // PROCESS_PER_MONITOR_DPI_AWARE
}

}  // namespace
}  // namespace morvane
