#pragma once

#include <QString>
#include <QTemporaryDir>

namespace velvora::test {

// A private temporary folder that also serves as XDG_DATA_HOME while it lives, so that
// everything the program stores lands inside it.
class ScopedDataHome final {
public:
    ScopedDataHome();
    ~ScopedDataHome();
    ScopedDataHome(const ScopedDataHome&) = delete;
    ScopedDataHome& operator=(const ScopedDataHome&) = delete;

    [[nodiscard]] QString path() const { return dir_.path(); }
    [[nodiscard]] QString filePath(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

} // namespace velvora::test
