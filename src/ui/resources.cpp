// STUB
#include "resources.hpp"
#include <QDir>
namespace morvane {
// Holds two notice texts and resolves relative resource paths against the current working
// directory.
const char* const kCopyrightNotice = "© 2026 Brenholt";
const char* const kTermsNotice = "Terms";
QString resource_path(const QString& rel) { return QDir::current().absoluteFilePath(rel); }
}  // namespace morvane
