#pragma once

// Building blocks of the launcher's widgets: coloured labels and boxes, thin
// separators, fonts by point size, and per-widget click, enter and leave
// handlers that can be replaced at any time.

#include <QLabel>
#include <QMargins>
#include <QObject>
#include <QWidget>

#include <functional>

namespace vt::launcher {

QFont make_font(const char* family, int points, bool bold = false, bool italic = false);

// Label text colour and background; a label paints its own background.
void set_fg(QWidget* widget, const char* colour);
void set_bg(QWidget* widget, const char* colour);
QColor fg_of(const QWidget* widget);
QColor bg_of(const QWidget* widget);

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* fg, const char* bg,
                   QMargins padding = {});

// A container with a background and, when `border` is given, a 1-pixel border
// inside its edge. Its layout's margins should include that pixel.
class Box : public QWidget {
 public:
  Box(QWidget* parent, const char* background, const char* border = nullptr);
  void set_border(const char* border);
  QColor border_colour() const { return border_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor border_;
};

// A line 1 pixel high in `colour` that fills the width.
QWidget* make_separator(QWidget* parent, const char* colour);

// Click (left button press), pointer-enter and pointer-leave handlers of one
// widget. An empty handler means the event does nothing. Handlers run on the
// UI thread, inside the widget's event delivery.
class EventHooks : public QObject {
 public:
  static EventHooks& of(QWidget* widget);

  std::function<void()> on_click;
  std::function<void()> on_enter;
  std::function<void()> on_leave;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit EventHooks(QWidget* widget);
};

}  // namespace vt::launcher
