#pragma once
// Observable values bound to widgets: setting a value updates every bound
// widget, and editing a bound input updates the value.

#include <QObject>
#include <QString>

class QLineEdit;
class QLabel;
class QComboBox;
class QCheckBox;

namespace morvane {

class TextVar : public QObject {
    Q_OBJECT
public:
    explicit TextVar(QString value = {}, QObject* parent = nullptr);
    QString get() const { return _value; }
    void set(const QString& value);

    // Two-way for inputs, one-way (value -> widget) for labels.
    void bind(QLineEdit* entry);
    void bind(QComboBox* combo);  // current text of the list
    void bind(QLabel* label);

signals:
    void changed(const QString& value);

private:
    QString _value;
};

class BoolVar : public QObject {
    Q_OBJECT
public:
    explicit BoolVar(bool value = false, QObject* parent = nullptr);
    bool get() const { return _value; }
    void set(bool value);
    void bind(QCheckBox* check);

signals:
    void changed(bool value);

private:
    bool _value;
};

}  // namespace morvane
