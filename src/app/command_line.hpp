#pragma once
// The program's arguments as text. One implementation per platform: on
// Windows `argv` holds them in the ANSI code page, which cannot hold every
// name (日本 becomes ??), so they are read again from the wide command line.

#include <QStringList>

namespace morvane {

QStringList command_line_arguments(int argc, char** argv);

}  // namespace morvane
