/*
 * Shows the playlists of the Apple Music library in a fixed-size dialog and imports each through
 * the controller. A stacked content area holds four pages: the access prompt, a loading page, a
 * scrolling list and an empty state. refresh picks one from the controller's authorization,
 * loading flag and playlists, and puts the controller's status message in the footer. Loading
 * starts on each show Qt sends, from the reload button, and once more when access is granted while
 * the sheet is open. The rows are rebuilt only when the playlists differ from those last shown,
 * and the changed signal schedules one refresh per turn.
 */
#include "ui/applemusic/ApplePlaylistImportSheet.h"

#include "applemusic/AppleMusicController.h"
#include "ui/shell/BusyIndicator.h"
#include "ui/shell/EmptyStateView.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velvora {

namespace {

// Number of lines the footer message may take before the rest is cut off.
constexpr int footerLines = 2;

} // namespace

ApplePlaylistImportSheet::ApplePlaylistImportSheet(
    AppleMusicController& appleMusic, QWidget* parent)
    : QDialog(parent)
    , appleMusic_(appleMusic)
{
    setWindowTitle(QStringLiteral("Apple-Music-Playlists importieren"));
    // Width and height come from sheetWidth and sheetHeight, and the user can't resize the sheet.
    setFixedSize(sheetWidth, sheetHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    auto* title = new QLabel(QStringLiteral("Apple-Music-Playlists importieren"), this);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    header->addWidget(title);
    header->addStretch(1);
    reload_ = new QToolButton(this);
    reload_->setAutoRaise(true);
    reload_->setIcon(icons::symbol(QStringLiteral("arrow.clockwise")));
    reload_->setToolTip(QStringLiteral("Playlists neu laden"));
    header->addWidget(reload_);
    column->addLayout(header);
    column->addWidget(dividerLine(this));

    // content_ must exist before the build functions run, because they parent their pages to it.
    content_ = new QStackedWidget(this);
    promptPage_ = buildPrompt();
    loadingPage_ = buildLoading();
    listPage_ = buildList();
    empty_
        = new EmptyStateView(QStringLiteral("music.note.list"), QStringLiteral("Keine Playlists"),
            QStringLiteral("In deiner Apple-Music-Mediathek wurden keine Playlists gefunden."),
            content_);
    // The cast gives the initializer list one element type; refresh selects pages by widget, so
    // their order here doesn't matter.
    for (QWidget* page : {promptPage_, loadingPage_, listPage_, static_cast<QWidget*>(empty_)})
        content_->addWidget(page);
    column->addWidget(content_, 1);
    column->addWidget(dividerLine(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(scaledFont(font(), 0.95));
    // At most two lines, from the top; the whole text is in the tool tip.
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The cap is in pixels: with a line spacing of 16 px the label stops at 32 px.
    message_->setMaximumHeight(QFontMetrics(message_->font()).lineSpacing() * footerLines);
    setTextColour(message_, secondaryColour(palette()));
    footer->addWidget(message_, 1);
    footer->addStretch(0);
    done_ = new QPushButton(QStringLiteral("Fertig"), this);
    done_->setDefault(true);
    footer->addWidget(done_);
    column->addLayout(footer);

    connect(reload_, &QToolButton::clicked, this, &ApplePlaylistImportSheet::load);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    // allow_ is created inside buildPrompt above, so this connect has to come after it.
    connect(allow_, &QPushButton::clicked, this, [this] {
        guarded(QStringLiteral("Apple Music: Zugriff anfragen"),
            [&] { appleMusic_.requestAuthorization(); });
    });
    // Many changed signals within one turn collapse into a single refresh.
    connect(&appleMusic_, &AppleMusicController::changed, this, [this] { refreshTurn_.request(); });
    // The first read happens before the dialog is on screen; loading itself waits for showEvent.
    refresh();
}

ApplePlaylistImportSheet::~ApplePlaylistImportSheet() = default;

QWidget* ApplePlaylistImportSheet::buildPrompt()
{
    auto* page = new QWidget(content_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addStretch(1);
    auto* lock = new QLabel(page);
    lock->setAlignment(Qt::AlignCenter);
    lock->setPixmap(
        icons::symbol(QStringLiteral("lock"), secondaryColour(palette())).pixmap(36, 36));
    column->addWidget(lock);
    auto* title = new QLabel(QStringLiteral("Apple-Music-Zugriff nötig"), page);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    column->addWidget(title);
    auto* text = new QLabel(
        QStringLiteral("Erlaube den Zugriff, um deine Apple-Music-Playlists zu sehen."), page);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    setTextColour(text, secondaryColour(palette()));
    column->addWidget(text);
    allow_ = new QPushButton(QStringLiteral("Apple Music erlauben"), page);
    // Return belongs to "Fertig".
    allow_->setAutoDefault(false);
    column->addWidget(allow_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

QWidget* ApplePlaylistImportSheet::buildLoading()
{
    auto* page = new QWidget(content_);
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    auto* busy = new BusyIndicator(page);
    column->addWidget(busy, 0, Qt::AlignHCenter);
    auto* label = new QLabel(QStringLiteral("Playlists werden geladen …"), page);
    label->setAlignment(Qt::AlignCenter);
    setTextColour(label, secondaryColour(palette()));
    column->addWidget(label);
    column->addStretch(1);
    return page;
}

QWidget* ApplePlaylistImportSheet::buildList()
{
    auto* scroll = new QScrollArea(content_);
    scroll->setFrameShape(QFrame::NoFrame);
    // The row widget follows the scroll area's width, and with horizontal scrolling off a long
    // name is cut rather than scrolled.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_ = new QWidget(scroll);
    rowLayout_ = new QVBoxLayout(rows_);
    rowLayout_->setContentsMargins(12, 8, 12, 8);
    rowLayout_->setSpacing(4);
    // This stretch is the layout's last item and is never removed; rows are inserted above it, so
    // they pack at the top.
    rowLayout_->addStretch(1);
    scroll->setWidget(rows_);
    return scroll;
}

QWidget* ApplePlaylistImportSheet::emptyPage() const noexcept
{
    return empty_;
}

QWidget* ApplePlaylistImportSheet::shownContent() const
{
    return content_->currentWidget();
}

QList<QPushButton*> ApplePlaylistImportSheet::importButtons() const
{
    QList<QPushButton*> buttons;
    // The stretch item has no widget and is skipped; each row holds exactly one push button, which
    // findChild returns.
    for (int i = 0; i < rowLayout_->count(); ++i) {
        QWidget* row = rowLayout_->itemAt(i)->widget();
        if (row)
            buttons << row->findChild<QPushButton*>();
    }
    return buttons;
}

void ApplePlaylistImportSheet::showPlaylists(const std::vector<ImportablePlaylist>& playlists)
{
    // rowsBuilt_ makes the first call build rows even for a list equal to the empty
    // shownPlaylists_; later calls with an equal list keep the existing rows and their buttons.
    if (rowsBuilt_ && playlists == shownPlaylists_)
        return;
    rowsBuilt_ = true;
    shownPlaylists_ = playlists;
    // The old rows go later: one of their buttons may be what led here.
    while (rowLayout_->count() > 1) {
        QLayoutItem* item = rowLayout_->takeAt(0);
        if (QWidget* row = item->widget()) {
            // Hiding takes the row off the screen now, while its deletion waits for the event
            // loop.
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    const QColor secondary = secondaryColour(palette());
    for (const ImportablePlaylist& playlist : playlists) {
        auto* row = new QWidget(rows_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 4, 4, 4);
        auto* icon = new QLabel(row);
        icon->setPixmap(icons::symbol(QStringLiteral("music.note.list"), secondary).pixmap(16, 16));
        line->addWidget(icon);
        auto* name = new QLabel(playlist.name, row);
        name->setTextFormat(Qt::PlainText);
        // Ignored lets the name shrink below its text width, so a long name can't widen the row
        // past the sheet.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(name, 1);
        auto* import = new QPushButton(QStringLiteral("Importieren"), row);
        import->setAutoDefault(false);
        line->addWidget(import);
        // The playlist is captured by value, so each button imports the playlist it was built for
        // even after shownPlaylists_ is replaced.
        connect(import, &QPushButton::clicked, this, [this, playlist] {
            guarded(QStringLiteral("Apple Music: Playlist importieren"),
                [&] { appleMusic_.importPlaylist(playlist); });
        });
        // count() - 1 is the stretch's position, so each new row lands after the rows before it
        // and above the stretch.
        rowLayout_->insertWidget(rowLayout_->count() - 1, row);
    }
}

void ApplePlaylistImportSheet::load()
{
    guarded(QStringLiteral("Apple Music: Playlists laden"), [&] { appleMusic_.loadPlaylists(); });
}

void ApplePlaylistImportSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Every show Qt sends itself loads again, so reopening the sheet fetches a fresh list; shows
    // from the window system don't.
    if (!event->spontaneous())
        load();
}

void ApplePlaylistImportSheet::refresh()
{
    guarded(QStringLiteral("Apple Music: Playlists anzeigen"), [this] {
        const bool authorized = appleMusic_.authorization() == MusicAuthorizationStatus::authorized;
        const bool loading = appleMusic_.isLoadingPlaylists();
        // awaitingAccess_ is set on every refresh without access and cleared by the first refresh
        // that has it.
        if (!authorized) {
            awaitingAccess_ = true;
        } else if (awaitingAccess_) {
            // Access was granted while the sheet is open: load what the prompt promised, rather
            // than claiming there are no playlists when none were asked for.
            awaitingAccess_ = false;
            // A hidden sheet skips loading here, and its next showEvent loads instead.
            if (isVisible())
                load();
        }
        // Reload is offered only with access and while no load is running.
        reload_->setEnabled(authorized && !loading);
        // Pages in order of priority: prompt, loading, list, empty; e.g. with access, a running
        // load and playlists still held, the loading page is shown.
        if (!authorized) {
            content_->setCurrentWidget(promptPage_);
        } else if (loading) {
            content_->setCurrentWidget(loadingPage_);
        } else if (!appleMusic_.importablePlaylists().empty()) {
            // Equal playlists leave the existing rows untouched; only a changed list rebuilds
            // them.
            showPlaylists(appleMusic_.importablePlaylists());
            content_->setCurrentWidget(listPage_);
        } else {
            content_->setCurrentWidget(empty_);
        }
        const std::optional<QString>& message = appleMusic_.statusMessage();
        message_->setText(message.value_or(QString()));
        // The tool tip carries the whole text that the two-line cap may cut.
        message_->setToolTip(message.value_or(QString()));
        message_->setVisible(message.has_value());
    });
}

} // namespace velvora
