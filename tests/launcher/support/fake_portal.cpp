// A stand-in for the desktop's settings portal on a private session bus. It
// answers Settings.Read("org.freedesktop.appearance", "color-scheme") with the
// number in the file named by VT_FAKE_PORTAL_ANSWER (read on every call), or
// with an error when the file says "none".

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>

#include <cstdio>

namespace {

class SettingsPortal : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return "<interface name=\"org.freedesktop.portal.Settings\">"
           "<method name=\"Read\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
           "<arg type=\"v\" direction=\"out\"/></method></interface>";
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.portal.Settings" || message.member() != "Read") return false;
    const auto args = message.arguments();
    QFile file(qEnvironmentVariable("VT_FAKE_PORTAL_ANSWER"));
    const QString answer = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : "none";
    bool number = false;
    const uint scheme = answer.toUInt(&number);
    if (args.size() != 2 || args[0].toString() != "org.freedesktop.appearance" ||
        args[1].toString() != "color-scheme" || !number) {
      connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
      return true;
    }
    // The value comes wrapped twice, as older portals send it.
    const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  SettingsPortal portal;
  if (!bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal) ||
      !bus.registerService("org.freedesktop.portal.Desktop")) {
    std::fprintf(stderr, "cannot register the portal\n");
    return 1;
  }
  return app.exec();
}
