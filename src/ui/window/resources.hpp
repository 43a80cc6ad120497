#pragma once

#include <QString>

namespace morvane {

// The resource folder joined with a relative path written with forward
// slashes. The folder is the current working directory for a plain build and
// the program's embedded resources (":/") for the one-file build. The file
// need not exist.
QString resource_path(const QString& relative_path);

// True in the one-file build (MORVANE_EMBED_RESOURCES).
bool resources_are_embedded();

// The single-line texts shown in the header and the start notices.
extern const char* const kCopyrightNotice;
extern const char* const kTermsNotice;

}  // namespace morvane
