#pragma once

// The plain, energy and status cell delegates, for the library screen that installs them
// together; other code includes the one delegate it uses.
#include "ui/library/EnergyCellDelegate.h"
#include "ui/library/StatusCellDelegate.h"
#include "ui/library/TextCellDelegate.h"
