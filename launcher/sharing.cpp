// The connection address on the clipboard and as a QR code.

#include "launcher/server_launcher.h"
#include "launcher/ui_parts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThreadPool>

namespace vt::launcher {
namespace {

constexpr int kCopyConfirmMs = 1500;

}  // namespace

void ServerLauncher::copy_ip() {
  if (url.empty()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->clear();
  clipboard->setText(QString::fromStdString(url));
  copy_label->setText(_t("copied"));
  set_fg(copy_label, T.success);
  // One timer per click, none cancelled: the first one to fire restores the
  // copy text, in the language current at that moment.
  QTimer::singleShot(kCopyConfirmMs, copy_label, [this] {
    copy_label->setText(_t("copy"));
    set_fg(copy_label, T.text_dim);
  });
}

void ServerLauncher::generate_qr(const std::string& address) {
  const Palette palette = T;
  QrGenerator generator = settings_.qr_generator ? settings_.qr_generator : QrGenerator(make_qr_image);
  // On the application's pool, which the application waits for as it ends:
  // a thread of its own could still be painting while Qt is torn down.
  QThreadPool::globalInstance()->start([handoff = qr_handoff_, generator = std::move(generator), address, palette,
                                        entry = online_entries_, this] {
    try {
      const std::optional<QImage> code =
          generator(address, QString::fromLatin1(palette.qr_fill), QString::fromLatin1(palette.qr_bg));
      if (!code || code->isNull()) return;
      QImage image = scale_for_display(*code);
      if (image.isNull()) return;
      std::lock_guard lock(handoff->mutex);
      if (!handoff->target) return;
      // The window is the context: if it goes before the call runs, the call
      // is dropped with it.
      QMetaObject::invokeMethod(
          handoff->target, [this, image = std::move(image), address, entry] { _show_qr(image, address, entry); },
          Qt::QueuedConnection);
    } catch (...) {
      // A failed QR code leaves the placeholder; nothing to report.
    }
  });
}

void ServerLauncher::_show_qr(const QImage& image, const std::string& address, unsigned online_entry) {
  if (!server_running || url != address || online_entry != online_entries_) return;
  qr_img = QPixmap::fromImage(image);
  qr_placeholder->hide();
  qr_image_label->setPixmap(*qr_img);
  qr_display->show();
}

}  // namespace vt::launcher
