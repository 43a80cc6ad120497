// The settings reader and writer at the greatest depth the reader takes, on
// a thread with a small stack (POSIX threads: their stack size can be set).

#include "storage/settings_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include <pthread.h>

namespace morvane {
namespace {

// A document as deep as the reader takes is read, written and let go on a
// thread with a small stack: nothing takes stack space level by level.
TEST(SettingsDepth, ReadWrittenAndLetGoWithoutStackPerLevel) {
    constexpr std::size_t kStack = 128 * 1024;
    auto on_small_stack = [](void* arg) -> void* {
        auto& body = *static_cast<std::function<void()>*>(arg);
        body();
        return nullptr;
    };
    auto run = [&](std::function<void()> body) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kStack);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, on_small_stack, &body), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    };
    // At the limit: read and dropped. (Written, it would be 200 MB of
    // indentation.)
    const std::string deepest = "{\"x\": " + std::string(kMaxSettingsNesting - 1, '[') +
                                std::string(kMaxSettingsNesting - 1, ']') + "}";
    bool read = false;
    run([&] {
        const auto doc = read_settings_text(deepest);
        read = doc["x"].is_array();
    });
    EXPECT_TRUE(read);

    // Written back, 3000 levels: the layout of each line is known.
    constexpr int kLevels = 3000;
    std::string text;
    for (int i = 0; i < kLevels; ++i) text += std::string(2 * i, ' ') + "[\n";
    text += std::string(2 * kLevels, ' ') + "\"\\ud800\"";
    for (int i = kLevels - 1; i >= 0; --i) text += "\n" + std::string(2 * i, ' ') + "]";
    std::string written;
    run([&] { written = write_settings_text(read_settings_text(text), "\n"); });
    EXPECT_TRUE(written == text) << "written back differently (" << written.size() << " bytes, " << text.size()
                                 << " expected)";
}

}  // namespace
}  // namespace morvane
