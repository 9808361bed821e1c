/*
 * Builds and keeps current a dialog that shows the stem-processing environment's status, a warning
 * when no base interpreter is found, a setup button and the setup log. Every visible value is set
 * in refresh. It passes the environment's status, whether a base interpreter exists and the status
 * reason through the static content function, which turns them into texts and flags without
 * touching any widget. The environment's three change signals never change widgets directly: they
 * record whether the log changed and ask refreshTurn_ for a refresh. Showing the dialog refreshes
 * at once and then asks the environment for a new status check. Setup itself is started on the
 * environment.
 */
#include "ui/shell/SetupAssistantDialog.h"

#include "core/DebugLog.h"
#include "ui/shell/BusyIndicator.h"
#include "ui/shell/Icons.h"
#include "ui/shell/LogTextView.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velvora {

namespace {

using Status = PythonEnvironment::Status;

constexpr int iconSide = 16;
// Gap between a busy indicator and the text it goes with, inside the setup button.
constexpr int buttonIndicatorGap = 6;

// Makes a label of fixed iconSide by iconSide size that holds the icon's pixmap at that size; the
// parent owns the label.
QLabel* iconLabel(const QIcon& icon, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(iconSide, iconSide);
    label->setPixmap(icon.pixmap(iconSide, iconSide));
    return label;
}

} // namespace

// A pure mapping that needs no dialog. Example: status notInstalled, no base interpreter and a
// non-empty reason give a shown warning, a disabled button reading "Jetzt einrichten", mark
// notSetUp and the status text followed by a space and the reason. The button is enabled only when
// a base interpreter exists and no setup is running.
SetupAssistantDialog::Content SetupAssistantDialog::content(const State& state)
{
    Content content;
    content.warningShown = !state.hasBasePython;
    content.buttonEnabled = state.hasBasePython && state.status != Status::settingUp;
    // This is the default text; the settingUp and ready cases replace it.
    content.buttonText = QStringLiteral("Jetzt einrichten");
    switch (state.status) {
    case Status::unknown:
        content.statusMark = StatusMark::busy;
        content.statusText = QStringLiteral("Status wird geprüft …");
        break;
    case Status::notInstalled:
        content.statusMark = StatusMark::notSetUp;
        content.statusText = QStringLiteral("Noch nicht eingerichtet.");
        // An environment whose check did not answer may well be set up: say what was seen.
        if (!state.statusReason.isEmpty())
            content.statusText += u' ' + state.statusReason;
        break;
    case Status::settingUp:
        content.statusMark = StatusMark::busy;
        content.statusText = QStringLiteral("Wird eingerichtet …");
        // While setup runs, the button repeats the status text and shows its busy indicator.
        // buttonEnabled keeps it disabled.
        content.buttonText = content.statusText;
        content.buttonBusy = true;
        break;
    case Status::ready:
        content.statusMark = StatusMark::ready;
        content.statusText = QStringLiteral("Bereit – Stem-Verarbeitung ist eingerichtet.");
        content.buttonText = QStringLiteral("Neu einrichten");
        break;
    }
    return content;
}

SetupAssistantDialog::SetupAssistantDialog(PythonEnvironment& environment, QWidget* parent)
    : QDialog(parent)
    , environment_(environment)
{
    const QString titleText = QStringLiteral("Stem-Verarbeitung einrichten");
    setWindowTitle(titleText);
    setFixedSize(580, 480);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    auto* title = new QLabel(titleText, this);
    title->setFont(scaledFont(title->font(), 1.35, QFont::DemiBold));
    layout->addWidget(title);

    // The straight double quotes after „Other and „htdemucs are the program's own text.
    auto* explanation = new QLabel(
        QStringLiteral("Velvora nutzt Demucs (Python) zum Auftrennen der Songs in Drums, Bass, "
                       "Vocals und „Other\". Dieser Assistent legt eine isolierte Python-Umgebung "
                       "an und installiert die nötigen Pakete (demucs, librosa, numpy) sowie das "
                       "Modell „htdemucs\"."),
        this);
    explanation->setWordWrap(true);
    explanation->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(explanation);
    layout->addLayout(buildStatusRow());
    layout->addWidget(buildWarning());
    log_ = new LogTextView(QStringLiteral("Noch keine Ausgabe."), this);
    log_->setMinimumHeight(200);
    layout->addWidget(log_, 1);
    layout->addLayout(buildButtonRow());

    // These two calls come last because refresh dereferences every widget pointer built above. The
    // first refresh fills the dialog before it is ever shown.
    connectEnvironment();
    refresh();
}

QHBoxLayout* SetupAssistantDialog::buildStatusRow()
{
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    // The busy indicator and the status icon share the row's leading slot. refresh shows exactly
    // one of them, depending on whether the mark is busy.
    statusIndicator_ = new BusyIndicator(this);
    statusIcon_ = new QLabel(this);
    statusIcon_->setFixedSize(iconSide, iconSide);
    statusText_ = new QLabel(this);
    statusText_->setWordWrap(true);
    statusRow->addWidget(statusIndicator_);
    statusRow->addWidget(statusIcon_);
    statusRow->addWidget(statusText_, 1);
    return statusRow;
}

QWidget* SetupAssistantDialog::buildWarning()
{
    // The same orange colours both the triangle symbol and the warning text. warning_ is kept so
    // that refresh can hide the whole row when a base interpreter exists.
    const QColor orange = namedColour(NamedColour::orange, palette());
    warning_ = new QWidget(this);
    auto* warningRow = new QHBoxLayout(warning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(8);
    warningRow->addWidget(
        iconLabel(icons::symbol(QStringLiteral("exclamationmark.triangle"), orange), warning_));
    auto* warningText = new QLabel(QStringLiteral("Kein Python 3 gefunden. Bitte zuerst »sudo apt "
                                                  "install python3 python3-venv« ausführen."),
        warning_);
    warningText->setWordWrap(true);
    setTextColour(warningText, orange);
    warningRow->addWidget(warningText, 1);
    return warning_;
}

QHBoxLayout* SetupAssistantDialog::buildButtonRow()
{
    auto* buttonRow = new QHBoxLayout;
    auto* closeButton = new QPushButton(QStringLiteral("Schließen"), this);
    // Not auto-default, so Enter goes to the setup button, the dialog's default, rather than
    // closing the dialog.
    closeButton->setAutoDefault(false);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    setupButton_ = new QPushButton(this);
    setupButton_->setDefault(true);
    // The indicator sits inside the button, to the left of its text.
    auto* insideButton = new QHBoxLayout(setupButton_);
    // Only the left margin is set, so the indicator sits at the button's left edge while the
    // button text stays centred.
    insideButton->setContentsMargins(8, 0, 0, 0);
    setupButtonIndicator_ = new BusyIndicator(setupButton_);
    // Aligned rather than pushed by a stretch: a stretch would let the button grow across the row.
    insideButton->addWidget(setupButtonIndicator_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    connect(setupButton_, &QPushButton::clicked, this, &SetupAssistantDialog::startSetup);
    buttonRow->addWidget(closeButton);
    buttonRow->addStretch();
    buttonRow->addWidget(setupButton_);
    return buttonRow;
}

void SetupAssistantDialog::connectEnvironment()
{
    connect(
        &environment_, &PythonEnvironment::statusChanged, this, [this] { scheduleRefresh(false); });
    connect(&environment_, &PythonEnvironment::statusReasonChanged, this,
        [this] { scheduleRefresh(false); });
    connect(&environment_, &PythonEnvironment::setupLogChanged, this,
        [this] { scheduleRefresh(true); });
}

void SetupAssistantDialog::showEvent(QShowEvent* event)
{
    // First shows what the environment already knows, then starts a new status check whose result
    // comes back through statusChanged.
    QDialog::showEvent(event);
    refresh();
    // Not tied to the dialog: the answer lands in the environment even after it closes.
    guarded(
        QStringLiteral("Setup-Assistent: Statusprüfung"), [this] { environment_.refreshStatus(); });
}

void SetupAssistantDialog::scheduleRefresh(bool logChanged)
{
    // Or-ed, so a log change is not lost when a status-only request arrives before the refresh
    // runs; refresh clears the flag.
    logChanged_ = logChanged_ || logChanged;
    refreshTurn_.request();
}

void SetupAssistantDialog::refresh()
{
    // All three inputs are read afresh on every refresh; no copy of the environment's state is
    // kept between calls.
    const Content shown = content({environment_.status(), environment_.findBasePython().has_value(),
        environment_.statusReason()});

    const bool busy = shown.statusMark == StatusMark::busy;
    statusIndicator_->setVisible(busy);
    statusIcon_->setVisible(!busy);
    if (!busy) {
        // Marks that are not busy get a green filled check for ready and a cross in the secondary
        // colour for notSetUp.
        const QIcon icon = shown.statusMark == StatusMark::ready
            ? icons::symbol(
                QStringLiteral("checkmark.circle.fill"), namedColour(NamedColour::green, palette()))
            : icons::symbol(QStringLiteral("xmark.circle"), secondaryColour(palette()));
        statusIcon_->setPixmap(icon.pixmap(iconSide, iconSide));
    }
    statusText_->setText(shown.statusText);
    warning_->setVisible(shown.warningShown);

    setupButton_->setText(shown.buttonText);
    setupButton_->setEnabled(shown.buttonEnabled);
    setupButtonIndicator_->setVisible(shown.buttonBusy);
    // Room on both sides keeps the centred text clear of the indicator on its left.
    const int besideText = setupButtonIndicator_->width() + buttonIndicatorGap;
    // The size hint is read after setText, so it fits the busy text. Example: an indicator 16
    // pixels wide gives a besideText of 22, so the busy button is at least its size hint plus 44.
    // When not busy, the minimum goes back to 0.
    setupButton_->setMinimumWidth(
        shown.buttonBusy ? setupButton_->sizeHint().width() + 2 * besideText : 0);

    log_->showText(environment_.setupLog());
    if (logChanged_) {
        // Cleared before scrolling, so one log change scrolls the log once and later status-only
        // refreshes leave its position alone.
        logChanged_ = false;
        log_->scrollToEnd();
    }
}

void SetupAssistantDialog::startSetup()
{
    // The setup belongs to the environment, not to this dialog: closing it leaves the setup
    // running, still reporting into the same log.
    guarded(QStringLiteral("Setup-Assistent: Einrichtung"), [this] { environment_.setup(); });
}

} // namespace velvora
