/*
 * A QStackedLayout holds two pages. One is a scrollable, centred column with an icon, a title, a
 * description and two buttons. The other is a loading page with a busy indicator and a label.
 * present() picks the page and, for the modes other than loading, fills the column's icon and
 * texts. The buttons forward their clicks as addFilesRequested and connectRequested. The panel
 * starts in noTracks.
 */
#include "ui/library/EmptyLibraryPanel.h"

#include "ui/shell/BusyIndicator.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace velvora {

namespace {

// The icon pixmap's side, in pixels.
constexpr int iconSide = 48;
// The width centredColumn gives the text column.
constexpr int textWidth = 520;

} // namespace

EmptyLibraryPanel::EmptyLibraryPanel(QWidget* parent)
    : QWidget(parent)
{
    pages_ = new QStackedLayout(this);

    // The scroll area takes over only where the window truly has no room for the whole column.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page grows with the viewport, which keeps the column centred; scroll bars appear only
    // when the page's minimum size exceeds the viewport.
    scroll->setWidgetResizable(true);
    unavailable_ = scroll;
    auto* page = new QWidget(scroll);
    // The column's layout goes on the returned body, not on page.
    QWidget* body = centredColumn(page, textWidth);

    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    icon_ = new QLabel(body);
    icon_->setAlignment(Qt::AlignCenter);
    column->addWidget(icon_);
    title_ = new QLabel(body);
    title_->setAlignment(Qt::AlignCenter);
    // Plain text, so a failure message containing markup shows literally.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setFont(scaledFont(title_->font(), 1.5, QFont::Bold));
    column->addWidget(title_);
    description_ = new QLabel(body);
    description_->setAlignment(Qt::AlignCenter);
    description_->setTextFormat(Qt::PlainText);
    description_->setWordWrap(true);
    // The placeholder colour sets the description apart from the title.
    description_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    addFiles_ = new QPushButton(QStringLiteral("Dateien hinzufügen …"), body);
    addFiles_->setDefault(true);
    buttons->addWidget(addFiles_);
    connect_ = new QPushButton(QStringLiteral("Musikbibliothek verbinden"), body);
    // Only "Dateien hinzufügen" is the default button, so Enter adds files rather than connecting.
    connect_->setAutoDefault(false);
    buttons->addWidget(connect_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    scroll->setWidget(page);
    pages_->addWidget(unavailable_);

    loading_ = new QWidget(this);
    auto* centre = new QVBoxLayout(loading_);
    centre->addStretch(1);
    busy_ = new BusyIndicator(loading_);
    centre->addWidget(busy_, 0, Qt::AlignHCenter);
    auto* label = new QLabel(QStringLiteral("Bibliothek wird geladen …"), loading_);
    label->setAlignment(Qt::AlignCenter);
    centre->addWidget(label);
    centre->addStretch(1);
    pages_->addWidget(loading_);

    connect(addFiles_, &QPushButton::clicked, this, &EmptyLibraryPanel::addFilesRequested);
    connect(connect_, &QPushButton::clicked, this, &EmptyLibraryPanel::connectRequested);
    // Called last, once every label the mode writes to exists.
    present(Mode::noTracks);
}

void EmptyLibraryPanel::present(Mode mode, const QString& message)
{
    mode_ = mode;
    // Loading only switches the page and leaves the column's texts from the previous mode in
    // place.
    if (mode == Mode::loading) {
        pages_->setCurrentWidget(loading_);
        return;
    }
    pages_->setCurrentWidget(unavailable_);
    const QColor secondary = secondaryColour(palette());
    // Every other mode is treated as failed and shows the given message, which is empty when none
    // is passed.
    if (mode == Mode::noTracks) {
        icon_->setPixmap(
            icons::symbol(QStringLiteral("music.note.list"), secondary).pixmap(iconSide, iconSide));
        title_->setText(QStringLiteral("Keine Tracks"));
        description_->setText(QStringLiteral(
            "Füge eigene Audiodateien hinzu (MP3, M4A, WAV, FLAC) – per Knopf, Drag & Drop oder "
            "verbinde deine Musikbibliothek. Hinzugefügte Titel werden in die Velvora-Mediathek "
            "kopiert."));
    } else {
        icon_->setPixmap(icons::symbol(QStringLiteral("exclamationmark.triangle"), secondary)
                             .pixmap(iconSide, iconSide));
        title_->setText(QStringLiteral("Kein Bibliothekszugriff"));
        description_->setText(message);
    }
}

} // namespace velvora
