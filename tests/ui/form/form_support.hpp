#pragma once
// Shared pieces of the settings-form and profiles-card window tests: the
// window on the fake keyboard, a way to let its posted steps run, and typing
// into an entry. The private settings folder, the log reader and the modal
// robot come from the test kit.

#include "support/fake_keyboard.hpp"
#include "support/settings_file.hpp"
#include "support/log_lines.hpp"
#include "support/modal.hpp"
#include "support/temp_appdata.hpp"
#include "support/app_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace morvane::testing {

inline std::unique_ptr<AppUI> make_window(std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>()) {
    auto ui = std::make_unique<AppUI>(KeyboardFacility{keyboard, ""});
    ui->show();
    QCoreApplication::processEvents();
    return ui;
}

// Lets posted log lines and status steps run.
inline void settle() {
    for (int i = 0; i < 3; ++i) {
        flush_log();
        QCoreApplication::processEvents();
    }
}

// Clicks `button` the way a user does and lets what it posted run.
inline void click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
}

// Replaces what an entry shows the way a user does: select all, type.
inline void type_into(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Backspace);
    if (!text.isEmpty()) QTest::keyClicks(entry, text);
}

}  // namespace morvane::testing
