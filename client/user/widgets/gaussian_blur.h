#pragma once

#include <QImage>

namespace velmira {

// A copy of `image` blurred with a separable Gaussian of `sigma` pixels (the
// kernel reaches 3 sigma; edges repeat their outermost pixel). Premultiplied
// ARGB in and out, so translucent shapes blur without dark fringes. QPainter
// has no blur: callers make the copy once and keep it, never per frame.
QImage gaussianBlurred(const QImage &image, double sigma);

} // namespace velmira
