#pragma once
// Shared pieces of the window tests: a settings folder of the test's own,
// the recording keyboard, and the window built on them.

#include "support/fake_keyboard.hpp"
#include "ui/app_ui.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace morvane::testing {

// A fresh APPDATA for one test; the window's store writes under it.
struct TempAppData {
    QTemporaryDir dir;
    TempAppData() { qputenv("APPDATA", dir.path().toLocal8Bit()); }
    QString settings_file() const { return dir.filePath(QStringLiteral("Morvane/profiles.json")); }
};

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
    // Writes every log line posted so far.
    // The window writes waiting lines a few milliseconds at a time.
    static void flush() {
        do QCoreApplication::sendPostedEvents();
        while (GuiSteps::any_waiting());
    }

    QString log() const { return window->log_text->toPlainText(); }
};

}  // namespace morvane::testing
