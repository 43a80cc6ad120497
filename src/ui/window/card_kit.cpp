/*
 * Builds the widgets and layouts that the cards and the window shell share, and gives each its
 * look through set_kind. make_card must run before card_title_block, which writes into the column
 * that make_card set up.
 */
#include "ui/window/card_kit.hpp"

#include "ui/window/fit_widgets.hpp"
#include "ui/window/theme.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace morvane {

void make_card(QFrame* card, bool scrolls) {
    set_kind(card, "Card");
    auto* lay = new QVBoxLayout(card);
    lay->setSpacing(0);
    if (scrolls) {
        // Reuses the layout just set on the card and zeroes its margins. The column inside gets no
        // bottom padding until end_scrolling_column adds it.
        make_scrolling_column(card, kCardPadding);
    } else {
        lay->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    }
}

QVBoxLayout* card_title_block(QFrame* card, const QString& title, const QString& subtitle,
                              QLabel** subtitle_label) {
    // In a scrolling card this is the column inside the scroll area, so the title scrolls with the
    // contents.
    QVBoxLayout* column = card_column(card);
    column->addWidget(styled_label(title, card, "CardTitle"), 0, Qt::AlignLeft);
    column->addSpacing(2);
    QLabel* sub = styled_label(subtitle, card, "CardSub");
    column->addWidget(sub, 0, Qt::AlignLeft);
    if (subtitle_label) *subtitle_label = sub;
    return column;
}

QFrame* styled_frame(QWidget* parent, const char* kind) {
    auto* f = new QFrame(parent);
    set_kind(f, kind);
    return f;
}

QLabel* styled_label(const QString& text, QWidget* parent, const char* kind) {
    auto* l = new QLabel(text, parent);
    set_kind(l, kind);
    return l;
}

QLabel* field_label(const QString& text, QWidget* parent) { return styled_label(text, parent, "FieldLabel"); }

QHBoxLayout* field_row(QLabel* label, QWidget* input) {
    // CardScroll also reads the buddy, to cover a label together with its field when the card is
    // cut short.
    label->setBuddy(input);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(label);
    row->addSpacing(10);
    row->addWidget(input, 1);
    return row;
}

namespace {

// The box becomes the layout of `w`, which must not have one yet.
template <typename Box>
Box* bare(QWidget* w) {
    auto* box = new Box(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    return box;
}

}  // namespace

QHBoxLayout* bare_row(QWidget* w) { return bare<QHBoxLayout>(w); }
QVBoxLayout* bare_column(QWidget* w) { return bare<QVBoxLayout>(w); }

QPushButton* card_button(const QString& text, const char* kind, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    set_kind(b, kind);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }


}  // namespace morvane
