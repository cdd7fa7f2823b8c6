// Test main for the USB backend's tests: the test runs inside umockdev's preload library, as
// its test beds need (the events they send name devices of the emulated /sys), so it starts
// itself again under it first. With NV_USB_TEST_QT, the Qt tests' offscreen application too.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#ifdef NV_USB_TEST_QT
#include "nvtoolkit.h"

// The font and GLib caches of the system libraries are never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libglib-2.0\nleak:libumockdev\n"; }
#else
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0\nleak:libumockdev\n"; }
#endif

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

void enterMockEnvironment(char** argv)
{
    const char* preload = getenv("LD_PRELOAD");
    if (preload && strstr(preload, kPreload))
        return;
    setenv("LD_PRELOAD", (std::string(kPreload) + (preload && *preload ? std::string(":") + preload : "")).c_str(), 1);
    // The preload library comes ahead of a sanitizer's runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("usb tests: cannot start again under umockdev");
    exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    enterMockEnvironment(argv);
#ifdef NV_USB_TEST_QT
    const char* platform = getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
    testing::InitGoogleTest(&argc, argv);
#ifdef NV_USB_TEST_QT
    NVToolkitInit();
#endif
    return RUN_ALL_TESTS();
}
