// Saves profiles in an endless loop under the APPDATA it is given, so that a
// test can kill it at any moment of a save.

#include "storage/profile_store.hpp"

#include <cstdio>
#include <string>

int main() {
    morvane::ProfileStore store;
    std::puts("ready");
    std::fflush(stdout);
    for (std::int64_t i = 0;; ++i) {
        morvane::Profile p;
        p.name = "Loop " + std::to_string(i % 400);
        // Keys of changing length, so that every save writes a different size.
        p.keys.assign(static_cast<std::size_t>(1 + i % 17), "key-" + std::to_string(i));
        p.interval_fixed = i;
        store.upsert_profile(p);
        if (i % 3 == 0) store.set_active(p.name);
    }
}
