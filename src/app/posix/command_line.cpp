#include "app/command_line.hpp"

namespace morvane {

// Arguments are bytes in the locale's encoding, as the shell passed them.
QStringList command_line_arguments(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

}  // namespace morvane
