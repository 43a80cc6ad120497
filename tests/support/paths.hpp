#pragma once
// Paths in Qt tests: the kit's paths as QString and back, and folder names
// made of user text for the tests that show paths. Windows refuses
// < > : " / \ | ? * and control characters in a name, so there the markup is
// written as entities, which a rich-text view would turn back into < and >:
// the path must still show exactly as named.

#include "support/temp_appdata.hpp"

#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <filesystem>

namespace morvane::testing {

inline QString file_name_for(const QString& text) {
#if defined(Q_OS_WIN)
    QString out;
    for (const QChar c : text) {
        if (c == u'<') out += QStringLiteral("&lt;");
        else if (c == u'>') out += QStringLiteral("&gt;");
        else if (c == u'\n') out += QStringLiteral("&#10;");
        else if (c.unicode() < 0x20 || QStringLiteral(":\"/\\|?*").contains(c)) out += u'_';
        else out += c;
    }
    return out;
#else
    return text;
#endif
}

// A path in Qt's form, with "/" between its parts on every platform.
inline QString qpath(const std::filesystem::path& p) {
#if defined(Q_OS_WIN)
    return QDir::fromNativeSeparators(QString::fromStdWString(p.native()));
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}

inline std::filesystem::path fs_path(const QString& p) {
#if defined(Q_OS_WIN)
    return std::filesystem::path(p.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(p).toStdString());
#endif
}

// Sets an environment variable to a path of any characters (through the
// kit, as the platform keeps values: the ANSI code page on Windows, which
// qputenv goes through, cannot hold every name).
inline void set_env_path(const char* name, const QString& value) { set_env(name, fs_path(value).native()); }

}  // namespace morvane::testing
