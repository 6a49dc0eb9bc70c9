#include "support/fakePrograms.h"

#include <cstdio>
#include <stdexcept>

#include "support/files.h"

namespace tandrel_test {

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

}  // namespace tandrel_test
