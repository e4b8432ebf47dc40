// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QWidget;

namespace helpers {

// Window placement kept in the settings file inifile (settings_file.h), one section per window
// named after its objectName, with the keys Top, Left, Width and Height. Values are in twips,
// 1/1440 of an inch, converted from pixels with the screen's logical density on each axis
// (1440 / dots per inch twips per pixel), so a placement keeps its size across screen densities.
// Geometry is the window's outer frame, in screen coordinates.

// Writes w's top, left, width and height, in this order, as "Top", "Left", "Width" and "Height".
// A failed write is not reported.
void possave(QWidget *w);

// Restores w's placement from inifile, position first, then size:
//  - top: the stored "top", or by default the centred top round((screen height - w's height) / 2)
//    with ties to even; a top then below the screen's height is pulled up so that w's bottom edge
//    meets the screen's bottom; a negative top is kept. Then the same for "left" with the widths.
//  - width, height: the stored values when greater than 0; otherwise the size stays.
// The centring and the pull-up use w's size from before the call.
void posload(QWidget *w);

// value rounded to the nearest integer, a value halfway between two going to the even one.
int roundHalfToEven(double value);

} // namespace helpers
