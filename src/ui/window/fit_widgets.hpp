#pragma once
// Widgets that keep the window whole when it is small: a card whose content
// scrolls inside it rather than being squeezed, a block of a card that takes
// a shorter form in a short card, and a drop-down list whose width does not
// follow its longest entry.

#include <QComboBox>
#include <QFrame>
#include <QLayout>
#include <QScrollArea>

#include <vector>

class QVBoxLayout;

namespace morvane {

// The scrolling inside a card. It asks for its content's natural size and,
// as its minimum, for the content's width (with room for the scroll bar) but
// hardly any height: a short card scrolls its content instead of shrinking
// the widgets below their natural heights. What it shows of its content ends
// with a whole row and the card's bottom padding under it: a row the card's
// edge would cut through is covered, with the rows below it, until it is
// scrolled into view whole. A label with a buddy (its field) goes with it.
class CardScroll : public QScrollArea {
    Q_OBJECT
public:
    explicit CardScroll(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The card is never made so short that `w` (inside the content) is cut:
    // the minimum height reaches down to its bottom edge. `w` stays in view
    // there even where the bottom padding under it does not.
    void keep_in_view(QWidget* w);

    // The padding kept under the last row shown; from here on the rows of
    // the content (set before) are watched.
    void set_bottom_padding(int padding);

private:
    void _update_keep();
    void _update_cover();
    void _watch(QWidget* w);

    QWidget* _keep = nullptr;
    int _keep_bottom = 0;
    int _padding = 0;
    QWidget* _cover = nullptr;
};

// Fills `card` (a Card frame) with a CardScroll and returns the column
// layout, with the card's inner padding, that the card's contents go into.
// Once they are in, end_scrolling_column adds the bottom padding, which the
// content keeps when it scrolls.
QVBoxLayout* make_scrolling_column(QFrame* card, int padding);
void end_scrolling_column(QFrame* card, int padding);

// A block of a scrolling card with two arrangements: its natural one and a
// shorter one. It takes the shorter one where the card is shorter than its
// content would be in the natural one and the shorter one fits the card's
// width; so a short window keeps more of the card in view.
class ShortFormBlock : public QFrame {
public:
    // `card`: the scrolling card the block lies in; `parent`: the block's
    // parent there.
    ShortFormBlock(QFrame* card, QWidget* parent);
    // Decides again: on the card's resize and its content's new layout, by
    // itself; by the owner when a text in the block changes its width.
    void fit();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // In the short form the block asks for no more width than in the natural
    // one, so that it never holds the window wider than it could be.
    QSize minimumSizeHint() const override;

protected:
    // Lays the block out in the short form or in the natural one.
    virtual void arrange(bool short_form) = 0;
    // How much lower the card's content is in the short form.
    virtual int saving() const = 0;
    // The width the short form needs.
    virtual int short_width() const = 0;
    // Arranges the block in `short_form` now (the first time, and on a change).
    void take_form(bool short_form);

private:
    QFrame* _card;
    bool _short = false;
    int _natural_min_width = 0;
};

// keep_in_view of the card's CardScroll; nothing for a card without one.
void keep_in_view(QFrame* card, QWidget* w);

// The column layout of a card: the scrolling one when the card has it,
// otherwise the card's own layout.
QVBoxLayout* card_column(QFrame* card);

// Two cards one above the other, `gap` apart, sharing the height
// upper_share : lower_share. Where that share would cut one card short of
// its natural height while the other has height to spare, the short one
// gets its natural height. Where both cannot have it, the lower card keeps
// its natural height and the upper one scrolls, never below its minimum.
class CardColumnLayout : public QLayout {
public:
    CardColumnLayout(QWidget* parent, int upper_share, int lower_share, int gap);
    ~CardColumnLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;

    // The lower card's height out of `height` (the gap taken off already).
    struct Card {
        int natural, minimum;
    };
    static int lower_height(int height, Card upper, Card lower, int upper_share, int lower_share);

private:
    std::vector<QLayoutItem*> _items;
    int _upper_share, _lower_share;
};

// A drop-down list for texts of any length (profile names). Its size does
// not depend on its entries; the shown text is elided to fit, and the full
// text of the current entry is its tooltip.
class ElidingCombo : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingCombo(QWidget* parent = nullptr);
    // The current text as painted: elided to the width of the field.
    QString shown_text() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace morvane
