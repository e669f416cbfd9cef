#include "launcher/health_watch.h"

#include "launcher/port_check.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace vt::launcher {

HealthWatch::HealthWatch(std::uint16_t port, std::function<void(bool)> changed, Timing timing)
    : port_(port), changed_(std::move(changed)), timing_(timing), last_answer_(std::chrono::steady_clock::now()) {
  interval_.setSingleShot(true);
  answer_limit_.setSingleShot(true);
  QObject::connect(&interval_, &QTimer::timeout, this, [this] { ask(); });
  QObject::connect(&answer_limit_, &QTimer::timeout, this, [this] { finish(false); });
  interval_.start(timing_.interval);
}

HealthWatch::~HealthWatch() {
  if (socket_) {
    socket_->abort();
    delete socket_;
  }
}

void HealthWatch::ask() {
  answer_.clear();
  socket_ = new QTcpSocket;
  QObject::connect(socket_, &QTcpSocket::connected, this, [this] {
    socket_->write(QByteArray("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port_) +
                   "\r\nConnection: close\r\n\r\n");
  });
  QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { answer_ += socket_->readAll(); });
  // The server closes after its answer; a refused or reset connection ends here too.
  QObject::connect(socket_, &QTcpSocket::disconnected, this,
                   [this] { finish(is_health_answer(answer_.toStdString())); });
  QObject::connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    if (error != QAbstractSocket::RemoteHostClosedError) finish(false);
  });
  answer_limit_.start(timing_.answer_limit);
  socket_->connectToHost(QHostAddress::LocalHost, port_);
}

void HealthWatch::finish(bool answered) {
  if (!socket_) return;
  answer_limit_.stop();
  QTcpSocket* done = socket_;
  socket_ = nullptr;
  done->disconnect(this);
  done->abort();
  done->deleteLater();

  const auto now = std::chrono::steady_clock::now();
  if (answered) {
    last_answer_ = now;
    std::string consent = health_consent(answer_.toStdString());
    if (consent != consent_) {
      consent_ = std::move(consent);
      if (consent_changed_) consent_changed_(consent_);
    }
  }
  const bool responding = answered || now - last_answer_ < timing_.silence_limit;
  interval_.start(timing_.interval);
  if (responding == responding_) return;
  responding_ = responding;
  changed_(responding);
}

}  // namespace vt::launcher
