#include "launcher/qr.h"

#include <qrencode.h>

#include <QColor>
#include <QPainter>

#include <memory>

namespace vt::launcher {

std::optional<QImage> make_qr_image(const std::string& text, const QString& fill, const QString& background) {
  const QColor dark(fill);
  const QColor light(background);
  if (!dark.isValid() || !light.isValid()) return std::nullopt;

  // Version 0 asks for the smallest version that holds the data.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return std::nullopt;

  const int modules = code->width;
  const int side = (modules + 2 * QR_BORDER) * QR_BOX_SIZE;
  QImage image(side, side, QImage::Format_RGB32);
  if (image.isNull()) return std::nullopt;
  image.fill(light);
  QPainter painter(&image);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each module byte says dark or light.
      if (code->data[y * modules + x] & 1) {
        painter.fillRect((x + QR_BORDER) * QR_BOX_SIZE, (y + QR_BORDER) * QR_BOX_SIZE, QR_BOX_SIZE, QR_BOX_SIZE, dark);
      }
    }
  }
  return image;
}

QImage scale_for_display(const QImage& code) {
  // Nearest-neighbour keeps every module in the two code colours, which
  // phone cameras read best.
  return code.scaled(QR_DISPLAY_SIZE, QR_DISPLAY_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace vt::launcher
