#include "tests/ocr/support/fake_translate_server.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vt::test {
namespace {

std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::size_t at = q + 1;
  while (at < target.size()) {
    auto end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return {};
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeTranslateServer::FakeTranslateServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake translator cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeTranslateServer::~FakeTranslateServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
  for (int fd : hung_) ::close(fd);
}

std::string FakeTranslateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeTranslateServer::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

void FakeTranslateServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) answer(fd);
  }
}

void FakeTranslateServer::answer(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  const std::string target =
      first_space == std::string::npos ? "" : request.substr(first_space + 1, second_space - first_space - 1);
  const std::string text = query_value(target, "q");
  std::string translated;
  {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    translated = answer_.empty() ? translation_of(text) : answer_;
  }
  const auto reply = [&](const std::string& status, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ::close(fd);
  };
  switch (mode_.load()) {
    case Mode::translate: {
      // Two segments, as the service splits sentences, plus the members
      // after the segment list that it also sends.
      const std::size_t half = translated.find(' ') == std::string::npos ? translated.size() : translated.find(' ') + 1;
      nlohmann::json body = nlohmann::json::array();
      nlohmann::json segments = nlohmann::json::array();
      segments.push_back({translated.substr(0, half), text, nullptr, nullptr, 10});
      if (half < translated.size()) segments.push_back({translated.substr(half), "", nullptr, nullptr, 10});
      body.push_back(segments);
      body.push_back(nullptr);
      body.push_back("en");
      reply("200 OK", body.dump());
      break;
    }
    case Mode::unavailable:
      reply("503 Service Unavailable", "<html><body>" + std::string(2000, 'x') + "</body></html>");
      break;
    case Mode::garbage:
      reply("200 OK", "<html>not the answer</html>");
      break;
    case Mode::hang:
      hung_.push_back(fd);  // kept open, never answered
      break;
  }
}

}  // namespace vt::test
