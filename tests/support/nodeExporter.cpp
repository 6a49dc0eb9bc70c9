#include "support/nodeExporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/tempDir.h"
#include "support/waitFor.h"

extern char** environ;

namespace tandrel_test {

namespace {

// A socket of 127.0.0.1, closed when it goes.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port of 127.0.0.1 that is free now (the kernel's pick for port 0); 0
// when there is none.
int freePort() {
  Socket s;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (s.fd < 0 ||
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace

std::optional<std::string> HttpGet(int port, const std::string& path) {
  Socket s;
  if (s.fd < 0) return std::nullopt;
  // A server that accepts and then says nothing must not hang the case.
  timeval limit{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in addr = loopback(port);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    return std::nullopt;
  }
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent,
                             MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  // HTTP/1.0: the server closes the connection after the answer.
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  const size_t end = answer.find("\r\n\r\n");
  const std::string_view status =
      std::string_view(answer).substr(0, answer.find("\r\n"));
  if (end == std::string::npos || !status.starts_with("HTTP/1.") ||
      status.substr(8, 5) != " 200 ") {
    return std::nullopt;
  }
  return answer.substr(end + 4);
}

std::map<std::string, double> ParseSamples(const std::string& text) {
  std::map<std::string, double> samples;
  for (const std::string& line : SplitLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space (label values here hold none).
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) {
      samples["BAD LINE: " + line] = 0;
      continue;
    }
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(value.c_str(), &end);
    if (errno != 0 || end != value.c_str() + value.size() || value.empty()) {
      samples["BAD LINE: " + line] = 0;
      continue;
    }
    samples[line.substr(0, space)] = v;
  }
  return samples;
}

NodeExporter::~NodeExporter() {
  stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

bool NodeExporter::Installed() { return ::access(kNodeExporterBin, X_OK) == 0; }

void NodeExporter::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool NodeExporter::Start(const std::string& textfileDirectory,
                         std::chrono::seconds limit) {
  if (dir_.empty()) dir_ = MakeTempDir("tandrel-node-exporter");
  const std::string logPath = dir_ + "/output";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    stop();
    port_ = freePort();
    if (port_ == 0) {
      WriteFile(logPath, "no free port on 127.0.0.1\n");
      return false;
    }
    std::vector<std::string> args = {
        kNodeExporterBin,
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
        "--web.disable-exporter-metrics",
        "--collector.disable-defaults",
        "--collector.textfile",
        "--collector.textfile.directory=" + textfileDirectory,
        "--log.level=debug"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int err = ::posix_spawn(&pid_, kNodeExporterBin, &actions, nullptr,
                                  argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      pid_ = -1;
      WriteFile(logPath, std::string("posix_spawn: ") + std::strerror(err));
      return false;
    }
    // Up when it answers; gone (the port taken in the meantime) means another
    // try on another port.
    bool exited = false;
    const bool up = WaitFor(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exited = true;
            return true;
          }
          return HttpGet(port_, "/metrics").has_value();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(100));
    if (up && !exited) return true;
  }
  return false;
}

std::optional<std::string> NodeExporter::Scrape() const {
  if (pid_ <= 0) return std::nullopt;
  return HttpGet(port_, "/metrics");
}

std::string NodeExporter::Log() const {
  return dir_.empty() ? std::string() : ReadFile(dir_ + "/output");
}

}  // namespace tandrel_test
