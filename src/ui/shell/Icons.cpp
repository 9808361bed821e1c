#include "ui/shell/Icons.h"

// Placeholder until the symbol table lands.
namespace velvora::icons {

void install() { }

QIcon symbol(const QString&) { return {}; }

QIcon symbol(const QString&, const QColor&) { return {}; }

bool isKnown(const QString&) { return false; }

QIcon applicationIcon() { return {}; }

} // namespace velvora::icons
