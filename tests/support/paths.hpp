#pragma once
// Folder names made of user text, for the tests that show paths: Windows
// refuses < > : " / \ | ? * and control characters in a name, so there the
// markup is written as entities, which a rich-text view would turn back
// into < and >: the path must still show exactly as named.

#include <QString>
#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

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

// Sets an environment variable to a path of any characters. On Windows
// qputenv goes through the ANSI code page, which cannot hold every name.
inline void set_env_path(const char* name, const QString& value) {
#if defined(Q_OS_WIN)
    _wputenv_s(QString::fromLatin1(name).toStdWString().c_str(), value.toStdWString().c_str());
    SetEnvironmentVariableW(QString::fromLatin1(name).toStdWString().c_str(), value.toStdWString().c_str());
#else
    qputenv(name, value.toLocal8Bit());
#endif
}

}  // namespace morvane::testing
