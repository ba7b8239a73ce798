// The fonts the windows are designed in, mapped to fonts a Linux desktop has: "Arial" to a
// metric-compatible sans (Liberation Sans), "MS Sans Serif" to the nearest sans at the same
// pixel height. Heights are in device-independent pixels, so text scales with the screen.
#pragma once

#include <QFont>

// A negative height is the character height in pixels, as the designs give it (-11).
QFont ArialFont(int height, bool bold = false);
QFont SansSerifFont(int height, bool bold = false);
