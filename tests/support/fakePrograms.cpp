#include "support/fakePrograms.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/tempDir.h"

namespace tandrel_test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

std::string RealProgram(const std::string& name) {
  // "e": the pipe is close-on-exec, like every descriptor of the daemon.
  FILE* pipe = ::popen(("command -v " + name).c_str(), "re");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty() || out.front() != '/') {
    throw std::runtime_error("no program " + name + " on PATH");
  }
  return out;
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make directory " + path);
  }
}

void MakeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot link " + link);
  }
}

}  // namespace tandrel_test
