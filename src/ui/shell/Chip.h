#pragma once

#include <QAbstractButton>

namespace velvora {

// A selectable title on a faint rounded background: the accent colour when selected, the
// primary colour on a faint secondary background otherwise. Stretches to the width it gets.
class Chip final : public QAbstractButton {
    Q_OBJECT

public:
    Chip(const QString& title, QWidget* parent);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velvora
