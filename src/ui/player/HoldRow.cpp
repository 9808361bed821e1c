/*
 * Builds the player panel's stem switches and hold buttons once, in the constructor, then only
 * changes what they show. refresh() copies the coordinator's drums, bass and vocals flags into the
 * switches. It also shows just the hold buttons that holdButtons picks for the current ambient and
 * pause state. A click goes straight to a coordinator member through a stored member-function
 * pointer, so the row keeps no copy of the playback state. visibleHoldButtons asks holdButtons
 * again, so its answer and order match what refresh shows.
 */
#include "ui/player/HoldRow.h"

#include "playback/PlaybackCoordinator.h"
#include "ui/shell/Icons.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

namespace velvora {

// Exactly one of three lists comes back, never an empty one. holdingAmbient is tested first, so
// (true, true) gives continueInTrack and nextTrack, and the single-file pause is ignored. (false,
// false) gives holdAmbient alone.
std::vector<HoldButton> holdButtons(bool holdingAmbient, bool awaitingSingleResume)
{
    if (holdingAmbient)
        return {HoldButton::continueInTrack, HoldButton::nextTrack};
    if (awaitingSingleResume)
        return {HoldButton::resume};
    return {HoldButton::holdAmbient};
}

namespace {

// A prominent button is filled with its tint; a plain bordered one only takes it for its text.
void tint(QPushButton* button, const QColor& colour, bool prominent)
{
    // Only the button's own palette copy is changed. A prominent button gets the tint as its fill
    // with white text; a plain one keeps its fill and gets the tint, darkened by a factor of 130,
    // as its text colour.
    QPalette palette = button->palette();
    if (prominent) {
        palette.setColor(QPalette::Button, colour);
        palette.setColor(QPalette::ButtonText, Qt::white);
    } else {
        palette.setColor(QPalette::ButtonText, colour.darker(130));
    }
    button->setPalette(palette);
}

} // namespace

HoldRow::HoldRow(PlaybackCoordinator& playback, QWidget* parent)
    : QWidget(parent)
    , playback_(playback)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    const QFont caption = scaledFont(font(), 0.9);
    // The three switches differ only in their text and in the coordinator setter they call. The
    // `on` passed to the setter is the checked state that the click has just produced.
    const auto makeSwitch = [&](const QString& text, void (PlaybackCoordinator::*set)(bool)) {
        auto* button = new QToolButton(this);
        button->setText(text);
        button->setCheckable(true);
        button->setFont(caption);
        button->setAutoRaise(false);
        connect(button, &QToolButton::clicked, this, [this, set](bool on) {
            guarded(QStringLiteral("Stem umschalten"), [&] { (playback_.*set)(on); });
        });
        layout->addWidget(button);
        return button;
    };
    drums_ = makeSwitch(QStringLiteral("Drums"), &PlaybackCoordinator::setDrumsEnabled);
    bass_ = makeSwitch(QStringLiteral("Bass"), &PlaybackCoordinator::setBassEnabled);
    vocals_ = makeSwitch(QStringLiteral("Vocals"), &PlaybackCoordinator::setVocalsEnabled);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedHeight(18);
    layout->addWidget(divider);

    // The buttons are laid out in the order of this table, and hidden ones take no space. So
    // continueInTrack stands left of nextTrack, which is the order holdButtons gives for a held
    // loop.
    const struct {
        HoldButton kind;
        const char* text;
        const char* symbol;
        NamedColour colour;
        bool prominent;
        const char* help;
        void (PlaybackCoordinator::*action)();
    } specs[] = {
        {HoldButton::continueInTrack, "Weiter im Titel", "play.fill", NamedColour::green, false,
            "An der pausierten Stelle im selben Lied normal weiterspielen",
            &PlaybackCoordinator::continueInTrack},
        {HoldButton::nextTrack, "Nächster Titel", "forward.end.fill", NamedColour::green, true,
            "Nächsten Titel ganz normal starten, Ambient ausblenden",
            &PlaybackCoordinator::continueFromHold},
        {HoldButton::resume, "Weiter", "forward.end.fill", NamedColour::green, true, nullptr,
            &PlaybackCoordinator::continueAfterSinglePause},
        {HoldButton::holdAmbient, "Ambient halten", "wind", NamedColour::indigo, true, nullptr,
            &PlaybackCoordinator::holdAmbientNow},
    };
    for (const auto& spec : specs) {
        auto* button = new QPushButton(this);
        button->setText(QString::fromUtf8(spec.text));
        // A prominent button has white text on its tinted fill, so its icon is white too; a plain
        // one draws the icon in the tint.
        button->setIcon(icons::symbol(QString::fromUtf8(spec.symbol),
            spec.prominent ? QColor(Qt::white) : namedColour(spec.colour, palette())));
        button->setFont(caption);
        // With autoDefault off, the button does not become the default button that Enter would
        // press.
        button->setAutoDefault(false);
        if (spec.help)
            button->setToolTip(QString::fromUtf8(spec.help));
        tint(button, namedColour(spec.colour, palette()), spec.prominent);
        const auto action = spec.action;
        // The label is copied into the lambda when the button is built and handed to guarded with
        // the action.
        connect(button, &QPushButton::clicked, this, [this, action, text = button->text()] {
            guarded(text, [&] { (playback_.*action)(); });
        });
        // buttons_ is indexed by the HoldButton value, so the enum must keep its four values 0 to
        // 3.
        buttons_[static_cast<int>(spec.kind)] = button;
        // Every hold button starts hidden; the refresh() at the end of the constructor shows the
        // ones the current state calls for.
        button->hide();
        layout->addWidget(button);
    }
    layout->addStretch(1);
    refresh();
}

void HoldRow::refresh()
{
    const auto show = [](QToolButton* button, bool on) {
        // The switch's signals are blocked while its checked state is set from the coordinator, so
        // mirroring a value emits nothing.
        const QSignalBlocker blocker(button);
        button->setChecked(on);
    };
    show(drums_, playback_.drumsEnabled());
    show(bass_, playback_.bassEnabled());
    show(vocals_, playback_.vocalsEnabled());
    const std::vector<HoldButton> wanted
        = holdButtons(playback_.holdingAmbient(), playback_.awaitingSingleResume());
    // The loop covers the four HoldButton values; a button is visible only if holdButtons listed
    // its kind.
    for (int i = 0; i < 4; ++i) {
        const bool visible
            = std::find(wanted.begin(), wanted.end(), static_cast<HoldButton>(i)) != wanted.end();
        buttons_[i]->setVisible(visible);
    }
}

// The list is worked out from the coordinator rather than from isVisible(). That keeps it right
// even while the widget or its parent is hidden.
std::vector<QPushButton*> HoldRow::visibleHoldButtons() const
{
    std::vector<QPushButton*> shown;
    for (const HoldButton kind :
        holdButtons(playback_.holdingAmbient(), playback_.awaitingSingleResume()))
        shown.push_back(buttons_[static_cast<int>(kind)]);
    return shown;
}

} // namespace velvora
