#pragma once

// The daemon's own operations, declared for the unit tests, which build
// TandrelApplication.cpp without its main.

#include <map>
#include <string>
#include <string_view>

#include "platform/serviceNotify.h"

/// The start command, run as `bash -c` when the agent is missing. Set by main
/// before the scheduler starts; only read afterwards.
extern std::string startPath;

/// Where notifications for the service manager go: nowhere unless
/// NOTIFY_SOCKET named a socket when the daemon started. Set by main before
/// the scheduler starts; only read afterwards.
extern platform::ServiceNotifier serviceManager;

/// Sends `message` ("READY=1", "WATCHDOG=1") to the service manager, if there
/// is one. A failure is logged when sending starts to fail, and one line
/// when it works again; never once per message. Never throws: a
/// notification is not worth a check or the scheduler's loop.
void notifyServiceManager(std::string_view message);

/// Reads the properties file at `path` into a key/value map. Throws
/// std::runtime_error carrying the error text when the file cannot be opened
/// or read.
std::map<std::string, std::string> initConfig(const std::string& path);

/// The agent check job: probes the process table and runs the start command
/// when the agent is missing, and tells the service manager the outcome
/// (STATUS=) when it differs from the one it told last. Never throws.
void checkAgentAndStart();

/// The daily maintenance job: moves logging to the day's file, then deletes
/// old log files.
void dailyLogMaintenance();
