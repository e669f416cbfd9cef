// The desktop's colour-scheme preference and the user's locale, read once
// when the launcher window is built.

#include "launcher/theme.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QVariant>

#include <cstdlib>
#include <filesystem>

namespace vt::launcher {
namespace {

constexpr int kDesktopQueryTimeoutMs = 500;

// Without a session bus there is no desktop session to ask, and asking anyway
// would make the bus libraries start a bus of their own.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

std::optional<unsigned> ask_portal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  const QDBusMessage reply = bus.call(call, QDBus::Block, kDesktopQueryTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // Older portals wrap the value twice, newer ones once.
  QVariant value = reply.arguments().constFirst();
  while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>()) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  bool ok = false;
  const unsigned scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

std::optional<std::string> ask_gnome() {
  const QString tool = QStandardPaths::findExecutable("gsettings");
  if (tool.isEmpty()) return std::nullopt;
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(tool, {"get", "org.gnome.desktop.interface", "color-scheme"});
  if (!process.waitForFinished(kDesktopQueryTimeoutMs)) {
    process.kill();
    process.waitForFinished(kDesktopQueryTimeoutMs);
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace

bool is_windows_light_theme() {
  try {
    if (!session_bus_known()) return false;
    ColorSchemeAnswers answers;
    answers.portal = ask_portal();
    if (!answers.portal || *answers.portal == 0) answers.gnome = ask_gnome();
    return light_from_color_scheme(answers);
  } catch (...) {
    return false;
  }
}

std::string locale_code_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace vt::launcher
