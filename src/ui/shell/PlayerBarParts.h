#pragma once

#include <QString>

class QColor;
class QFrame;
class QHBoxLayout;
class QLabel;
class QSlider;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace velvora {

// Gives a player bar its height and background and returns the row its sections stand in, so
// that the local player and the Apple Music bar take turns in the same place alike.
[[nodiscard]] QHBoxLayout* playerBarRow(QWidget& bar);

// The now-playing column of a player bar: the current title in bold, one line that elides.
struct NowPlayingColumn {
    QWidget* widget = nullptr;
    QVBoxLayout* layout = nullptr;
    QLabel* title = nullptr;
};
[[nodiscard]] NowPlayingColumn buildNowPlayingColumn(QWidget* parent);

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

// "30 %" for 0.3: the level times 100 in single precision, halves away from zero.
[[nodiscard]] QString volumePercentText(float level);

// The tool tip of an overall-volume slider that is off because the computer's volume cannot be
// reached.
[[nodiscard]] QString systemVolumeUnavailableText();

// Turns an overall-volume control off, with the reason as its tool tip, when the computer's
// volume cannot be reached; a slider that moves nothing would leave the user guessing.
void showSystemVolumeAvailability(QWidget& control, QSlider& slider, bool available);

// One volume control of a player bar: a small symbol, the name and the level as a percentage
// above a slider of `steps` positions. The owner connects the slider and fills in the value.
struct VolumeBlock {
    QWidget* widget = nullptr;
    QSlider* slider = nullptr;
    QLabel* value = nullptr;
};
[[nodiscard]] VolumeBlock buildVolumeBlock(
    QWidget* parent, const QString& symbol, const QColor& colour, const QString& name, int steps);

// Shows a level in a volume block without writing it back: the slider moves under a signal
// blocker, so that only the user's own moves reach the model.
void showVolumeLevel(const VolumeBlock& block, float level, int steps);

} // namespace velvora
