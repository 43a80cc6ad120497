#pragma once
// Shared pieces of the window tests: the window on the recording keyboard,
// with a settings folder of the test's own (from the test kit).

#include "support/fake_keyboard.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/temp_appdata.hpp"
#include "support/app_window.hpp"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <memory>

namespace morvane::testing {

struct Fixture {
    TempAppData appdata;
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::unique_ptr<AppUI> window;

    Fixture() { window = std::make_unique<AppUI>(KeyboardFacility{keyboard, {}}); }

    // Lets the posted start notices and the timed start steps (maximize,
    // default split, auto-start) run, so that they cannot land in the middle
    // of what a test does next.
    void settle() {
        QTest::qWait(1100);
        QCoreApplication::processEvents();
    }

    // The log's text exactly, with the line break after the last line.
    QString log() const { return window->log_panel().widgets().log_text->toPlainText(); }
};

}  // namespace morvane::testing
