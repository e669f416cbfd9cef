#pragma once

// The QR code of the connection address, made off the UI thread.

#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace vt::launcher {

inline constexpr int QR_BOX_SIZE = 5;     // pixels per module
inline constexpr int QR_BORDER = 2;       // modules of quiet zone on each side
inline constexpr int QR_DISPLAY_SIZE = 175;

// Renders `text` as a QR code of the smallest version that holds it: dark
// modules in `fill`, light modules and quiet zone in `background`, each module
// QR_BOX_SIZE pixels. Nothing when the code cannot be made. Safe on any thread.
using QrGenerator =
    std::function<std::optional<QImage>(const std::string& text, const QString& fill, const QString& background)>;

std::optional<QImage> make_qr_image(const std::string& text, const QString& fill, const QString& background);

// The generator's image scaled to the size shown in the window.
QImage scale_for_display(const QImage& code);

}  // namespace vt::launcher
