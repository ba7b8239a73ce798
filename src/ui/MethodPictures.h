// The two 32 x 32 pictures of the wipe methods list, drawn at run time: 0 a metal waste bin
// bearing a yellow and black radiation sign, 1 the same bin in a red and orange glow.
#pragma once

#include <QPixmap>

constexpr int MethodPictureSize = 32;

// Index 0 or 1; any other index gives picture 0.
QPixmap MethodPicture(int index);
