// Draws the program's artwork: the header logo assets/velmora.png (256 px) and
// the window icon assets/icon.ico (several sizes). Run by hand when the
// artwork changes; the results are kept in the source tree.
//
//   vt-make-artwork <assets dir>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The mark on a 256-unit grid: a teal tile, a dark screen on a stand, a "V"
// stroke across the screen and three signal arcs rising from its corner.
void draw_mark(QPainter& p, double side) {
  p.setRenderHint(QPainter::Antialiasing);
  // All coordinates below stay in 256-unit space whatever the image size: at side 32 the factor is
  // 0.125, so the 20-unit "V" stroke comes out 2.5 pixels wide. The scale multiplies the painter's
  // current transform, so this expects a fresh painter.
  p.scale(side / 256.0, side / 256.0);

  QLinearGradient tile(0, 0, 256, 256);
  tile.setColorAt(0.0, QColor("#00f5c4"));
  tile.setColorAt(1.0, QColor("#00866c"));
  QPainterPath tile_path;
  tile_path.addRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
  p.fillPath(tile_path, tile);

  const QColor screen("#0f1419");
  QPainterPath screen_path;
  screen_path.addRoundedRect(QRectF(40, 60, 176, 120), 18, 18);
  p.fillPath(screen_path, screen);
  QPainterPath stand;
  stand.moveTo(108, 180);
  stand.lineTo(148, 180);
  stand.lineTo(158, 206);
  stand.lineTo(98, 206);
  stand.closeSubpath();
  p.fillPath(stand, screen);
  QPainterPath base;
  // Starts at 202 while the stand ends at 206; the overlap of 4 units leaves no gap between them.
  base.addRoundedRect(QRectF(80, 202, 96, 12), 6, 6);
  p.fillPath(base, screen);

  QLinearGradient stroke(70, 84, 186, 156);
  stroke.setColorAt(0.0, QColor("#00f5c4"));
  stroke.setColorAt(1.0, QColor("#00d4aa"));
  QPen v_pen(QBrush(stroke), 20, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(v_pen);
  QPainterPath v;
  v.moveTo(84, 88);
  v.lineTo(128, 154);
  v.lineTo(172, 88);
  p.drawPath(v);

  p.setPen(QPen(QColor("#0f1419"), 10, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) {
    const double r = 18.0 + i * 14.0;
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. Each
    // arc runs from 98 to 172 degrees, the upper left of the centre (212, 62), with radii 18, 32
    // and 46.
    p.drawArc(QRectF(212 - r, 62 - r, 2 * r, 2 * r), 98 * 16, 74 * 16);
  }
}

QImage render(int side) {
  QImage image(side, side, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels. The area outside the tile must have alpha 0, which
  // dib_entry also turns into mask bits.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  draw_mark(painter, side);
  return image;
}

// Low byte first, as ICO and DIB data require, whatever the byte order of the host.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(v & 0xff);
  out.push_back(v >> 8);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
}

// One icon entry in the classic form: a 32-bit bottom-up DIB followed by the
// 1-bit AND mask, which every ICO reader understands.
std::vector<uint8_t> dib_entry(const QImage& image) {
  const int side = image.width();
  std::vector<uint8_t> out;
  put32(out, 40);
  put32(out, static_cast<uint32_t>(side));
  // The header's height counts the colour rows and the mask rows together, hence twice the side.
  put32(out, static_cast<uint32_t>(side * 2));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  // Mask rows are padded to whole 32-bit words: side 24 takes 4 bytes a row, side 48 takes 8.
  const int mask_stride = ((side + 31) / 32) * 4;
  put32(out, static_cast<uint32_t>(side * side * 4 + mask_stride * side));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = side - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < side; ++x) {
      out.push_back(static_cast<uint8_t>(qBlue(row[x])));
      out.push_back(static_cast<uint8_t>(qGreen(row[x])));
      out.push_back(static_cast<uint8_t>(qRed(row[x])));
      out.push_back(static_cast<uint8_t>(qAlpha(row[x])));
    }
  }
  for (int y = side - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    std::vector<uint8_t> mask(static_cast<size_t>(mask_stride), 0);
    for (int x = 0; x < side; ++x) {
      // A set bit means transparent, with the leftmost pixel in the highest bit: x = 10 sets 0x20
      // in byte 1. Partly transparent pixels stay 0 and rely on their alpha byte.
      if (qAlpha(row[x]) == 0) mask[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), mask.begin(), mask.end());
  }
  return out;
}

bool write_ico(const QString& path, const std::vector<int>& sizes) {
  std::vector<std::vector<uint8_t>> entries;
  // All images are encoded first because the directory, which precedes them in the file, states
  // their sizes and offsets.
  for (int side : sizes) entries.push_back(dib_entry(render(side)));
  std::vector<uint8_t> out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(sizes.size()));
  // Image data begins after the 6-byte header and 16 bytes per directory entry: 102 for six sizes.
  // A 16-pixel image takes 40 + 1024 + 64 = 1128 bytes, so the next begins at 1230.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The field is one byte wide, and the format writes 256 as 0.
    out.push_back(static_cast<uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(static_cast<uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<uint32_t>(entries[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(entries[i].size());
  }
  for (const auto& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size())) ==
         static_cast<qint64>(out.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the argument check because Qt removes its own options, such as -platform, from
  // argc and argv.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <assets dir>\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  if (!render(256).save(dir + "/velmora.png", "PNG")) {
    std::fprintf(stderr, "cannot write velmora.png\n");
    return 1;
  }
  if (!write_ico(dir + "/icon.ico", {16, 24, 32, 48, 64, 128})) {
    std::fprintf(stderr, "cannot write icon.ico\n");
    return 1;
  }
  return 0;
}
