#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QLabel;

namespace velvora {

// The About box: symbol, name, maker, tagline, build number, version and bundle identifier,
// and "Schließen". The same box serves the "Über Velvora" window and the library's Info panel;
// it reads nothing from the models.
class AboutDialog final : public QDialog {
    Q_OBJECT

public:
    // Shown as it is, whatever name the running program was installed under.
    static constexpr const char* bundleIdentifier = "app.velvora.Velvora";
    static constexpr int fixedWidth = 340;

    explicit AboutDialog(QWidget* parent = nullptr);

    // The text beside "Version": the short version exactly as stored, or an en dash when the
    // program has none.
    [[nodiscard]] static QString versionText(const std::optional<QString>& shortVersion);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshVersion();

    QLabel* versionValue_ = nullptr;
};

} // namespace velvora
