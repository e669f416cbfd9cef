#pragma once

#include <QImage>

namespace vt::launcher {

// Resamples `source` to width by height with a Lanczos-3 filter (separable,
// on premultiplied colours so that transparent edges keep no colour fringe).
// A null source gives a null image.
QImage lanczos_scaled(const QImage& source, int width, int height);

}  // namespace vt::launcher
