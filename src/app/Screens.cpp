#include "app/Screens.h"

#include "app/RootModel.h"
#include "core/DebugLog.h"
#include "library/LibraryCoordinator.h"
#include "processing/PythonEnvironment.h"
#include "ui/shell/CommandPanels.h"
#include "ui/shell/SidebarView.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QVBoxLayout>

namespace velvora {

namespace {

// A quiet stand-in for a screen that is not built yet.
QWidget* placeholder(const QString& title, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    auto* label = new QLabel(title, widget);
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(label);
    return widget;
}

// The library screen until its table exists: it reads the system music library once, after
// the Python environment's status is known, and hosts the panels of the menu commands.
class LibraryScreenPlaceholder final : public QWidget {
public:
    LibraryScreenPlaceholder(RootModel& root, QWidget* parent)
        : QWidget(parent)
        , root_(root)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(placeholder(QStringLiteral("Bibliothek"), this));
        new CommandPanels(root.ui(), root.pythonEnvironment(), DebugLog::shared(), *this);
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        if (loadStarted_)
            return;
        loadStarted_ = true;
        auto* watcher = new QFutureWatcher<void>(this);
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
            watcher->deleteLater();
            root_.library().loadIfNeeded();
        });
        watcher->setFuture(root_.pythonEnvironment().refreshStatus());
    }

private:
    RootModel& root_;
    bool loadStarted_ = false;
};

} // namespace

QWidget* makeLibraryScreen(RootModel& root, QWidget* parent)
{
    return new LibraryScreenPlaceholder(root, parent);
}

QWidget* makeQueueView(RootModel&, QWidget* parent)
{
    return placeholder(QStringLiteral("Warteschlange"), parent);
}

QWidget* makePlayerView(RootModel&, QWidget* parent)
{
    return placeholder(QStringLiteral("Player"), parent);
}

QWidget* makeAppleMusicPlayerBar(RootModel&, QWidget* parent)
{
    return placeholder(QStringLiteral("Apple Music"), parent);
}

QWidget* makeAppleMusicView(RootModel&, QWidget* parent)
{
    return placeholder(QStringLiteral("Apple Music"), parent);
}

void configureSidebar(SidebarView&, RootModel&)
{
}

} // namespace velvora
