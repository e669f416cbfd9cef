// The first-run help dialog and the intro flag file that remembers it was seen.

#include "engine/config.h"
#include "launcher/server_launcher.h"
#include "launcher/ui_parts.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <fstream>

namespace vt::launcher {
namespace {

constexpr int kDialogWidth = 580;
constexpr int kDialogHeight = 620;
constexpr int kWrapPx = 490;
constexpr int kFirstRunDelayMs = 300;

// The dialog's own close request (title bar) goes to a handler, like the
// close button.
class InfoDialog : public QWidget {
 public:
  explicit InfoDialog(QWidget* owner) : QWidget(owner, Qt::Dialog) {}
  std::function<void()> on_close_request;

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (on_close_request) on_close_request();
  }
};

// Left-aligned lines that wrap at kWrapPx pixels and not before.
QLabel* make_wrapped_label(QWidget* parent, const QString& text, const QFont& font, const char* fg, const char* bg) {
  QLabel* label = make_label(parent, text, font, fg, bg);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const QFontMetrics metrics(font);
  int widest = 0;
  for (const QString& line : text.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
  if (widest > kWrapPx) {
    label->setWordWrap(true);
    label->setFixedWidth(kWrapPx);
  }
  return label;
}

}  // namespace

std::pair<int, int> dialog_position(int window_x, int window_y) {
  return {window_x + floor_div(W - kDialogWidth, 2), window_y + floor_div(H - kDialogHeight, 2)};
}

std::filesystem::path ServerLauncher::_get_intro_flag_path() const { return Config::get_app_data_dir() / "intro_shown"; }

bool ServerLauncher::_is_first_launch() const {
  try {
    std::error_code ec;
    return !std::filesystem::exists(_get_intro_flag_path(), ec);
  } catch (...) {
    // Without an app data directory nothing can remember the help as seen.
    return true;
  }
}

void ServerLauncher::_mark_intro_shown() const {
  try {
    std::ofstream out(_get_intro_flag_path(), std::ios::binary | std::ios::trunc);
    out << "1";
  } catch (...) {
  }
}

void ServerLauncher::_check_first_launch() {
  if (_is_first_launch()) QTimer::singleShot(kFirstRunDelayMs, root, [this] { _show_info_dialog(); });
}

void ServerLauncher::_show_info_dialog() {
  auto* dialog = new InfoDialog(root);
  dialog->setWindowTitle(_t("info_title"));
  set_bg(dialog, T.bg);
  dialog->setFixedSize(kDialogWidth, kDialogHeight);
  dialog->setWindowModality(Qt::ApplicationModal);
  if (!root->windowIcon().isNull() && !settings_.icon_path.empty()) dialog->setWindowIcon(root->windowIcon());
  const auto [x, y] = dialog_position(root->x(), root->y());
  dialog->move(x, y);

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new Box(dialog, T.panel);
  header->setFixedHeight(50);
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(20, 10, 20, 10);
  header_layout->addWidget(make_label(header, _t("info_title"), make_font(FONT, 14, true), T.accent, T.panel), 0,
                           Qt::AlignLeft | Qt::AlignVCenter);
  header_layout->addStretch(1);
  layout->addWidget(header);
  layout->addWidget(make_separator(dialog, T.border));

  auto* content = new Box(dialog, T.bg);
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(24, 16, 24, 16);
  content_layout->setSpacing(0);
  for (int step = 1; step <= 4; ++step) {
    const std::string key = "info_step" + std::to_string(step);
    auto* card = new Box(content, T.panel, T.border);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(15, 11, 15, 11);
    card_layout->setSpacing(0);
    card_layout->addWidget(make_label(card, _t(key + "_title"), make_font(FONT, 10, true), T.accent, T.panel), 0,
                           Qt::AlignLeft);
    card_layout->addSpacing(4);
    card_layout->addWidget(make_wrapped_label(card, _t(key), make_font(FONT, 9), T.text_dim, T.panel), 0,
                           Qt::AlignLeft);
    content_layout->addWidget(card);
    content_layout->addSpacing(8);
  }
  content_layout->addSpacing(4);
  auto* note = new Box(content, T.feature_bg, T.border);
  auto* note_layout = new QVBoxLayout(note);
  note_layout->setContentsMargins(13, 9, 13, 9);
  note_layout->addWidget(
      make_wrapped_label(note, _t("info_note"), make_font(FONT, 9, false, true), T.warning, T.feature_bg), 0,
      Qt::AlignLeft);
  content_layout->addWidget(note);
  content_layout->addStretch(1);
  layout->addWidget(content, 1);

  auto* bottom = new Box(dialog, T.bg);
  auto* bottom_layout = new QHBoxLayout(bottom);
  bottom_layout->setContentsMargins(24, 0, 24, 16);
  bottom_layout->addStretch(1);
  auto* close_btn = new Canvas(140, 40, T.bg, bottom);
  close_btn->setObjectName("info_close");
  const int close_rect = round_rect(*close_btn, 0, 0, 140, 40, 10, T.accent, {});
  close_btn->create_text({70, 20}, _t("info_close"), make_font(FONT, 11, true), T.btn_start_text);
  close_btn->setCursor(Qt::PointingHandCursor);
  auto& hooks = EventHooks::of(close_btn);
  hooks.on_enter = [this, close_btn, close_rect] { close_btn->set_fill(close_rect, T.accent_hover); };
  hooks.on_leave = [this, close_btn, close_rect] { close_btn->set_fill(close_rect, T.accent); };
  hooks.on_click = [this, dialog] { _close_info(dialog); };
  bottom_layout->addWidget(close_btn);
  layout->addWidget(bottom);

  dialog->on_close_request = [this, dialog] { _close_info(dialog); };
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  dialog->setFocus(Qt::ActiveWindowFocusReason);
}

void ServerLauncher::_close_info(QWidget* dialog) {
  _mark_intro_shown();
  dialog->hide();
  dialog->deleteLater();
}

}  // namespace vt::launcher
