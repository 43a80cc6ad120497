// The command line as Windows keeps it, in UTF-16, split by the system's
// own rules (CommandLineToArgvW), as the C runtime splits argv.

#include "app/command_line.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

namespace morvane {

QStringList command_line_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    QStringList args;
    if (wide) {
        for (int i = 0; i < count; ++i) args << QString::fromWCharArray(wide[i]);
        ::LocalFree(wide);
    }
    // The wide line is this process's own; argv is only a fallback should
    // the system not split it.
    if (args.isEmpty())
        for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

}  // namespace morvane
