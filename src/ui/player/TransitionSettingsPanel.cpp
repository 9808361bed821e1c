/*
 * Edits the playback coordinator's crossfade profile: playback mode, shuffle, the priority order
 * of the transition kinds and six numeric settings. Every user action goes through change, which
 * copies the current profile, edits the copy and hands it back to setProfile. The profile's change
 * signal only requests a refresh; refresh then writes the stored profile back into all controls
 * under signal blockers, so showing values never starts another edit. Priority rows are created on
 * demand and refilled by position, and each row reads the current order at click time.
 */
#include "ui/player/TransitionSettingsPanel.h"

#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/shell/Icons.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"
#include "ui/shell/WheelNeedsFocus.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace velvora {

std::optional<QList<TransitionKind>> movedTransition(
    const QList<TransitionKind>& order, qsizetype index, int direction)
{
    // Swaps the entry at index with its neighbour in direction (-1 up, +1 down): order ambient,
    // volume, overlap with index 0 and +1 gives volume, ambient, overlap; index 0 with -1 leaves
    // the list and yields nothing.
    const qsizetype other = index + direction;
    if (index < 0 || index >= order.size() || other < 0 || other >= order.size())
        return std::nullopt;
    QList<TransitionKind> moved = order;
    moved.swapItemsAt(index, other);
    return moved;
}

// One table drives both building and refreshing the sliders: title, minimum, maximum, step, unit,
// and a read and write accessor into CrossfadeProfile; entry i of this list is slider i of the
// panel.
const std::vector<ProfileSlider>& profileSliders()
{
    using Unit = ProfileSlider::Unit;
    // The two shares move in hundredths: whole steps over 0 ... 1 would allow only 0 % or 100 %.
    static const std::vector<ProfileSlider> sliders{
        {QStringLiteral("Ambient-Bett parallel ab (vor Ende)"), 3, 60, 1, Unit::seconds,
            [](const CrossfadeProfile& p) { return p.ambientOffset; },
            [](CrossfadeProfile& p, double v) { p.ambientOffset = v; }},
        {QStringLiteral("Crossfade-/Überblend-Länge"), 3, 30, 1, Unit::seconds,
            [](const CrossfadeProfile& p) { return p.fadeDuration; },
            [](CrossfadeProfile& p, double v) { p.fadeDuration = v; }},
        {QStringLiteral("Ambient nach Titelende halten"), 2, 20, 1, Unit::seconds,
            [](const CrossfadeProfile& p) { return p.ambientHold; },
            [](CrossfadeProfile& p, double v) { p.ambientHold = v; }},
        {QStringLiteral("Tiefpass-Ziel"), 200, 3000, 50, Unit::hertz,
            [](const CrossfadeProfile& p) { return double(p.lowpassTargetHz); },
            [](CrossfadeProfile& p, double v) { p.lowpassTargetHz = static_cast<float>(v); }},
        {QStringLiteral("Hall-Anteil"), 0, 1, 0.01, Unit::percent,
            [](const CrossfadeProfile& p) { return double(p.reverbTargetWet); },
            [](CrossfadeProfile& p, double v) { p.reverbTargetWet = static_cast<float>(v); }},
        {QStringLiteral("Ambient-Lautstärke"), 0, 1, 0.01, Unit::percent,
            [](const CrossfadeProfile& p) { return double(p.ambientVolumePct); },
            [](CrossfadeProfile& p, double v) { p.ambientVolumePct = static_cast<float>(v); }},
    };
    return sliders;
}

// Cuts toward zero rather than rounding and prints 0 for NaN or infinity: 7.6 s reads "7 s", a
// share of 0.356 reads "35 %".
QString sliderValueText(double value, ProfileSlider::Unit unit)
{
    const auto cut = [](double v) {
        return std::isfinite(v) ? QString::number(static_cast<long long>(std::trunc(v)))
                                : QStringLiteral("0");
    };
    switch (unit) {
    case ProfileSlider::Unit::seconds:
        return cut(value) + QStringLiteral(" s");
    case ProfileSlider::Unit::hertz:
        return cut(value) + QStringLiteral(" Hz");
    case ProfileSlider::Unit::percent:
        break;
    }
    // Percent sliders hold shares from 0 to 1, multiplied by 100 only for the text.
    return cut(value * 100) + QStringLiteral(" %");
}

namespace {

// Shared width of the icon column, so the locked row's icons line up with the kinds' rows.
constexpr int symbolColumn = 18;

QLabel* symbolLabel(const QString& name, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedWidth(symbolColumn);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(icons::symbol(name, colour).pixmap(QSize(14, 14), label->devicePixelRatioF()));
    return label;
}

QLabel* secondaryText(const QString& text, QWidget* parent, double size = 0.95)
{
    auto* label = new QLabel(text, parent);
    label->setFont(scaledFont(label->font(), size));
    setTextColour(label, secondaryColour(label->palette()));
    return label;
}

int sliderSteps(const ProfileSlider& spec)
{
    // Number of whole steps across the range: the low-pass target 200 ... 3000 Hz in 50 Hz steps
    // gives 56, the reverb share 0 ... 1 in 0.01 steps gives 100.
    return static_cast<int>(std::lround((spec.maximum - spec.minimum) / spec.step));
}

} // namespace

TransitionSettingsPanel::TransitionSettingsPanel(
    PlaybackCoordinator& playback, MixSequencer& sequencer, QWidget* parent)
    : QWidget(parent)
    , playback_(playback)
    , sequencer_(sequencer)
{
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(20, 20, 20, 20);
    page->setSpacing(14);

    auto* title = new QLabel(QStringLiteral("Übergänge & Wiedergabe"), this);
    title->setFont(scaledFont(title->font(), 1.1, QFont::Bold));
    page->addWidget(title);
    buildModes(*page);
    page->addWidget(dividerLine(this));
    page->addWidget(secondaryText(QStringLiteral("Priorität (▲▼ zum Sortieren)"), this));
    buildPriorities(*page);
    page->addWidget(dividerLine(this));
    buildSliders(*page);
    page->addStretch(1);

    connect(&playback_, &PlaybackCoordinator::profileChanged, this,
        &TransitionSettingsPanel::scheduleRefresh);
    // Fills all controls once from the current profile.
    refresh();
}

void TransitionSettingsPanel::buildModes(QVBoxLayout& page)
{
    // Mode, all four at once.
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(new QLabel(QStringLiteral("Modus"), this), 0, Qt::AlignTop);
    auto* modeColumn = new QVBoxLayout;
    modes_ = new QButtonGroup(this);
    // The radio button's id is its index into modeLabels, which both the click handler and refresh
    // use to find the mode.
    for (int i = 0; i < modeLabels().size(); ++i) {
        const ModeLabel& label = modeLabels().at(i);
        auto* option = new QRadioButton(label.title, this);
        option->setIcon(icons::symbol(label.symbol));
        modes_->addButton(option, i);
        modeColumn->addWidget(option);
    }
    modeRow->addLayout(modeColumn, 1);
    page.addLayout(modeRow);
    connect(modes_, &QButtonGroup::idClicked, this, [this](int id) {
        change([&](CrossfadeProfile& p) { p.setPlaybackMode(modeLabels().at(id).mode); });
    });

    shuffle_ = new QCheckBox(QStringLiteral("Zufällige Reihenfolge"), this);
    shuffle_->setObjectName(QStringLiteral("shuffleSwitch"));
    page.addWidget(shuffle_);
    // Shuffle is stored in the profile first; only switching it on also reshuffles the upcoming
    // tracks, switching off leaves the current order.
    connect(shuffle_, &QCheckBox::clicked, this, [this](bool on) {
        change([&](CrossfadeProfile& p) { p.shuffle = on; });
        if (on)
            guarded(QStringLiteral("Zufällige Reihenfolge"), [&] { sequencer_.shuffleUpcoming(); });
    });
}

void TransitionSettingsPanel::buildPriorities(QVBoxLayout& page)
{
    // The kinds' rows are filled in by refreshPriorityRows; the locked last row stays.
    auto* priorities = new QVBoxLayout;
    priorities->setSpacing(4);
    // priorityList_ holds only the kinds' rows, so rows can be added and removed there without
    // moving the locked row below.
    priorityList_ = new QVBoxLayout;
    priorityList_->setSpacing(4);
    priorities->addLayout(priorityList_);
    auto* fixed = new QHBoxLayout;
    fixed->setSpacing(8);
    const QColor tertiary = secondaryColour(palette()).lighter(130);
    fixed->addWidget(symbolLabel(QStringLiteral("lock.fill"), tertiary, this));
    fixed->addWidget(
        symbolLabel(QStringLiteral("forward.end.fill"), secondaryColour(palette()), this));
    fixed->addWidget(new QLabel(QStringLiteral("Nacheinander"), this));
    fixed->addStretch(1);
    auto* always = new QLabel(QStringLiteral("immer"), this);
    always->setFont(scaledFont(always->font(), 0.8));
    setTextColour(always, tertiary);
    fixed->addWidget(always);
    priorities->addLayout(fixed);
    page.addLayout(priorities);
}

void TransitionSettingsPanel::buildSliders(QVBoxLayout& page)
{
    const auto& specs = profileSliders();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Before the third table entry a divider and the "Ambient-Klang" heading open a second
        // section; the first two sliders stand above it.
        if (i == 2) {
            page.addWidget(dividerLine(this));
            page.addWidget(secondaryText(QStringLiteral("Ambient-Klang"), this));
        }
        const ProfileSlider& spec = specs[i];
        auto* group = new QVBoxLayout;
        group->setSpacing(2);
        auto* header = new QHBoxLayout;
        header->addWidget(new QLabel(spec.title, this));
        header->addStretch(1);
        auto* value = secondaryText(QString(), this, 1.0);
        header->addWidget(value);
        group->addLayout(header);
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setObjectName(QStringLiteral("slider%1").arg(i));
        slider->setRange(0, sliderSteps(spec));
        // The page step is a tenth of the range, at least one step: 56 steps give 5, 100 give 10.
        slider->setPageStep(std::max(1, sliderSteps(spec) / 10));
        takeWheelOnlyWhenFocused(*slider);
        group->addWidget(slider);
        page.addLayout(group);
        // sliders_ grows in table order, so sliders_[i] belongs to profileSliders()[i].
        sliders_.push_back({value, slider});
        // actionTriggered covers drags, keys and wheel, and never a refresh's setValue.
        connect(slider, &QSlider::actionTriggered, this, [this, slider, i] {
            const ProfileSlider& s = profileSliders()[i];
            // During actionTriggered sliderPosition already holds the new position while value
            // does not yet; position 10 on the low-pass slider writes 200 + 10 × 50 = 700 Hz.
            const double v = s.minimum + slider->sliderPosition() * s.step;
            change([&](CrossfadeProfile& p) { s.write(p, v); });
        });
    }
}

// Reads the whole profile, lets edit change the copy and writes it back in one setProfile, so
// every edit starts from the values stored at that moment.
void TransitionSettingsPanel::change(const std::function<void(CrossfadeProfile&)>& edit)
{
    guarded(QStringLiteral("Einstellung ändern"), [&] {
        CrossfadeProfile profile = playback_.profile();
        edit(profile);
        playback_.setProfile(profile);
    });
}

void TransitionSettingsPanel::scheduleRefresh()
{
    // Only requests the refresh through refreshTurn_; refresh itself runs when that request is
    // served.
    refreshTurn_.request();
}

void TransitionSettingsPanel::addPriorityRow()
{
    // The row's place in the list, fixed at creation; its handlers use it to find the kind
    // standing there at click time.
    const auto index = static_cast<qsizetype>(priorityRows_.size());
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("priorityRow%1").arg(index));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* enabled = new QCheckBox(row);
    auto* icon = new QLabel(row);
    icon->setFixedWidth(symbolColumn);
    icon->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(row);
    auto* up = new QToolButton(row);
    up->setObjectName(QStringLiteral("up"));
    up->setAutoRaise(true);
    up->setIcon(icons::symbol(QStringLiteral("chevron.up")));
    auto* down = new QToolButton(row);
    down->setObjectName(QStringLiteral("down"));
    down->setAutoRaise(true);
    down->setIcon(icons::symbol(QStringLiteral("chevron.down")));
    layout->addWidget(enabled);
    layout->addWidget(icon);
    layout->addWidget(title);
    layout->addStretch(1);
    layout->addWidget(up);
    layout->addWidget(down);
    priorityList_->addWidget(row);
    priorityRows_.push_back({row, enabled, icon, title, up, down});

    // The row acts on the kind that stands at its own place when the user clicks.
    connect(enabled, &QCheckBox::clicked, this, [this, index](bool on) {
        const QList<TransitionKind>& order = playback_.profile().transitionOrder;
        // A row whose place no longer exists in the order does nothing.
        if (index >= order.size())
            return;
        switch (order.at(index)) {
        case TransitionKind::ambient:
            change([&](CrossfadeProfile& p) { p.enabled = on; });
            break;
        case TransitionKind::volume:
            change([&](CrossfadeProfile& p) { p.volumeEnabled = on; });
            break;
        case TransitionKind::overlap:
            change([&](CrossfadeProfile& p) { p.overlapEnabled = on; });
            break;
        case TransitionKind::sequential:
            // Plain succession cannot be switched off.
            priorityRows_[static_cast<std::size_t>(index)].enabled->setChecked(true);
            break;
        }
    });
    const auto move = [this, index](int direction) {
        const auto moved = movedTransition(playback_.profile().transitionOrder, index, direction);
        // The first row cannot move up and the last cannot move down; movedTransition returns
        // nothing then and no change is made.
        if (moved)
            change([&](CrossfadeProfile& p) { p.transitionOrder = *moved; });
    };
    connect(up, &QToolButton::clicked, this, [move] { move(-1); });
    connect(down, &QToolButton::clicked, this, [move] { move(+1); });
}

void TransitionSettingsPanel::refreshPriorityRows()
{
    const CrossfadeProfile& profile = playback_.profile();
    const QList<TransitionKind>& order = profile.transitionOrder;
    // Rows are kept and refilled; only a changed count adds or retires rows, never inside the
    // click of one of their own buttons.
    while (priorityRows_.size() < static_cast<std::size_t>(order.size()))
        addPriorityRow();
    // Surplus rows are hidden at once and deleted later by the event loop, after any handler still
    // running on them has returned.
    while (priorityRows_.size() > static_cast<std::size_t>(order.size())) {
        priorityRows_.back().row->hide();
        priorityRows_.back().row->deleteLater();
        priorityRows_.pop_back();
    }
    for (qsizetype i = 0; i < order.size(); ++i) {
        const TransitionKind kind = order.at(i);
        const PriorityRow& row = priorityRows_[static_cast<std::size_t>(i)];
        // Only ambient, volume and overlap have switches; sequential stays ticked.
        bool on = true;
        if (kind == TransitionKind::ambient)
            on = profile.enabled;
        else if (kind == TransitionKind::volume)
            on = profile.volumeEnabled;
        else if (kind == TransitionKind::overlap)
            on = profile.overlapEnabled;
        const KindStyle style = kindStyle(kind);
        {
            const QSignalBlocker blocker(row.enabled);
            row.enabled->setChecked(on);
        }
        row.icon->setPixmap(icons::symbol(style.symbol, namedColour(style.colour, palette()))
                                .pixmap(QSize(14, 14), devicePixelRatioF()));
        row.title->setText(style.title);
        setTextColour(
            row.title, namedColour(on ? NamedColour::primary : NamedColour::secondary, palette()));
        // The arrows at the ends are disabled: row 0 cannot go up, the last row cannot go down.
        row.up->setEnabled(i > 0);
        row.down->setEnabled(i + 1 < order.size());
    }
}

void TransitionSettingsPanel::refresh()
{
    const CrossfadeProfile& profile = playback_.profile();
    // Each radio button is checked exactly when its mode equals the profile's playback mode.
    for (QAbstractButton* option : modes_->buttons()) {
        const QSignalBlocker blocker(option);
        option->setChecked(modeLabels().at(modes_->id(option)).mode == profile.playbackMode());
    }
    {
        const QSignalBlocker blocker(shuffle_);
        shuffle_->setChecked(profile.shuffle);
    }
    // Shuffle can be toggled only in queue mode; its stored value is still shown otherwise.
    shuffle_->setEnabled(profile.queueMode);
    refreshPriorityRows();
    const auto& specs = profileSliders();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const ProfileSlider& spec = specs[i];
        const double value = spec.read(profile);
        // The slider shows the nearest step; the stored value stays as it is until the user
        // moves the slider.
        const QSignalBlocker blocker(sliders_[i].slider);
        sliders_[i].slider->setValue(
            static_cast<int>(std::lround((value - spec.minimum) / spec.step)));
        // The label shows the stored value, truncated: a fade length of 7.6 s puts the slider at
        // position 5, i.e. 8 s, while the text reads "7 s".
        sliders_[i].value->setText(sliderValueText(value, spec.unit));
    }
}

} // namespace velvora
