/*
 * Keeps a value and its bound widgets equal through signals: a user's edit calls set(), which
 * stores the value and emits changed, and that updates the widgets. The equality check in set()
 * ends the round trip.
 */
#include "vars.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace morvane {

TextVar::TextVar(QString value, QObject* parent) : QObject(parent), _value(std::move(value)) {}

void TextVar::set(const QString& value) {
    if (value == _value) return;
    _value = value;
    emit changed(_value);
}

void TextVar::bind(QLineEdit* entry) {
    entry->setText(_value);
    // textEdited fires for the user's typing but not for setText, so updates from the variable do
    // not come back here.
    connect(entry, &QLineEdit::textEdited, this, &TextVar::set);
    connect(this, &TextVar::changed, entry, [entry](const QString& v) {
        // Skips the entry being typed in, where setText would move the cursor to the end.
        if (entry->text() != v) entry->setText(v);
    });
}

void TextVar::bind(QComboBox* combo) {
    combo->setCurrentText(_value);
    if (combo->isEditable()) combo->setEditText(_value);
    connect(combo, &QComboBox::currentTextChanged, this, &TextVar::set);
    connect(this, &TextVar::changed, combo, [combo](const QString& v) {
        if (combo->currentText() == v) return;
        if (combo->isEditable()) {
            combo->setEditText(v);
        } else {
            // A fixed list keeps its selection when no item has this text.
            combo->setCurrentText(v);
        }
    });
}

void TextVar::bind(QLabel* label) {
    // What a variable holds is shown as typed, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(_value);
    connect(this, &TextVar::changed, label, &QLabel::setText);
}

BoolVar::BoolVar(bool value, QObject* parent) : QObject(parent), _value(value) {}

void BoolVar::set(bool value) {
    if (value == _value) return;
    _value = value;
    emit changed(_value);
}

void BoolVar::bind(QCheckBox* check) {
    check->setChecked(_value);
    connect(check, &QCheckBox::toggled, this, &BoolVar::set);
    connect(this, &BoolVar::changed, check, &QCheckBox::setChecked);
}

}  // namespace morvane
