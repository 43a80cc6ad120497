#include "ui/window/vars.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <limits>

namespace morvane {

TextVar::TextVar(QString value, QObject* parent) : QObject(parent), _value(std::move(value)) {}

// The input goes only with the window, and nothing reads the form after that.
bool TextVar::_held() const { return _read && _input; }

QString TextVar::get() const { return _held() ? _read() : _value; }

void TextVar::set(const QString& value) {
    if (value == get()) return;
    if (_held()) {
        // One notice for the whole write, however many signals the input sends.
        _writing = true;
        _write(value);
        _writing = false;
    } else {
        _value = value;
    }
    emit changed(get());
}

void TextVar::_hold_in(QObject* input, const std::function<QString()>& read,
                       const std::function<void(const QString&)>& write) {
    _input = input;
    _read = read;
    _write = write;
    _write(_value);
}

void TextVar::_input_changed() {
    if (!_writing) emit changed(get());
}

void TextVar::bind(QLineEdit* entry) {
    // A stored text of any length is shown and read back whole (the default
    // cuts at 32767).
    entry->setMaxLength(std::numeric_limits<int>::max());
    bind(entry, &QLineEdit::textChanged, [entry] { return entry->text(); },
         [entry](const QString& v) { entry->setText(v); });
}

void TextVar::bind(QLabel* label) {
    // What a variable holds is shown as typed, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(_value);
    connect(this, &TextVar::changed, label, &QLabel::setText);
}

BoolVar::BoolVar(bool value, QObject* parent) : QObject(parent), _value(value) {}

bool BoolVar::get() const { return _check ? _check->isChecked() : _value; }

void BoolVar::set(bool value) {
    if (value == get()) return;
    if (_check) {
        _check->setChecked(value);  // toggled tells the change
    } else {
        _value = value;
        emit changed(value);
    }
}

void BoolVar::bind(QCheckBox* check) {
    _check = check;
    check->setChecked(_value);
    connect(check, &QCheckBox::toggled, this, &BoolVar::changed);
}

}  // namespace morvane
