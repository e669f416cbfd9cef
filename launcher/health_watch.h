#pragma once

// Whether the running server answers: its health route asked every couple of
// seconds while the window shows it Online. UI thread only.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class QTcpSocket;

namespace vt::launcher {

class HealthWatch : public QObject {
 public:
  struct Timing {
    std::chrono::milliseconds interval{2000};    // between questions
    std::chrono::milliseconds answer_limit{1500};  // for one answer
    std::chrono::milliseconds silence_limit{4000};  // without an answer: not responding
  };

  // Asks 127.0.0.1:`port` from now on, first after one interval; the server
  // counts as answering until `silence_limit` passes without an answer.
  // `changed` is called on the UI thread each time that verdict changes.
  HealthWatch(std::uint16_t port, std::function<void(bool responding)> changed, Timing timing);
  HealthWatch(std::uint16_t port, std::function<void(bool responding)> changed)
      : HealthWatch(port, std::move(changed), Timing{}) {}
  ~HealthWatch() override;

  bool responding() const { return responding_; }

  // Calls `changed` with the health answer's "consent" member each time it
  // changes (empty when the answer has none).
  void on_consent(std::function<void(const std::string&)> changed) { consent_changed_ = std::move(changed); }

 private:
  void ask();
  void finish(bool answered);

  std::uint16_t port_;
  std::function<void(bool)> changed_;
  Timing timing_;
  QTimer interval_;
  QTimer answer_limit_;
  QTcpSocket* socket_ = nullptr;  // the question under way
  QByteArray answer_;
  std::chrono::steady_clock::time_point last_answer_;
  bool responding_ = true;
  std::function<void(const std::string&)> consent_changed_;
  std::string consent_;
};

}  // namespace vt::launcher
