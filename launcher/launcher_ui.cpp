// Construction of the launcher window's elements: header, content area with
// the status and QR panels, and footer.

#include "engine/config.h"
#include "launcher/image_scale.h"
#include "launcher/server_launcher.h"
#include "launcher/ui_parts.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QVBoxLayout>

namespace vt::launcher {
namespace {

QHBoxLayout* hbox(QWidget* owner, QMargins margins = {}) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(margins);
  layout->setSpacing(0);
  return layout;
}

QVBoxLayout* vbox(QWidget* owner, QMargins margins = {}) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(margins);
  layout->setSpacing(0);
  return layout;
}

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Padding inside a bordered container, plus the border's own pixel.
QMargins padded_border(int horizontal, int vertical) {
  return {horizontal + 1, vertical + 1, horizontal + 1, vertical + 1};
}

}  // namespace

void ServerLauncher::_load_logo() {
  QImageReader reader(QString::fromStdString(settings_.logo_path.string()));
  const QImage image = reader.read();
  if (image.isNull()) return;
  const QImage scaled = lanczos_scaled(image, 32, 32);
  if (scaled.isNull()) return;
  logo_img = QPixmap::fromImage(scaled);
}

void ServerLauncher::_build_ui() {
  auto* window_layout = vbox(root);

  // Header.
  auto* header = new Box(root, T.panel);
  header->setFixedHeight(56);
  window_layout->addWidget(header);
  auto* header_layout = hbox(header, {20, 0, 20, 0});

  auto* title_group = new QWidget(header);
  auto* title_layout = hbox(title_group, {0, 10, 0, 10});
  if (logo_img) {
    auto* logo = new QLabel(title_group);
    logo->setPixmap(*logo_img);
    set_bg(logo, T.panel);
    title_layout->addWidget(logo, 0, Qt::AlignVCenter);
    title_layout->addSpacing(10);
  }
  title_layout->addWidget(make_label(title_group, "Velmora", make_font(FONT, 15, true), T.accent, T.panel), 0,
                          Qt::AlignVCenter);
  title_layout->addSpacing(8);
  title_layout->addWidget(make_label(title_group, "TANDRIX", make_font(FONT, 15, true), T.text, T.panel), 0,
                          Qt::AlignVCenter);
  title_layout->addSpacing(10);
  title_layout->addWidget(make_label(title_group, "BETA", make_font(FONT, 7, true), BETA_TEXT, T.warning, {6, 1, 6, 1}),
                          0, Qt::AlignVCenter);
  header_layout->addWidget(title_group, 0, Qt::AlignVCenter);
  header_layout->addStretch(1);

  auto* button_group = new QWidget(header);
  auto* button_layout = hbox(button_group, {0, 10, 0, 10});
  lang_btn = make_label(button_group, {}, make_font(FONT, 9, true), T.text_dim, T.input_bg, {12, 4, 12, 4});
  help_btn = make_label(button_group, "  ?  ", make_font(FONT, 10, true), T.text_dim, T.input_bg, {0, 4, 0, 4});
  button_layout->addWidget(lang_btn, 0, Qt::AlignVCenter);
  button_layout->addSpacing(8);
  button_layout->addWidget(help_btn, 0, Qt::AlignVCenter);
  header_layout->addWidget(button_group, 0, Qt::AlignVCenter);
  _update_lang_btn();
  for (QLabel* button : {help_btn, lang_btn}) {
    button->setCursor(Qt::PointingHandCursor);
    auto& hooks = EventHooks::of(button);
    hooks.on_enter = [this, button] { set_fg(button, T.accent); };
    hooks.on_leave = [this, button] { set_fg(button, T.text_dim); };
  }
  EventHooks::of(help_btn).on_click = [this] { _show_info_dialog(); };
  EventHooks::of(lang_btn).on_click = [this] { _toggle_lang(); };

  window_layout->addWidget(make_separator(root, T.border));

  // Content area with the two panels.
  auto* content = new Box(root, T.bg);
  window_layout->addWidget(content, 1);
  auto* content_layout = hbox(content, {24, 20, 24, 20});
  left_panel = new Box(content, T.panel);
  _add_panel_border(left_panel);
  content_layout->addWidget(left_panel, 1);
  content_layout->addSpacing(16);
  right_panel = new Box(content, T.panel);
  _add_panel_border(right_panel);
  right_panel->setFixedWidth(220);
  content_layout->addWidget(right_panel);
  _build_left_panel(left_panel);
  _build_right_panel(right_panel);

  // Footer.
  auto* footer = new Box(root, T.bg);
  window_layout->addWidget(footer);
  auto* footer_layout = hbox(footer, {24, 0, 24, 12});
  const QString version = qstr(Config::APP_NAME) + " " + qstr(Config::APP_VERSION);
  footer_version = make_label(footer, version, make_font(FONT, 8), T.text_muted, T.bg);
  footer_layout->addWidget(footer_version);
  footer_layout->addWidget(make_label(footer, "  \u00b7  ", make_font(FONT, 8), T.text_muted, T.bg));
  footer_network = make_label(footer, _t("footer_network"), make_font(FONT, 8), T.text_muted, T.bg);
  footer_layout->addWidget(footer_network);
  footer_layout->addStretch(1);
}

void ServerLauncher::_build_left_panel(Box* panel) {
  auto* layout = vbox(panel, padded_border(24, 20));

  layout->addWidget(make_label(panel, "STATUS", make_font(FONT, 9, true), T.accent, T.panel), 0, Qt::AlignLeft);
  layout->addSpacing(6);
  layout->addWidget(make_separator(panel, T.border));
  layout->addSpacing(12);

  auto* status_row = new QWidget(panel);
  auto* status_layout = hbox(status_row);
  status_dot = make_label(status_row, "\u2b24", make_font(FONT, 10), T.danger, T.panel);
  status_text = make_label(status_row, _t("status_offline"), make_font(FONT, 13, true), T.danger, T.panel);
  status_layout->addWidget(status_dot, 0, Qt::AlignVCenter);
  status_layout->addSpacing(8);
  status_layout->addWidget(status_text, 0, Qt::AlignVCenter);
  status_layout->addStretch(1);
  layout->addWidget(status_row);

  layout->addSpacing(2);
  status_sub = make_label(panel, _t("sub_press_start"), make_font(FONT, 9), T.text_dim, T.panel);
  layout->addWidget(status_sub, 0, Qt::AlignLeft);
  layout->addSpacing(12);

  auto* button_row = new QWidget(panel);
  auto* button_layout = hbox(button_row);
  start_btn = new Canvas(160, 44, T.panel, button_row);
  start_rect = round_rect(*start_btn, 0, 0, 160, 44, 10, T.accent, {});
  start_text = start_btn->create_text({80, 22}, _t("btn_start"), make_font(FONT, 13, true), T.btn_start_text);
  stop_btn = new Canvas(160, 44, T.panel, button_row);
  stop_rect = round_rect(*stop_btn, 0, 0, 160, 44, 10, T.input_bg, T.border);
  stop_text = stop_btn->create_text({80, 22}, _t("btn_stop"), make_font(FONT, 13, true), T.text_muted);
  button_layout->addWidget(start_btn);
  button_layout->addSpacing(10);
  button_layout->addWidget(stop_btn);
  button_layout->addStretch(1);
  layout->addWidget(button_row);

  // As built, START hovers only while no server is online.
  auto& start_hooks = EventHooks::of(start_btn);
  start_hooks.on_click = [this] { start_server(); };
  start_hooks.on_enter = [this] {
    start_btn->setCursor(Qt::PointingHandCursor);
    if (!server_running) start_btn->set_fill(start_rect, T.accent_hover);
  };
  start_hooks.on_leave = [this] {
    if (!server_running) start_btn->set_fill(start_rect, T.accent);
  };
  _enable_stop(false);

  layout->addSpacing(14);
  features_title = make_label(panel, _t("features"), make_font(FONT, 9, true), T.accent, T.panel);
  layout->addWidget(features_title, 0, Qt::AlignLeft);
  layout->addSpacing(6);
  layout->addWidget(make_separator(panel, T.border));
  layout->addSpacing(10);

  auto* feature_row = new QWidget(panel);
  auto* feature_layout = hbox(feature_row);
  const std::pair<const char*, const char*> features[] = {
      {"\u25b6", "Stream"}, {"\U0001F3AE", "Gamepad"}, {"\U0001F50A", "Audio"}, {"\U0001F4F7", "OCR"}};
  for (const auto& [symbol, name] : features) {
    auto* pill = new Box(feature_row, T.feature_bg, T.feature_border);
    auto* pill_layout = hbox(pill, padded_border(10, 4));
    auto* label = make_label(pill, QString::fromUtf8(symbol) + "  " + name, make_font(FONT, 8), T.text_dim,
                             T.feature_bg);
    pill_layout->addWidget(label);
    feature_layout->addWidget(pill);
    feature_layout->addSpacing(8);
    feature_pills.emplace_back(pill, label);
  }
  feature_layout->addStretch(1);
  layout->addWidget(feature_row);

  url_row = new QWidget(panel);
  auto* url_layout = hbox(url_row, {0, 6, 0, 0});
  url_label = make_label(url_row, {}, make_font(FONT_MONO, 12, true), T.accent, T.panel);
  copy_label = make_label(url_row, {}, make_font(FONT, 9, true), T.text_dim, T.panel);
  url_layout->addWidget(url_label, 0, Qt::AlignVCenter);
  url_layout->addSpacing(12);
  url_layout->addWidget(copy_label, 0, Qt::AlignVCenter);
  url_layout->addStretch(1);
  for (QLabel* label : {url_label, copy_label}) {
    label->setCursor(Qt::PointingHandCursor);
    EventHooks::of(label).on_click = [this] { copy_ip(); };
  }
  layout->addWidget(url_row);
  url_row->hide();

  layout->addStretch(1);
}

void ServerLauncher::_build_right_panel(Box* panel) {
  auto* layout = vbox(panel, padded_border(16, 16));

  layout->addWidget(make_label(panel, "QR CODE", make_font(FONT, 9, true), T.accent, T.panel), 0, Qt::AlignHCenter);
  layout->addSpacing(8);
  layout->addWidget(make_separator(panel, T.border));
  layout->addSpacing(12);

  qr_placeholder = new QWidget(panel);
  auto* placeholder_layout = vbox(qr_placeholder);
  qr_canvas = new Canvas(180, 180, T.panel, qr_placeholder);
  round_rect(*qr_canvas, 0, 0, 180, 180, 12, T.input_bg, T.border);
  qr_canvas->create_text({90, 75}, "QR", make_font(FONT, 24, true), T.text_muted);
  qr_placeholder_text = qr_canvas->create_text({90, 110}, _t("qr_placeholder"), make_font(FONT, 8), T.text_muted);
  placeholder_layout->addWidget(qr_canvas, 0, Qt::AlignHCenter);
  placeholder_layout->addSpacing(10);
  scan_hint = make_label(qr_placeholder, _t("qr_scan"), make_font(FONT, 9), T.text_muted, T.panel);
  placeholder_layout->addWidget(scan_hint, 0, Qt::AlignHCenter);
  layout->addWidget(qr_placeholder, 1, Qt::AlignCenter);

  qr_display = new QWidget(panel);
  auto* display_layout = vbox(qr_display);
  qr_image_label = new QLabel(qr_display);
  set_bg(qr_image_label, T.panel);
  display_layout->addWidget(qr_image_label, 0, Qt::AlignHCenter);
  display_layout->addSpacing(8);
  qr_caption = make_label(qr_display, _t("qr_connect"), make_font(FONT, 9), T.text_dim, T.panel);
  display_layout->addWidget(qr_caption, 0, Qt::AlignHCenter);
  layout->addWidget(qr_display, 1, Qt::AlignCenter);
  qr_display->hide();
}

}  // namespace vt::launcher
