// The text of system errors: what strerror says, also when many threads ask
// at once.

#include "base/error_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane {
namespace {

// Known numbers and one no system knows.
const std::vector<int> kNumbers = {EPIPE, ENOENT, EACCES, ECONNRESET, ENOSPC, 0, 123456};

// strerror's own answers, asked on this one thread before any other runs.
std::vector<std::string> strerror_texts() {
    std::vector<std::string> out;
    for (const int n : kNumbers) out.emplace_back(std::strerror(n));
    return out;
}

TEST(ErrorMessage, SaysWhatStrerrorSays) {
    const auto want = strerror_texts();
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
        SCOPED_TRACE(kNumbers[i]);
        EXPECT_EQ(errno_message(kNumbers[i]), want[i]);
        EXPECT_EQ(error_message(std::error_code(kNumbers[i], std::generic_category())), want[i]);
    }
    EXPECT_FALSE(errno_message(EPIPE).empty());
    EXPECT_NE(errno_message(EPIPE), errno_message(ENOENT));
}

// A category of the program's own keeps its own texts.
TEST(ErrorMessage, OtherCategoriesKeepTheirOwnText) {
    const std::error_code ec = std::make_error_code(std::future_errc::broken_promise);
    EXPECT_EQ(error_message(ec), ec.message());
}

TEST(ErrorMessage, ManyThreadsAtOnceEachGetTheirOwnText) {
    const auto want = strerror_texts();
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                const std::size_t i = (t + static_cast<std::size_t>(round)) % kNumbers.size();
                if (errno_message(kNumbers[i]) != want[i]) ++wrong[t];
            }
        });
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace morvane
