#include "ui/window/resources.hpp"

#include <QDir>

namespace morvane {

const char* const kCopyrightNotice = "© 2026 Brenholt. All rights reserved.";
const char* const kTermsNotice =
    "Use Morvane only where automated input is allowed; you are responsible for following the rules "
    "of the programs and games it types into.";

bool resources_are_embedded() {
#if defined(MORVANE_EMBED_RESOURCES)
    return true;
#else
    return false;
#endif
}

QString resource_path(const QString& relative_path) {
#if defined(MORVANE_EMBED_RESOURCES)
    // One-file build: the files travel inside the program (Qt resources).
    return QStringLiteral(":/") + relative_path;
#else
    // Plain build: the working directory at the moment of the lookup.
    return QDir::cleanPath(QDir::current().absoluteFilePath(relative_path));
#endif
}

}  // namespace morvane
