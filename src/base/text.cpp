#include "base/text.hpp"

#include <QByteArray>
#include <QString>

namespace morvane {

std::string unicode_lower(std::string_view utf8) {
    // QString::toLower applies the full mapping, including the cases where
    // one character lowers to several (U+0130 gives "i" and U+0307).
    const QByteArray out =
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower().toUtf8();
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

}  // namespace morvane
