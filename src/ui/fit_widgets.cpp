#include "fit_widgets.hpp"

#include "theme.hpp"

#include <QEvent>
#include <QFrame>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>

namespace morvane {

CardScroll::CardScroll(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    // The minimum width holds the content's, so sideways there is never
    // anything to scroll.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    set_kind(viewport(), "CardPlain");
}

QSize CardScroll::sizeHint() const {
    if (!widget()) return QScrollArea::sizeHint();
    return widget()->sizeHint().expandedTo(widget()->minimumSizeHint());
}

QSize CardScroll::minimumSizeHint() const {
    const int bar = verticalScrollBar()->sizeHint().width();
    const int width = widget() ? widget()->minimumSizeHint().width() : 0;
    // As tall as the scroll bar needs to be usable, and down to the widget
    // that must stay in view.
    return {width + bar, std::max(verticalScrollBar()->sizeHint().height(), _keep_bottom)};
}

void CardScroll::keep_in_view(QWidget* w) {
    _keep = w;
    // Its place in the content changes when it or a frame around it moves.
    for (QWidget* p = w; p && p != widget(); p = p->parentWidget()) p->installEventFilter(this);
    _update_keep();
}

bool CardScroll::eventFilter(QObject* watched, QEvent* event) {
    if (_keep && watched != widget() && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        _update_keep();
    return QScrollArea::eventFilter(watched, event);
}

void CardScroll::_update_keep() {
    if (!_keep || !widget() || !widget()->isAncestorOf(_keep)) return;
    const int bottom = _keep->mapTo(widget(), QPoint(0, _keep->height())).y();
    if (bottom == _keep_bottom) return;
    _keep_bottom = bottom;
    updateGeometry();
}

QVBoxLayout* make_scrolling_column(QFrame* card, int padding) {
    auto* outer = qobject_cast<QVBoxLayout*>(card->layout());
    if (!outer) outer = new QVBoxLayout(card);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new CardScroll(card);
    auto* content = new QWidget(scroll);
    set_kind(content, "CardPlain");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(0);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

void keep_in_view(QFrame* card, QWidget* w) {
    if (auto* scroll = card->findChild<CardScroll*>(QString(), Qt::FindDirectChildrenOnly)) scroll->keep_in_view(w);
}

QVBoxLayout* card_column(QFrame* card) {
    if (auto* scroll = card->findChild<CardScroll*>(QString(), Qt::FindDirectChildrenOnly))
        if (scroll->widget()) return qobject_cast<QVBoxLayout*>(scroll->widget()->layout());
    return qobject_cast<QVBoxLayout*>(card->layout());
}

ElidingCombo::ElidingCombo(QWidget* parent) : QComboBox(parent) {
    // The natural width is that of a dozen characters, whatever the entries.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(12);
}

namespace {

QString elided_to_field(const QComboBox* combo, const QStyleOptionComboBox& opt) {
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
    // The label is drawn 1 px inside the field on either side.
    return opt.fontMetrics.elidedText(opt.currentText, Qt::ElideRight, std::max(0, field.width() - 2));
}

}  // namespace

QString ElidingCombo::shown_text() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    return elided_to_field(this, opt);
}

bool ElidingCombo::event(QEvent* e) {
    // The tooltip is read when it is asked for: the entry shown may change
    // with the list's signals blocked.
    if (e->type() == QEvent::ToolTip) setToolTip(currentText());
    return QComboBox::event(e);
}

void ElidingCombo::paintEvent(QPaintEvent*) {
    // As QComboBox paints itself, with the shown text elided to its field.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    opt.currentText = elided_to_field(this, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

}  // namespace morvane
