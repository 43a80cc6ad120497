#pragma once
// Shared pieces of the storage tests: whole-file reads and writes, the
// fresh-install file, and whether the file is the store's document. The
// temporary APPDATA comes from the test kit.

#include "storage/profile.hpp"
#include "storage/profile_store.hpp"
#include "support/temp_appdata.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Readable failure messages for records.
inline void PrintTo(const Profile& p, std::ostream* os) { *os << p.to_dict().dump(); }

}  // namespace morvane

namespace morvane::testing {

// The fresh-install file with LF line ends.
inline const std::string kFreshInstall = R"({
  "active": "Default",
  "profiles": {
    "Default": {
      "name": "Default",
      "keys": [
        "e"
      ],
      "stop_key": "f12",
      "key_mode": "press",
      "hold_duration_ms": 300,
      "hold_jitter_pct": 0,
      "interval_mode": "fixed",
      "interval_fixed": 13,
      "interval_min": 10,
      "interval_max": 18,
      "smart_base": 13,
      "smart_jitter_pct": 12,
      "auto_start": false
    }
  }
})";

inline std::string read_bytes(const fs::path& p) {
    const std::optional<std::string> bytes = file_contents(p);
    EXPECT_TRUE(bytes.has_value()) << "cannot open " << p;
    return bytes.value_or(std::string());
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << p;
}

// Empty when `file` holds the whole document `store` holds now; else the
// document, for the failure message. The store writes its document whole
// after every change, and setting the active profile active again writes it
// even when nothing changed: the file is the document exactly when that
// write leaves it as it was. So this writes the file once more.
inline std::string differs_from_document(ProfileStore& store, const fs::path& file) {
    const std::optional<std::string> before = file_contents(file);
    if (!before) return "cannot read " + file.string();
    store.set_active(store.get_active_name());
    const std::optional<std::string> after = file_contents(file);
    if (after == before) return {};
    return "the file is not the store's document, which is:\n" + after.value_or("<unreadable>");
}

}  // namespace morvane::testing
