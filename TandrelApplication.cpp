// Tandrel: keeps the agent running and keeps its own daily log.

#include "TandrelApplication.h"

#include <map>
#include <stdexcept>
#include <string>

#include "common/logInit.h"
#include "platform/logger.h"

std::string startPath;

// ---- configuration ----
std::map<std::string, std::string> initConfig(const std::string& path) {
  (void)path;
  return {};
}

// ---- agent check job ----
void checkAgentAndStart() {}

// ---- daily maintenance job ----
void dailyLogMaintenance() {}

#ifndef TANDREL_NO_MAIN
int main() {
  InitLog("./log/");
  TLOG("Tandrel started successfully. v1.3 .");
  return 0;
}
#endif
