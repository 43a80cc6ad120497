#include "ui/window/fit_widgets.hpp"

#include "ui/window/theme.hpp"

#include <QChildEvent>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOption>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace morvane {

namespace {

// What covers the rows under the last whole one: the card's colour, opaque,
// so that the toolkit counts what lies under it as out of view. Wheel turns
// over it reach the scroll area, clicks reach nothing below it.
class RowCover final : public QWidget {
public:
    explicit RowCover(QWidget* parent) : QWidget(parent) {
        set_kind(this, "CardPlain");
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOption opt;
        opt.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
    }
};

// A widget of the content that a cut could go through: one with no shown
// widget inside it (a label, an entry, a button), of some height.
bool is_row_part(const QWidget* w, const QWidget* content) {
    if (w->isWindow() || !w->isVisibleTo(content) || w->height() <= 0) return false;
    for (const QObject* o : w->children())
        if (auto* child = qobject_cast<const QWidget*>(o); child && !child->isWindow() && child->isVisibleTo(content))
            return false;
    return true;
}

}  // namespace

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

void CardScroll::set_bottom_padding(int padding) {
    _padding = padding;
    if (!_cover) {
        _cover = new RowCover(viewport());
        _cover->hide();
        viewport()->installEventFilter(this);
        if (widget()) _watch(widget());
    }
    _update_cover();
}

void CardScroll::_watch(QWidget* w) {
    w->installEventFilter(this);
    for (QObject* o : w->children())
        if (auto* child = qobject_cast<QWidget*>(o); child && !child->isWindow()) _watch(child);
}

bool CardScroll::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (_keep && watched != widget() && watched != viewport() && (type == QEvent::Move || type == QEvent::Resize))
        _update_keep();
    if (_cover) {
        // A row of the content moved, grew, came or went; the content moved
        // (scrolling); the viewport's height changed.
        if (type == QEvent::ChildAdded && watched != viewport()) {
            auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
            if (child && !child->isWindow()) _watch(child);
        }
        if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide ||
            type == QEvent::ChildRemoved)
            _update_cover();
    }
    return QScrollArea::eventFilter(watched, event);
}

void CardScroll::_update_keep() {
    if (!_keep || !widget() || !widget()->isAncestorOf(_keep)) return;
    const int bottom = _keep->mapTo(widget(), QPoint(0, _keep->height())).y();
    if (bottom == _keep_bottom) return;
    _keep_bottom = bottom;
    updateGeometry();
}

void CardScroll::_update_cover() {
    QWidget* content = widget();
    if (!_cover || !content) return;
    // In the content's coordinates: the first line in view, and how far down
    // a row may reach to be shown with the padding under it.
    const int top = -content->y();
    const int height = viewport()->height();
    int limit = top + height - _padding;
    // The widget kept in view shows where the padding under it does not.
    if (_keep && _keep_bottom <= top + height) limit = std::max(limit, _keep_bottom);

    struct Span {
        int top, bottom;
    };
    std::vector<Span> parts;
    for (const QWidget* w : content->findChildren<QWidget*>())
        if (is_row_part(w, content)) {
            const int y = w->mapTo(content, QPoint(0, 0)).y();
            Span s{y, y + w->height()};
            // A field's label is shown only with its field.
            const auto* label = qobject_cast<const QLabel*>(w);
            if (const QWidget* field = label ? label->buddy() : nullptr; field && is_row_part(field, content)) {
                const int fy = field->mapTo(content, QPoint(0, 0)).y();
                s = {std::min(s.top, fy), std::max(s.bottom, fy + field->height())};
            }
            parts.push_back(s);
        }
    // The cover starts at the first widget that does not end above the
    // limit; a shorter widget beside it that the cover's edge would cut
    // through goes under the cover too.
    int cut = std::numeric_limits<int>::max();
    for (const Span& s : parts)
        if (s.bottom > limit) cut = std::min(cut, s.top);
    for (bool moved = true; moved;) {
        moved = false;
        for (const Span& s : parts)
            if (s.top < cut && s.bottom > cut) {
                cut = s.top;
                moved = true;
            }
    }
    const int y = cut == std::numeric_limits<int>::max() ? height : std::max(0, cut - top);
    if (y >= height) {
        _cover->hide();
        return;
    }
    _cover->setGeometry(0, y, viewport()->width(), height - y);
    _cover->raise();
    _cover->show();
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
    column->setContentsMargins(padding, padding, padding, 0);
    column->setSpacing(0);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

void end_scrolling_column(QFrame* card, int padding) {
    auto* scroll = card->findChild<CardScroll*>(QString(), Qt::FindDirectChildrenOnly);
    if (!scroll) return;
    // Part of the content: scrolled to its end, the last line has the
    // padding under it.
    if (QVBoxLayout* column = card_column(card))
        column->addSpacerItem(new QSpacerItem(0, padding, QSizePolicy::Minimum, QSizePolicy::Fixed));
    scroll->set_bottom_padding(padding);
}

ShortFormBlock::ShortFormBlock(QFrame* card, QWidget* parent) : QFrame(parent), _card(card) {
    set_kind(this, "CardPlain");
    card->installEventFilter(this);
    if (auto* scroll = card->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly); scroll && scroll->widget())
        scroll->widget()->installEventFilter(this);
}

void ShortFormBlock::take_form(bool short_form) {
    if (!short_form || !layout()) {
        _natural_min_width = 0;
    } else if (!_short) {
        _natural_min_width = QFrame::minimumSizeHint().width();
    }
    _short = short_form;
    arrange(short_form);
    // The block may keep its size, which would not lay out the new layout.
    if (layout()) layout()->activate();
    // The natural heights up to the card's content are asked for anew at
    // once, not level by level as the layouts' requests arrive: another
    // block of the card decides next from the content's height.
    auto* scroll = _card->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    const QWidget* content = scroll ? scroll->widget() : nullptr;
    for (QWidget* w = this; w && w != content; w = w->parentWidget()) w->updateGeometry();
}

QSize ShortFormBlock::minimumSizeHint() const {
    QSize s = QFrame::minimumSizeHint();
    if (_short && _natural_min_width > 0) s.setWidth(std::min(s.width(), _natural_min_width));
    return s;
}

void ShortFormBlock::fit() {
    auto* scroll = _card->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    if (!scroll || !scroll->widget()) return;
    const int natural = scroll->widget()->sizeHint().height() + (_short ? saving() : 0);
    const QVBoxLayout* column = card_column(_card);
    const QMargins m = column ? column->contentsMargins() : QMargins();
    const int room = _card->width() - m.left() - m.right() - scroll->verticalScrollBar()->sizeHint().width();
    const bool short_form = _card->height() < natural && short_width() <= room;
    if (short_form == _short) return;
    take_form(short_form);
    scroll->updateGeometry();
}

bool ShortFormBlock::eventFilter(QObject* watched, QEvent* event) {
    // The card's height, or its content's natural height (a field shown or
    // hidden), changed.
    if ((watched == _card && event->type() == QEvent::Resize) ||
        (watched != _card && event->type() == QEvent::LayoutRequest))
        fit();
    return QFrame::eventFilter(watched, event);
}

void keep_in_view(QFrame* card, QWidget* w) {
    if (auto* scroll = card->findChild<CardScroll*>(QString(), Qt::FindDirectChildrenOnly)) scroll->keep_in_view(w);
}

QVBoxLayout* card_column(QFrame* card) {
    if (auto* scroll = card->findChild<CardScroll*>(QString(), Qt::FindDirectChildrenOnly))
        if (scroll->widget()) return qobject_cast<QVBoxLayout*>(scroll->widget()->layout());
    return qobject_cast<QVBoxLayout*>(card->layout());
}

CardColumnLayout::CardColumnLayout(QWidget* parent, int upper_share, int lower_share, int gap)
    : QLayout(parent), _upper_share(upper_share), _lower_share(lower_share) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(gap);
}

CardColumnLayout::~CardColumnLayout() {
    for (QLayoutItem* item : _items) delete item;
}

void CardColumnLayout::addItem(QLayoutItem* item) { _items.push_back(item); }

int CardColumnLayout::count() const { return static_cast<int>(_items.size()); }

QLayoutItem* CardColumnLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? _items[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* CardColumnLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = _items[static_cast<size_t>(index)];
    _items.erase(_items.begin() + index);
    invalidate();
    return item;
}

namespace {

// The items' sizes (by `size_of`) one above the other, `spacing` apart.
template <typename SizeOf>
QSize stacked(const std::vector<QLayoutItem*>& items, int spacing, SizeOf size_of) {
    QSize s(0, 0);
    for (const QLayoutItem* item : items) {
        const QSize one = size_of(item);
        s.setWidth(std::max(s.width(), one.width()));
        s.rheight() += one.height();
    }
    if (items.size() > 1) s.rheight() += spacing * static_cast<int>(items.size() - 1);
    return s;
}

}  // namespace

QSize CardColumnLayout::sizeHint() const {
    return stacked(_items, spacing(), [](const QLayoutItem* item) { return item->sizeHint(); });
}

QSize CardColumnLayout::minimumSize() const {
    return stacked(_items, spacing(), [](const QLayoutItem* item) { return item->minimumSize(); });
}

Qt::Orientations CardColumnLayout::expandingDirections() const { return Qt::Horizontal | Qt::Vertical; }

int CardColumnLayout::lower_height(int height, Card upper, Card lower, int upper_share, int lower_share) {
    const int shares = std::max(1, upper_share + lower_share);
    // Rounded as a grid layout rounds its stretched rows: the upper row down.
    int h = height - static_cast<int>(static_cast<long long>(height) * upper_share / shares);
    // The lower card short of its natural height: it takes it.
    h = std::max(h, lower.natural);
    // The upper card short of its: it takes it, if the lower card keeps its own.
    if (height - h < upper.natural) h = std::max(height - upper.natural, lower.natural);
    // Never below the upper card's minimum; then never below the lower's.
    h = std::min(h, height - upper.minimum);
    return std::clamp(h, std::min(lower.minimum, height), std::max(0, height));
}

void CardColumnLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (_items.empty()) return;
    const QRect r = contentsRect();
    if (_items.size() == 1) {
        _items[0]->setGeometry(r);
        return;
    }
    QLayoutItem* upper = _items[0];
    QLayoutItem* lower = _items[1];
    const int height = std::max(0, r.height() - spacing());
    const int lower_h = lower_height(height, {upper->sizeHint().height(), upper->minimumSize().height()},
                                     {lower->sizeHint().height(), lower->minimumSize().height()}, _upper_share,
                                     _lower_share);
    const int upper_h = height - lower_h;
    upper->setGeometry(QRect(r.left(), r.top(), r.width(), upper_h));
    lower->setGeometry(QRect(r.left(), r.top() + upper_h + spacing(), r.width(), lower_h));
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
