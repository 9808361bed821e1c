#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace velvora {

class BusyIndicator;

// What the library screen shows while the library holds no track: the first read's progress,
// an invitation to add files or connect the music library, or why the library could not be
// read, with the same two ways on.
class EmptyLibraryPanel final : public QWidget {
    Q_OBJECT

public:
    enum class Mode { noTracks, loading, failed };

    explicit EmptyLibraryPanel(QWidget* parent = nullptr);

    // `message` is the failure's text, for `failed` only.
    void present(Mode mode, const QString& message = {});
    [[nodiscard]] Mode mode() const noexcept { return mode_; }

    [[nodiscard]] QLabel* title() const noexcept { return title_; }
    [[nodiscard]] QLabel* description() const noexcept { return description_; }
    [[nodiscard]] QPushButton* addFilesButton() const noexcept { return addFiles_; }
    [[nodiscard]] QPushButton* connectButton() const noexcept { return connect_; }

signals:
    void addFilesRequested();
    void connectRequested();

private:
    QStackedLayout* pages_ = nullptr;
    QWidget* unavailable_ = nullptr;
    QWidget* loading_ = nullptr;
    BusyIndicator* busy_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
    QPushButton* addFiles_ = nullptr;
    QPushButton* connect_ = nullptr;
    Mode mode_ = Mode::noTracks;
};

} // namespace velvora
