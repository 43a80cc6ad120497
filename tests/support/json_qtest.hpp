#pragma once
// Lets QCOMPARE print settings documents. Without it Qt Test falls back to
// QDebug streaming, which on Windows meets json's implicit conversions (to
// MSG among others) and does not compile.

#include <nlohmann/json.hpp>

#include <QTest>

template <>
inline char* QTest::toString<nlohmann::ordered_json>(const nlohmann::ordered_json& value) {
    return qstrdup(value.dump().c_str());
}
