#pragma once
// The header bar: logo, title and subtitle at the left end; the copyright
// notice, where keys go and the status pill at the right end. The pill and
// the note on where keys go follow the controller's reports.

#include "engine/enums.hpp"

#include <QColor>
#include <QFrame>
#include <QImage>

#include <optional>

class QLabel;

namespace morvane {

class RunController;
struct Palette;

// The small filled circle of the status pill.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_fill(const QColor& c);
    QColor fill() const { return _fill; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor _fill;
};

class HeaderBar : public QFrame {
    Q_OBJECT
public:
    HeaderBar(RunController& controller, const Palette& palette, QWidget* parent);

    // The logo scaled to 40 x 40; none when no logo loads.
    const std::optional<QImage>& logo_img() const { return _logo_img; }

    // What the bar shows.
    struct Widgets {
        QLabel* logo_label = nullptr;  // none when no logo loads
        QLabel *title_label = nullptr, *subtitle_label = nullptr, *copyright_label = nullptr;
        QLabel* reach_label = nullptr;  // where keys go: all windows, X11 ones only, or none
        QFrame* status_pill = nullptr;
        StatusDot* status_dot = nullptr;
        QLabel* status_label = nullptr;
    };
    const Widgets& widgets() const { return _w; }

private:
    void _show_status(RunStatus status);
    void _show_reach();

    RunController& _controller;
    const Palette& _palette;
    Widgets _w;
    std::optional<QImage> _logo_img;
};

}  // namespace morvane
