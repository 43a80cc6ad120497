// The program's way out while its engine's worker is inside a hold: the
// owner (standing in for the window) shuts the engine down and is destroyed,
// then main returns. Nothing may crash or trip a sanitizer, no callback may
// reach the destroyed owner, and the held key must be released.
//
//   exit_mid_hold exit   main returns while the worker sleeps in a 10 s hold
//   exit_mid_hold wake   the worker wakes after its owner is gone, finishes
//                        the hold and ends before main returns

#include "engine/morvane_engine.hpp"
#include "support/fake_keyboard.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Set when the owner is destroyed; trivially destructible, so it is still
// there when a late callback looks at it.
std::atomic<bool> owner_gone{false};

struct Owner {
    std::mutex m;
    std::vector<std::string> lines;
    ~Owner() { owner_gone = true; }
    void add(const std::string& s) {
        // Checked before touching the (freed) owner, so this catches a late
        // callback in every build, not only under ASan.
        if (owner_gone) {
            std::fputs("FAILED: a callback reached the owner after it was destroyed\n", stderr);
            std::_Exit(1);
        }
        std::lock_guard lock(m);
        lines.push_back(s);
    }
};

bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool wake = argc > 1 && std::strcmp(argv[1], "wake") == 0;
    auto kb = std::make_shared<morvane::testing::FakeKeyboard>();
    auto* owner = new Owner;
    auto engine = std::make_unique<morvane::MorvaneEngine>(
        [owner](const std::string& msg, morvane::LogLevel) { owner->add(msg); },
        [owner](morvane::RunStatus s) { owner->add(std::string(morvane::to_text(s))); },
        [owner](std::int64_t p, std::int64_t) { owner->add(std::to_string(p)); },
        morvane::KeyboardFacility{kb, {}});
    morvane::RunSettings settings;
    settings.keys = {"a"};
    settings.key_mode = morvane::KeyMode::hold;
    settings.hold_duration_ms = wake ? 500 : 10000;
    settings.interval_fixed = 1;
    engine->start(settings);
    if (!eventually([&] { return kb->held().count("a") == 1; })) return fail("the hold did not begin");
    std::this_thread::sleep_for(100ms);

    // The owner's way out: its engine goes, then the owner itself.
    engine->stop();
    engine.reset();
    delete owner;

    if (!kb->held().empty()) return fail("a key is still held down");
    if (kb->release_all_calls() != 1) return fail("release_all was not called once");
    const std::size_t events = kb->events().size();

    if (wake) {
        // The worker ends its hold, releases the key and leaves its loop;
        // every report it makes now must go nowhere.
        std::this_thread::sleep_for(1000ms);
        const auto ev = kb->events();
        if (ev.size() <= events) return fail("the worker did not finish its hold");
        for (std::size_t i = events; i < ev.size(); ++i)
            if (ev[i].down) return fail("a key went down after the shutdown");
    }
    std::puts(wake ? "worker ended after its owner" : "returning from main during the hold");
    return 0;
}
