/*
 * Runs callback-driven steps strictly one after another behind a QFuture, looping rather than
 * recursing when a step finishes at once.
 */
#include "platform/sched/FutureSteps.h"

#include <QPromise>
#include <memory>

namespace velvora {

QFuture<void> runInSequence(std::vector<SequenceStep> steps, std::function<void()> atEnd)
{
    struct Sequence {
        std::vector<SequenceStep> steps;
        std::size_t next = 0;
        std::function<void()> atEnd;
        QPromise<void> promise;
        bool running = false;
        bool again = false;
        bool stopped = false;
    };
    auto sequence = std::make_shared<Sequence>();
    sequence->steps = std::move(steps);
    sequence->atEnd = std::move(atEnd);
    sequence->promise.start();
    QFuture<void> future = sequence->promise.future();

    // Steps that finish at once call `advance` from inside the loop; it then only asks the loop
    // to go on, so a long run of such steps does not nest.
    auto advance = std::make_shared<std::function<void(bool)>>();
    *advance = [sequence, weak = std::weak_ptr(advance)](bool goOn) {
        if (!goOn)
            sequence->stopped = true;
        if (sequence->running) {
            sequence->again = true;
            return;
        }
        sequence->running = true;
        // Example: steps A and B both call next(true) at once; A's call only sets `again`, so the
        // loop runs B, whose call sets it again, and the third pass finds next == 2, runs atEnd
        // and finishes the promise.
        do {
            sequence->again = false;
            if (sequence->stopped || sequence->next == sequence->steps.size()) {
                if (sequence->atEnd)
                    sequence->atEnd();
                sequence->promise.finish();
                sequence->running = false;
                return;
            }
            const SequenceStep step = sequence->steps[sequence->next++];
            // This strong reference keeps `advance` alive after runInSequence has returned, so a
            // step may call `next` later.
            auto self = weak.lock();
            step([self](bool more) {
                if (self)
                    (*self)(more);
            });
        } while (sequence->again);
        // Reached when a step did not call `next` at once; its later call finds `running` false
        // and starts the loop afresh.
        sequence->running = false;
    };
    (*advance)(true);
    return future;
}

} // namespace velvora
