#include "support/procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"

namespace tandrel_test {

namespace {

std::string procDir(pid_t pid) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid));
}

char stateIn(const std::string& stat) {
  // pid (comm) state ...; comm may hold spaces, so read after ")".
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size()
             ? 0
             : stat[close + 2];
}

}  // namespace

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");  // close-on-exec in glibc
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::stoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

int ThreadCount(pid_t pid) {
  DIR* d = ::opendir((procDir(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(procDir(pid) + "/task", ec)) {
    const std::string text = ReadFile(task.path().string() + "/children");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) children.push_back(std::stoi(text.substr(at, end - at)));
      at = end + 1;
    }
  }
  return children;
}

char ProcessState(pid_t pid) {
  return stateIn(ReadFile(procDir(pid) + "/stat"));
}

bool AllThreadsAsleep(pid_t pid) {
  const std::string tasks = procDir(pid) + "/task";
  int seen = 0;
  for (const std::string& tid : DirectoryNames(tasks)) {
    if (stateIn(ReadFile(tasks + "/" + tid + "/stat")) != 'S') return false;
    ++seen;
  }
  return seen > 0;
}

std::optional<std::string> StatusField(const std::string& status,
                                       const std::string& key) {
  const std::string start = key + ":";
  size_t at = 0;
  if (!status.starts_with(start)) {
    at = status.find("\n" + start);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  at += start.size();
  const size_t end = status.find('\n', at);
  std::string value =
      status.substr(at, end == std::string::npos ? end : end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

std::uint64_t ContextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  const std::string tasks = procDir(pid) + "/task";
  for (const std::string& tid : DirectoryNames(tasks)) {
    const std::string status = ReadFile(tasks + "/" + tid + "/status");
    for (const char* key :
         {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      if (auto value = StatusField(status, key)) total += std::stoull(*value);
    }
  }
  return total;
}

}  // namespace tandrel_test
