#include "launcher/round_rect.h"

#include <QFontMetricsF>
#include <QPainter>

namespace vt::launcher {

QColor to_qcolor(const char* colour) { return QColor(QString::fromLatin1(colour)); }

Canvas::Canvas(int width, int height, const char* background, QWidget* parent)
    : QWidget(parent), background_(to_qcolor(background)) {
  setFixedSize(width, height);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

int Canvas::create_polygon(const QPainterPath& outline_path, const QString& fill, const QString& outline) {
  Item item;
  item.kind = Item::Kind::polygon;
  item.path = outline_path;
  item.fill = fill;
  item.outline = outline;
  items_.push_back(std::move(item));
  update();
  return static_cast<int>(items_.size() - 1);
}

int Canvas::create_text(QPointF centre, const QString& text, const QFont& font, const QString& fill) {
  Item item;
  item.kind = Item::Kind::text;
  item.centre = centre;
  item.text = text;
  item.font = font;
  item.fill = fill;
  items_.push_back(std::move(item));
  update();
  return static_cast<int>(items_.size() - 1);
}

void Canvas::set_fill(int handle, const QString& colour) {
  items_.at(static_cast<size_t>(handle)).fill = colour;
  update();
}

void Canvas::set_outline(int handle, const QString& colour) {
  items_.at(static_cast<size_t>(handle)).outline = colour;
  update();
}

void Canvas::set_text(int handle, const QString& text) {
  items_.at(static_cast<size_t>(handle)).text = text;
  update();
}

void Canvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  for (const Item& item : items_) {
    if (item.kind == Item::Kind::polygon) {
      // A shape from edge to edge of the canvas would lose half of its 1-pixel
      // outline to the clip; draw it half a pixel inside instead.
      QTransform inset;
      inset.translate(0.5, 0.5);
      inset.scale((width() - 1.0) / width(), (height() - 1.0) / height());
      painter.setTransform(inset);
      painter.setBrush(item.fill.isEmpty() ? QBrush(Qt::NoBrush) : QBrush(QColor(item.fill)));
      QPen pen = item.outline.isEmpty() ? QPen(Qt::NoPen) : QPen(QColor(item.outline), 1.0);
      pen.setCosmetic(true);
      painter.setPen(pen);
      painter.drawPath(item.path);
      painter.resetTransform();
    } else {
      painter.setFont(item.font);
      painter.setPen(QColor(item.fill));
      const QFontMetricsF metrics(item.font);
      const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width() * 4, height() * 4), Qt::AlignCenter, item.text);
      QRectF box(QPointF(0, 0), bounds.size());
      box.moveCenter(item.centre);
      painter.drawText(box, Qt::AlignCenter, item.text);
    }
  }
}

std::array<QPointF, 20> round_rect_points(double x1, double y1, double x2, double y2, double r) {
  return {{
      {x1 + r, y1}, {x1 + r, y1}, {x2 - r, y1}, {x2 - r, y1}, {x2, y1},
      {x2, y1 + r}, {x2, y1 + r}, {x2, y2 - r}, {x2, y2 - r}, {x2, y2},
      {x2 - r, y2}, {x2 - r, y2}, {x1 + r, y2}, {x1 + r, y2}, {x1, y2},
      {x1, y2 - r}, {x1, y2 - r}, {x1, y1 + r}, {x1, y1 + r}, {x1, y1},
  }};
}

QPainterPath smoothed_polygon(const std::array<QPointF, 20>& points) {
  const size_t n = points.size();
  auto midpoint = [&](size_t a, size_t b) { return (points[a % n] + points[b % n]) / 2.0; };
  QPainterPath path;
  path.moveTo(midpoint(n - 1, 0));
  for (size_t i = 0; i < n; ++i) path.quadTo(points[i], midpoint(i, i + 1));
  path.closeSubpath();
  return path;
}

int round_rect(Canvas& canvas, double x1, double y1, double x2, double y2, double radius, const QString& fill,
               const QString& outline) {
  return canvas.create_polygon(smoothed_polygon(round_rect_points(x1, y1, x2, y2, radius)), fill, outline);
}

}  // namespace vt::launcher
