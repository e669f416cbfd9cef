#pragma once

// A small drawing canvas with mutable items, and the rounded rectangle of the
// launcher's buttons and QR placeholder drawn on it.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <vector>

namespace vt::launcher {

QColor to_qcolor(const char* colour);

// A fixed-size widget that paints its items in creation order. Items are
// referred to by the handle their create call returns; their colours and
// texts change in place, they are never re-created.
class Canvas : public QWidget {
 public:
  struct Item {
    enum class Kind { polygon, text } kind = Kind::polygon;
    QPainterPath path;     // polygon: the outline as drawn
    QString fill;          // polygon fill or text colour; empty: none
    QString outline;       // polygon outline; empty: none
    QPointF centre;        // text: centre of the text block
    QString text;          // text: lines separated by '\n', each centred
    QFont font;
  };

  Canvas(int width, int height, const char* background, QWidget* parent = nullptr);

  int create_polygon(const QPainterPath& outline_path, const QString& fill, const QString& outline);
  int create_text(QPointF centre, const QString& text, const QFont& font, const QString& fill);

  void set_fill(int item, const QString& colour);
  void set_outline(int item, const QString& colour);
  void set_text(int item, const QString& text);
  const Item& item(int handle) const { return items_.at(static_cast<size_t>(handle)); }
  QColor background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor background_;
  std::vector<Item> items_;
};

// The 20 corner points of the rounded rectangle from (x1, y1) to (x2, y2) with
// radius r, clockwise from the top edge. Points on the straight edges come
// twice so that the smoothed outline runs straight through them.
std::array<QPointF, 20> round_rect_points(double x1, double y1, double x2, double y2, double r);

// The smoothed outline of a closed polygon: one quadratic arc per point, from
// the midpoint of the edge before it to the midpoint of the edge after it,
// with the point itself as control point.
QPainterPath smoothed_polygon(const std::array<QPointF, 20>& points);

// Draws the smoothed rounded rectangle on `canvas` and returns its item handle.
// An empty `outline` draws no outline.
int round_rect(Canvas& canvas, double x1, double y1, double x2, double y2, double radius = 20,
               const QString& fill = {}, const QString& outline = {});

}  // namespace vt::launcher
