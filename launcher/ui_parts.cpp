/*
 * Builds and colours the launcher's basic Qt widgets and passes their mouse events to replaceable
 * handlers. Colours are kept in each widget's own palette, where set_fg and set_bg write them and
 * fg_of and bg_of read them back. EventHooks is an event filter that is also a child of the widget
 * it serves: `of` finds it there by object name or creates it, and Qt deletes it with the widget.
 */
#include "launcher/ui_parts.h"

#include "launcher/round_rect.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

namespace vt::launcher {

QFont make_font(const char* family, int points, bool bold, bool italic) {
  QFont font(QString::fromLatin1(family), points);
  font.setBold(bold);
  font.setItalic(italic);
  return font;
}

void set_fg(QWidget* widget, const char* colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, to_qcolor(colour));
  palette.setColor(QPalette::Text, to_qcolor(colour));
  widget->setPalette(palette);
}

void set_bg(QWidget* widget, const char* colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, to_qcolor(colour));
  widget->setPalette(palette);
  // Without this a plain child widget does not fill its background, and its parent shows through.
  widget->setAutoFillBackground(true);
}

QColor fg_of(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }
QColor bg_of(const QWidget* widget) { return widget->palette().color(QPalette::Window); }

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* fg, const char* bg,
                   QMargins padding) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  // Keeps QLabel from guessing the format and rendering text that looks like markup as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setContentsMargins(padding);
  set_fg(label, fg);
  set_bg(label, bg);
  return label;
}

Box::Box(QWidget* parent, const char* background, const char* border) : QWidget(parent) {
  set_bg(this, background);
  set_border(border);
}

void Box::set_border(const char* border) {
  // Null gives an invalid QColor, which paintEvent takes as no border.
  border_ = border ? to_qcolor(border) : QColor();
  update();
}

void Box::paintEvent(QPaintEvent*) {
  if (!border_.isValid()) return;
  QPainter painter(this);
  painter.setPen(QPen(border_, 1));
  painter.setBrush(Qt::NoBrush);
  // A 1-pixel pen draws a rectangle one pixel wider and higher than its size, so the subtraction
  // keeps the right and bottom edges visible.
  painter.drawRect(QRect(0, 0, width() - 1, height() - 1));
}

QWidget* make_separator(QWidget* parent, const char* colour) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  set_bg(line, colour);
  return line;
}

EventHooks::EventHooks(QWidget* widget) : QObject(widget) {
  setObjectName("vt-event-hooks");
  widget->installEventFilter(this);
}

EventHooks& EventHooks::of(QWidget* widget) {
  // Searching direct children only avoids returning the hooks of a nested widget.
  if (auto* existing = widget->findChild<EventHooks*>("vt-event-hooks", Qt::FindDirectChildrenOnly)) {
    return *existing;
  }
  return *new EventHooks(widget);
}

bool EventHooks::eventFilter(QObject* watched, QEvent* event) {
  if (watched != parent()) return false;
  // Copies: a handler may replace the handlers of its own widget.
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && on_click) {
        auto handler = on_click;
        handler();
        // Consumes the press, so the widget's own handling does not see it; enter and leave events
        // still go on to the widget.
        return true;
      }
      break;
    case QEvent::Enter:
      if (on_enter) {
        auto handler = on_enter;
        handler();
      }
      break;
    case QEvent::Leave:
      if (on_leave) {
        auto handler = on_leave;
        handler();
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace vt::launcher
