#pragma once
// Widgets that keep the window whole when it is small: a card whose content
// scrolls inside it rather than being squeezed, and a drop-down list whose
// width does not follow its longest entry.

#include <QComboBox>
#include <QLayout>
#include <QScrollArea>

#include <vector>

class QFrame;
class QVBoxLayout;

namespace morvane {

// The scrolling inside a card. It asks for its content's natural size and,
// as its minimum, for the content's width (with room for the scroll bar) but
// hardly any height: a short card scrolls its content instead of shrinking
// the widgets below their natural heights.
class CardScroll : public QScrollArea {
    Q_OBJECT
public:
    explicit CardScroll(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The card is never made so short that `w` (inside the content) is cut:
    // the minimum height reaches down to its bottom edge.
    void keep_in_view(QWidget* w);

private:
    void _update_keep();

    QWidget* _keep = nullptr;
    int _keep_bottom = 0;
};

// Fills `card` (a Card frame) with a CardScroll and returns the column
// layout, with the card's inner padding, that the card's contents go into.
// Once they are in, end_scrolling_column adds the bottom padding, which
// gives way before the content has to scroll.
QVBoxLayout* make_scrolling_column(QFrame* card, int padding);
void end_scrolling_column(QFrame* card, int padding);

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
