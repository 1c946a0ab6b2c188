#pragma once

#include <QString>

namespace ardvex::ui {

// The default clean-up of every text cell, applied on each keystroke and
// paste: canonical composition (NFC), then the state's control-character
// filter (keeps tab, line feed, carriage return and every scalar from 32 up
// except DEL and the C1 controls). GUI thread, but pure.
QString sanitizeFieldText(const QString& text);

}  // namespace ardvex::ui
