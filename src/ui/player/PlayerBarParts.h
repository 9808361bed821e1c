#pragma once

class QFrame;
class QHBoxLayout;
class QToolButton;
class QWidget;

namespace velvora {

// A sunken vertical line between the sections of a player bar.
[[nodiscard]] QFrame* playerBarDivider(QWidget* parent);

// A player bar's transport: back, play (wider, showing "play.fill") and forward, in a row that
// ends in a stretch. The owner connects the buttons and places the row.
struct TransportButtons {
    QToolButton* previous = nullptr;
    QToolButton* play = nullptr;
    QToolButton* next = nullptr;
    QHBoxLayout* row = nullptr;
};
[[nodiscard]] TransportButtons buildTransportButtons(QWidget* parent);

} // namespace velvora
