#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tandrel_test {

/// Debian's node exporter (package prometheus-node-exporter).
inline constexpr char kNodeExporterBin[] = "/usr/bin/prometheus-node-exporter";
/// Why a case that scrapes through it is skipped where it is missing.
inline constexpr char kNoNodeExporter[] =
    "the node exporter (/usr/bin/prometheus-node-exporter, Debian package "
    "prometheus-node-exporter, which tests/install-deps.sh installs) is not "
    "installed, so there is nothing to scrape the metrics file through";

/// The body of http://127.0.0.1:`port``path`, fetched with a plain HTTP/1.0
/// GET; nothing when the connection fails or the answer is not 200.
std::optional<std::string> HttpGet(int port, const std::string& path);

/// The samples of a Prometheus text-format exposition: each series as written
/// (name and labels, e.g. `a_total{outcome="failed"}`) to its value. Comment
/// lines are skipped; a line that is no sample shows under "BAD LINE: ...".
std::map<std::string, double> ParseSamples(const std::string& text);

/// The node exporter, run on 127.0.0.1 with the text file collector alone,
/// reading the *.prom files of one directory; stopped (SIGTERM, by its pid)
/// and reaped when it goes. Its output goes to a file beside nothing of the
/// caller's: Log() shows it.
class NodeExporter {
 public:
  NodeExporter() = default;
  ~NodeExporter();
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  /// Whether kNodeExporterBin is there to run.
  static bool Installed();

  /// Starts it on a free port of 127.0.0.1 (a port another process takes in
  /// the meantime is given up for another one) and waits until it answers;
  /// false, with the reason in Log(), when it never does within `limit`.
  bool Start(const std::string& textfileDirectory, std::chrono::seconds limit);
  /// One scrape of /metrics; nothing when it fails.
  std::optional<std::string> Scrape() const;
  /// What it has written to its standard output and error.
  std::string Log() const;

 private:
  void stop();

  std::string dir_;  // its output file's directory
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tandrel_test
