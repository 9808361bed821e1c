#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <array>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace velvora {

class LibraryCoordinator;

// Presents the sheets of the library's proposals (the duplicate report, the Apple Music clean-up,
// the local replacements of a playlist) while the model publishes them: one sheet at a time,
// window-modal over the host, created through a factory the screen is given. When a sheet closes,
// by its own buttons or otherwise, its own proposal is cleared (a newer one stays); a sheet whose
// proposal was cleared or replaced by someone else is closed. A proposal is presented once.
class ProposalSheets final : public QObject {
    Q_OBJECT

public:
    using SheetFactory = std::function<QDialog*(QWidget* parent)>;
    enum class Kind { duplicates, cleanup, replacement };

    ProposalSheets(LibraryCoordinator& library, QWidget& host);

    void setFactory(Kind kind, SheetFactory factory);
    // The sheet on screen, if any.
    [[nodiscard]] QDialog* openSheet() const noexcept { return open_; }

private:
    struct Slot {
        SheetFactory factory;
        std::optional<QUuid> presented; // the last proposal a sheet was made for
    };

    [[nodiscard]] std::optional<QUuid> pendingID(Kind kind) const;
    void clear(Kind kind);
    void update();

    LibraryCoordinator& library_;
    QWidget& host_;
    std::array<Slot, 3> slots_;
    QPointer<QDialog> open_;
    Kind openKind_ = Kind::duplicates;
    OncePerTurn updateTurn_{this, [this] { update(); }};
};

} // namespace velvora
