/*
 * Runs queued steps one at a time on the event loop through a single queue object parented to the
 * application. Two posted turns pass between steps, so that whatever one step posts runs before
 * the next. A step whose context object has been destroyed is dropped without running.
 */
#include "ui/shell/PacedSteps.h"

#include <QCoreApplication>
#include <QPointer>
#include <deque>
#include <utility>

namespace velvora {

namespace {

class PacedStepQueue final : public QObject {
public:
    using QObject::QObject;

    static PacedStepQueue& instance()
    {
        // The QPointer lets a queue that was destroyed with the application object be made anew on
        // the next call.
        static QPointer<PacedStepQueue> queue;
        if (!queue)
            queue = new PacedStepQueue(QCoreApplication::instance());
        return *queue;
    }

    void add(QObject* context, std::function<void()> step)
    {
        steps_.push_back({context, std::move(step)});
        schedule();
    }

private:
    struct Step {
        QPointer<QObject> context;
        std::function<void()> run;
    };

    void schedule()
    {
        if (scheduled_ || steps_.empty())
            return;
        scheduled_ = true;
        // Two hops: the first pass takes whatever the last step posted (a paint, a layout), the
        // second runs the next step.
        QMetaObject::invokeMethod(
            this,
            [this] { QMetaObject::invokeMethod(this, [this] { runNext(); }, Qt::QueuedConnection); },
            Qt::QueuedConnection);
    }

    void runNext()
    {
        scheduled_ = false;
        while (!steps_.empty()) {
            Step step = std::move(steps_.front());
            steps_.pop_front();
            // A destroyed or null context skips its step and moves on to the next one, so each
            // pass runs at most one live step.
            if (step.context) {
                step.run();
                break;
            }
        }
        schedule();
    }

    std::deque<Step> steps_;
    bool scheduled_ = false;
};

} // namespace

void queuePacedStep(QObject* context, std::function<void()> step)
{
    PacedStepQueue::instance().add(context, std::move(step));
}

} // namespace velvora
