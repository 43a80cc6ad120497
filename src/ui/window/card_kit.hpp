#pragma once
// What every card of the window is made of: the Card frame and its title
// block, the card's buttons and labels, and the text of an error's message
// that several cards show.

#include <QString>

#include <exception>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace morvane {

// The inner padding of every card.
inline constexpr int kCardPadding = 20;

// Makes `card` (a new frame, or a card class's own) a Card frame whose layout
// gives the inner padding. A card that scrolls holds its padded column in a
// CardScroll, so that in a short window its content keeps its natural
// heights and scrolls.
void make_card(QFrame* card, bool scrolls);

// The title and, 2 px below it, the subtitle at the top of a scrolling
// card's column; the card's contents go into the returned column after them.
// The subtitle's label goes to `subtitle_label` when one is given.
QVBoxLayout* card_title_block(QFrame* card, const QString& title, const QString& subtitle,
                              QLabel** subtitle_label = nullptr);

// A frame or label in one of the theme's looks ("kind", theme.hpp).
QFrame* styled_frame(QWidget* parent, const char* kind);
QLabel* styled_label(const QString& text, QWidget* parent, const char* kind);

// A form field's label in the field label look.
QLabel* field_label(const QString& text, QWidget* parent);

// A row of a field label and its input, 10 px apart; the input takes the
// rest of the row. The input is the label's buddy.
QHBoxLayout* field_row(QLabel* label, QWidget* input);

// A layout on `w` with no margins and no spacing of its own: each gap is
// added where it stands.
QHBoxLayout* bare_row(QWidget* w);
QVBoxLayout* bare_column(QWidget* w);

// A button in one of the button styles, with the pointing-hand cursor.
QPushButton* card_button(const QString& text, const char* kind, QWidget* parent);

// The message of an error as the user reads it in a box or the log.
QString error_text(const std::exception& e);


}  // namespace morvane
