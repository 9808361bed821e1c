/*
 * Builds the Apple Music browser and keeps it in step with the controller. A stacked widget
 * switches between the access prompt and the browser, which holds the search column, the queue
 * panel and the player bar, all sharing one artwork cache. Input from the search field, the clear
 * button, the prompt's button and the hit rows each calls one controller operation inside guarded.
 * The controller's changed signal schedules a single refresh through refreshTurn_. refresh reads
 * authorization, status message, term, search state and results, and from them picks the page, the
 * indicator and the results page.
 */
#include "ui/applemusic/AppleMusicView.h"

#include "applemusic/AppleMusicController.h"
#include "ui/applemusic/AppleMusicPlayerBar.h"
#include "ui/applemusic/AppleQueuePanel.h"
#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/SongListModel.h"
#include "ui/applemusic/SongRowDelegate.h"
#include "ui/shell/BusyIndicator.h"
#include "ui/shell/EmptyStateView.h"
#include "ui/shell/Icons.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velvora {

AppleMusicView::AppleMusicView(
    AppleMusicController& appleMusic, PlaybackCoordinator& playback, QWidget* parent)
    : QWidget(parent)
    , appleMusic_(appleMusic)
    , cache_(std::make_unique<ArtworkCache>(appleMusic.artworkLoader()))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The prompt goes in first and the browser second; refresh switches between them by widget,
    // not by index.
    pages_ = new QStackedWidget(this);
    pages_->addWidget(buildPrompt());
    pages_->addWidget(buildBrowser(playback));
    layout->addWidget(pages_);

    // Many changed signals within one turn collapse into a single refresh.
    connect(&appleMusic_, &AppleMusicController::changed, this, [this] { refreshTurn_.request(); });
    // A finished picture only repaints the hit list's viewport, where the row delegate draws
    // artwork from the cache; the connection ends with the viewport.
    connect(cache_.get(), &ArtworkCache::pictureReady, results_->viewport(),
        [this] { results_->viewport()->update(); });
    // Reading once here makes the first frame match the controller instead of waiting for its
    // first change.
    refresh();
}

AppleMusicView::~AppleMusicView() = default;

QWidget* AppleMusicView::prompt() const noexcept
{
    return prompt_;
}

QWidget* AppleMusicView::buildPrompt()
{
    prompt_ = new EmptyStateView(QStringLiteral("music.note.house"),
        QStringLiteral("Apple Music verbinden"),
        QStringLiteral("Velvora braucht deine Erlaubnis, um den Apple-Music-Katalog deiner "
                       "Mitgliedschaft abzuspielen."),
        this);
    allow_ = new QPushButton(QStringLiteral("Apple Music erlauben"), prompt_);
    allow_->setDefault(true);
    prompt_->actions()->addWidget(allow_, 0, Qt::AlignHCenter);
    // Shows the controller's status message under the button; refresh hides it when there is none,
    // and plain text keeps the message from being read as markup.
    promptMessage_ = new QLabel(prompt_);
    promptMessage_->setTextFormat(Qt::PlainText);
    promptMessage_->setWordWrap(true);
    promptMessage_->setAlignment(Qt::AlignCenter);
    promptMessage_->setFont(scaledFont(font(), 0.95));
    setTextColour(promptMessage_, secondaryColour(palette()));
    prompt_->actions()->addWidget(promptMessage_);
    connect(allow_, &QPushButton::clicked, this, &AppleMusicView::requestAccess);
    return prompt_;
}

QWidget* AppleMusicView::buildBrowser(PlaybackCoordinator& playback)
{
    browser_ = new QWidget(this);
    auto* column = new QVBoxLayout(browser_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* split = new QSplitter(Qt::Horizontal, browser_);
    split->setChildrenCollapsible(false);
    QWidget* results = buildResultsColumn(split);
    results->setMinimumWidth(sizes::mainColumnMinWidth);
    queue_ = new AppleQueuePanel(appleMusic_, cache_.get(), split);
    queue_->setMinimumWidth(sizes::queueMinWidth);
    queue_->setMaximumWidth(sizes::queueMaxWidth);
    split->addWidget(results);
    split->addWidget(queue_);
    // Index 0, the results, takes all extra width on resize; the queue keeps its width between its
    // minimum and maximum.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    // Starting widths are twice the results' minimum beside the queue's ideal width; the splitter
    // scales them to the space it actually has.
    split->setSizes({sizes::mainColumnMinWidth * 2, sizes::queueIdealWidth});
    column->addWidget(split, 1);

    auto* divider = new QFrame(browser_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    // The bar uses the view's cache rather than keeping its own, like the queue panel and the row
    // delegate.
    playerBar_ = new AppleMusicPlayerBar(appleMusic_, playback, cache_.get(), browser_);
    column->addWidget(playerBar_);
    return browser_;
}

QWidget* AppleMusicView::buildResultsColumn(QWidget* parent)
{
    auto* results = new QWidget(parent);
    auto* column = new QVBoxLayout(results);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* search = new QHBoxLayout;
    search->setContentsMargins(10, 10, 10, 10);
    search->setSpacing(8);
    auto* glass = new QLabel(results);
    glass->setPixmap(icons::symbol(QStringLiteral("magnifyingglass"), secondaryColour(palette()))
                         .pixmap(16, 16));
    search->addWidget(glass);
    field_ = new QLineEdit(results);
    field_->setFrame(false);
    field_->setPlaceholderText(QStringLiteral("Apple Music durchsuchen …"));
    search->addWidget(field_, 1);
    // The busy indicator and the clear button sit side by side, and refresh shows at most one of
    // them at a time.
    searching_ = new BusyIndicator(results);
    searching_->setFixedSize(16, 16);
    search->addWidget(searching_);
    clear_ = new QToolButton(results);
    clear_->setAutoRaise(true);
    clear_->setIcon(icons::symbol(QStringLiteral("xmark.circle.fill"), secondaryColour(palette())));
    clear_->setIconSize(QSize(16, 16));
    search->addWidget(clear_);
    column->addLayout(search);
    column->addWidget(dividerLine(results));

    resultsArea_ = new QStackedWidget(results);
    message_ = new EmptyStateView(
        QStringLiteral("music.note"), QStringLiteral("Apple Music"), QString(), resultsArea_);
    hint_ = new EmptyStateView(QStringLiteral("magnifyingglass"),
        QStringLiteral("Schüler-Lieder finden"),
        QStringLiteral("Titel oder Künstler oben eingeben, um im Apple-Music-Katalog zu suchen."),
        resultsArea_);
    // The model is parented to the view rather than to the list, and refresh replaces its songs
    // from the controller on every call.
    resultModel_ = new SongListModel(this);
    results_ = new QListView(resultsArea_);
    results_->setModel(resultModel_);
    auto* rows = new SongRowDelegate(cache_.get(), results_);
    results_->setItemDelegate(rows);
    // Uniform sizes let the list measure one row instead of every row.
    results_->setUniformItemSizes(true);
    results_->setSelectionMode(QAbstractItemView::NoSelection);
    results_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    results_->setFrameShape(QFrame::NoFrame);
    // Mouse moves reach the view without a pressed button, which the row delegate can use for
    // hover.
    results_->setMouseTracking(true);
    results_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    resultsArea_->addWidget(message_);
    resultsArea_->addWidget(results_);
    resultsArea_->addWidget(hint_);
    column->addWidget(resultsArea_, 1);

    // textEdited fires only for the user's edits, not when refresh writes the controller's term
    // back, so that write-back starts no search.
    connect(field_, &QLineEdit::textEdited, this, &AppleMusicView::changeTerm);
    // Return asks the controller to search again for the term it already holds, without changing
    // it.
    connect(field_, &QLineEdit::returnPressed, this,
        [this] { guarded(QStringLiteral("Apple Music: Suchen"), [&] { appleMusic_.search(); }); });
    connect(clear_, &QToolButton::clicked, this, &AppleMusicView::clearTerm);
    rows->onAction = [this](int row, SongRowDelegate::Action action) {
        // The delegate's row can be stale once setSongs has replaced the model's content, so rows
        // out of range are ignored.
        if (row < 0 || row >= resultModel_->rowCount())
            return;
        // The song is copied out first, so the call keeps it even if the model's content changes
        // in the meantime.
        const MusicSong song = resultModel_->song(row);
        guarded(QStringLiteral("Apple Music: Treffer"), [&] {
            switch (action) {
            case SongRowDelegate::Action::playNow:
                appleMusic_.playNow(song);
                break;
            case SongRowDelegate::Action::enqueue:
                appleMusic_.enqueueSong(song);
                break;
            case SongRowDelegate::Action::addToLibrary:
                appleMusic_.addToLibrary(song);
                break;
            }
        });
    };
    return results;
}

QWidget* AppleMusicView::shownResults() const
{
    return resultsArea_->currentWidget();
}

void AppleMusicView::changeTerm(const QString& term)
{
    // An unchanged term, e.g. text edited back to what the controller already holds, starts no
    // search.
    guarded(QStringLiteral("Apple Music: Suchen"), [&] {
        // Every change of the term searches; the controller waits for a quiet moment.
        if (term == appleMusic_.searchTerm())
            return;
        appleMusic_.setSearchTerm(term);
        appleMusic_.search();
    });
}

void AppleMusicView::clearTerm()
{
    guarded(QStringLiteral("Apple Music: Suche leeren"), [&] {
        // Whether a term was there decides if the extra search below runs; clearing an already
        // empty term searches once.
        const bool changed = !appleMusic_.searchTerm().isEmpty();
        appleMusic_.setSearchTerm(QString());
        appleMusic_.search();
        // The change of the term is a change like any other and searches once more.
        if (changed)
            appleMusic_.search();
    });
    // Refreshing now empties the field and hides the clear button without waiting a turn.
    refresh();
}

void AppleMusicView::requestAccess()
{
    guarded(QStringLiteral("Apple Music: Zugriff anfragen"),
        [&] { appleMusic_.requestAuthorization(); });
}

void AppleMusicView::showEvent(QShowEvent* event)
{
    // Spontaneous shows come from the window system, e.g. a restored window; only the shows Qt
    // itself sends, as when a page is made visible, may ask for access.
    QWidget::showEvent(event);
    // Asked each time the browser comes on screen while nobody has decided yet; a refusal is
    // asked again only through the prompt's button.
    if (!event->spontaneous()
        && appleMusic_.authorization() == MusicAuthorizationStatus::notDetermined)
        requestAccess();
}

void AppleMusicView::refresh()
{
    // Everything is read from the controller on each call, so calling it any number of times is
    // harmless.
    guarded(QStringLiteral("Apple Music anzeigen"), [this] {
        const bool authorized = appleMusic_.authorization() == MusicAuthorizationStatus::authorized;
        // The cast gives both branches of the choice one pointer type.
        pages_->setCurrentWidget(authorized ? browser_ : static_cast<QWidget*>(prompt_));
        const std::optional<QString>& message = appleMusic_.statusMessage();
        promptMessage_->setText(message.value_or(QString()));
        // The label is hidden, not just emptied, when there is no message, so it takes no room in
        // the prompt.
        promptMessage_->setVisible(message.has_value());

        const QString& term = appleMusic_.searchTerm();
        // The text is written only when it differs, because setText would reset the user's cursor
        // and undo history; the blocker keeps the field's signals quiet during the write.
        if (field_->text() != term) {
            const QSignalBlocker blocker(field_);
            field_->setText(term);
        }
        const bool searching = appleMusic_.isSearching();
        searching_->setRunning(searching);
        searching_->setVisible(searching);
        // The clear button appears only with a term and never together with the busy indicator.
        clear_->setVisible(!searching && !term.isEmpty());

        resultModel_->setSongs(appleMusic_.results());
        // Choice of results page, e.g. a message with 3 hits shows the hits, a message with 0 hits
        // shows the message, and no message with 0 hits shows the hint.
        if (message && resultModel_->rowCount() == 0) {
            message_->setDescription(*message);
            resultsArea_->setCurrentWidget(message_);
        } else if (resultModel_->rowCount() > 0) {
            resultsArea_->setCurrentWidget(results_);
        } else {
            resultsArea_->setCurrentWidget(hint_);
        }
    });
}

} // namespace velvora
