#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <utility>

namespace velvora {

// Models notify on every assignment, often several times per operation, and some of their state
// settles only after the signal; a view therefore recomputes once, on the next event-loop turn,
// however often it was asked to in this one. Held as a member of its owner: the pending run is
// dropped when the owner goes.
class OncePerTurn final {
public:
    OncePerTurn(QObject* owner, std::function<void()> work)
        : owner_(owner)
        , work_(std::move(work))
    {
    }
    OncePerTurn(const OncePerTurn&) = delete;
    OncePerTurn& operator=(const OncePerTurn&) = delete;

    void request()
    {
        if (pending_)
            return;
        pending_ = true;
        QTimer::singleShot(0, owner_, [this] {
            pending_ = false;
            work_();
        });
    }

    [[nodiscard]] bool pending() const noexcept { return pending_; }

private:
    QObject* owner_;
    std::function<void()> work_;
    bool pending_ = false;
};

} // namespace velvora
