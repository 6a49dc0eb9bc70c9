#pragma once

// The daemon's own operations, declared for the unit tests, which build
// TandrelApplication.cpp without its main.

#include <map>
#include <string>

/// The start command, run as `bash -c` when the agent is missing. Set by main
/// before the scheduler starts; only read afterwards.
extern std::string startPath;

/// Reads the properties file at `path` into a key/value map. Throws
/// std::runtime_error carrying the error text when the file cannot be opened
/// or read.
std::map<std::string, std::string> initConfig(const std::string& path);

/// The agent check job: probes the process table and runs the start command
/// when the agent is missing. Never throws.
void checkAgentAndStart();

/// The daily maintenance job: moves logging to the day's file, then deletes
/// old log files.
void dailyLogMaintenance();
