#include "ui/shell/AboutDialog.h"

#include "core/MainThreadWatchdog.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velvora {
namespace {

constexpr int margin = 28;
constexpr int spacing = 16;
constexpr int symbolSize = 56;

// Relative to the body text: the title about a third larger, the small print a little smaller.
constexpr qreal titleScale = 1.3;
constexpr qreal calloutScale = 0.92;

QLabel* calloutLabel(const QString& text, bool secondary, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(scaledFont(label->font(), calloutScale));
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Über Velvora"));
    // Only the width is fixed; the layout gives the height the wrapped tagline needs.
    setFixedWidth(fixedWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);

    auto* symbolLabel = new QLabel(this);
    symbolLabel->setPixmap(
        icons::symbol(QStringLiteral("waveform.circle.fill"), palette().color(QPalette::Highlight))
            .pixmap(QSize(symbolSize, symbolSize), devicePixelRatio()));
    layout->addWidget(symbolLabel, 0, Qt::AlignHCenter);

    auto* nameBlock = new QVBoxLayout;
    nameBlock->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Velvora"), this);
    title->setFont(scaledFont(title->font(), titleScale, QFont::Bold));
    nameBlock->addWidget(title, 0, Qt::AlignHCenter);
    nameBlock->addWidget(
        calloutLabel(QStringLiteral("by Marlix"), true, this), 0, Qt::AlignHCenter);
    layout->addLayout(nameBlock);

    auto* tagline = calloutLabel(
        QStringLiteral("Pitch-neutrales Time-Stretching und nahtlose Übergänge für Tanzlehrer."),
        true, this);
    tagline->setObjectName(QStringLiteral("tagline"));
    tagline->setWordWrap(true);
    tagline->setAlignment(Qt::AlignHCenter);
    layout->addWidget(tagline);

    layout->addWidget(divider(this));

    // Labels on the left edge, values on the right edge of the content width. The values keep
    // the body font: Qt offers no switch for tabular figures, and the desktop sans fonts draw
    // their digits at one width already.
    auto* rows = new QGridLayout;
    rows->setVerticalSpacing(6);
    rows->setColumnStretch(0, 1);
    const auto addRow = [&](const QString& label, const QString& objectName) {
        const int row = rows->rowCount();
        rows->addWidget(calloutLabel(label, true, this), row, 0, Qt::AlignLeft);
        auto* value = calloutLabel(QString(), false, this);
        value->setObjectName(objectName);
        rows->addWidget(value, row, 1, Qt::AlignRight);
        return value;
    };
    addRow(QStringLiteral("Build"), QStringLiteral("buildValue"))
        ->setText(QString::number(MainThreadWatchdog::buildNumber));
    versionValue_ = addRow(QStringLiteral("Version"), QStringLiteral("versionValue"));
    addRow(QStringLiteral("Bundle-ID"), QStringLiteral("bundleIdValue"))
        ->setText(QLatin1String(bundleIdentifier));
    layout->addLayout(rows);

    layout->addWidget(divider(this));

    auto* closeButton = new QPushButton(QStringLiteral("Schließen"), this);
    closeButton->setDefault(true);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(closeButton, 0, Qt::AlignHCenter);

    refreshVersion();
}

QString AboutDialog::versionText(const std::optional<QString>& shortVersion)
{
    return shortVersion ? *shortVersion : QStringLiteral("–");
}

void AboutDialog::showEvent(QShowEvent* event)
{
    refreshVersion();
    QDialog::showEvent(event);
}

void AboutDialog::refreshVersion()
{
    // Qt cannot tell an unset version from an empty one; both mean the program has none.
    const QString version = QCoreApplication::applicationVersion();
    versionValue_->setText(
        versionText(version.isEmpty() ? std::nullopt : std::optional<QString>(version)));
}

} // namespace velvora
