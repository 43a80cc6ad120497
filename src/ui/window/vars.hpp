#pragma once
// Observable values bound to widgets. An input holds its own value: once a
// variable is bound to one, it reads and writes that input, so text set from
// code counts exactly as typed text does. A label only shows a value, one
// way, so a variable bound to a label keeps the value itself.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace morvane {

class TextVar : public QObject {
    Q_OBJECT
public:
    explicit TextVar(QString value = {}, QObject* parent = nullptr);
    QString get() const;
    void set(const QString& value);

    // The entry holds the value from now on.
    void bind(QLineEdit* entry);
    // Any other input that holds the value: `read` and `write` reach it, and
    // `edited` is its signal that the value may have changed.
    template <typename Input, typename Signal>
    void bind(Input* input, Signal edited, const std::function<QString()>& read,
              const std::function<void(const QString&)>& write) {
        _hold_in(input, read, write);
        connect(input, edited, this, &TextVar::_input_changed);
    }
    // One way: the label shows the value.
    void bind(QLabel* label);

signals:
    void changed(const QString& value);

private:
    void _hold_in(QObject* input, const std::function<QString()>& read,
                  const std::function<void(const QString&)>& write);
    void _input_changed();
    bool _held() const;

    QString _value;  // until an input holds it, and for labels
    QPointer<QObject> _input;
    std::function<QString()> _read;
    std::function<void(const QString&)> _write;
    bool _writing = false;
};

class BoolVar : public QObject {
    Q_OBJECT
public:
    explicit BoolVar(bool value = false, QObject* parent = nullptr);
    bool get() const;
    void set(bool value);
    // The check button holds the value from now on.
    void bind(QCheckBox* check);

signals:
    void changed(bool value);

private:
    bool _value;  // until a check button holds it
    QPointer<QCheckBox> _check;
};

}  // namespace morvane
