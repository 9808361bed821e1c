#include "app/Screens.h"

#include "app/RootModel.h"
#include "ui/library/LibraryView.h"
#include "ui/player/PlayerView.h"
#include "ui/player/QueueView.h"
#include "ui/shell/SidebarView.h"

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

} // namespace

QWidget* makeLibraryScreen(RootModel& root, QWidget* parent)
{
    return new LibraryView(
        {root.library(), root.processing(), root.sequencer(), root.pythonEnvironment(), root.ui()},
        nullptr, parent);
}

QWidget* makeQueueView(RootModel& root, QWidget* parent)
{
    return new QueueView(
        root.sequencer(), root.playback(), root.appleMusic(), &root.processing(), parent);
}

QWidget* makePlayerView(RootModel& root, QWidget* parent)
{
    return new PlayerView(root.playback(), root.sequencer(), parent);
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
