#pragma once
// The settings file in Qt tests: its bytes and its document under a test's
// APPDATA, and documents that QCOMPARE can print. Without the latter Qt Test
// falls back to QDebug streaming, which on Windows meets json's implicit
// conversions (to MSG among others) and does not compile.

#include "support/temp_appdata.hpp"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QTest>

template <>
inline char* QTest::toString<nlohmann::ordered_json>(const nlohmann::ordered_json& value) {
    return qstrdup(value.dump().c_str());
}

namespace morvane::testing {

// The file's bytes; empty when there is no file.
inline QByteArray settings_bytes(const TempAppData& appdata) { return QByteArray::fromStdString(appdata.file_bytes()); }

// The file's document; a discarded value when it is missing or not JSON,
// which equals no document a test expects.
inline nlohmann::ordered_json settings_document(const TempAppData& appdata) {
    return nlohmann::ordered_json::parse(appdata.file_bytes(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace morvane::testing
