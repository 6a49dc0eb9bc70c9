#pragma once

// The daemon's message texts, as the tests expect them byte for byte. They
// are written out here, not taken from the daemon's code: a check that read
// a text from the code under test could not catch a wrong one.

#include <string>

namespace tandrel_test::msg {

inline constexpr char kStartPath[] = "Agent startPath---------";
// The release's version is the build's (TANDREL_VERSION, from
// packaging/changelog); build.version checks it against the changelog.
inline constexpr char kBanner[] =
    "Tandrel started successfully. v" TANDREL_VERSION
    " . "
    "Watchdog for norvane-agent-release; stop it with Ctrl-C.";
inline constexpr char kStopping[] = "收到退出信号，正在停止定时任务...";
inline constexpr char kExited[] = "Tandrel 已安全退出。";
inline constexpr char kAgentMissing[] =
    "检测到norvane-agent-release进程不存在，开始唤醒执行脚本:  ";
inline constexpr char kStarted[] = "唤醒完成:  ";
inline constexpr char kStartFailed[] = "唤醒错误 err:  ";
inline constexpr char kProbeFailed[] =
    "检测norvane-agent-release进程是否存活 err:  ";
inline constexpr char kFatal[] = "程序发生致命错误，即将退出: ";
inline constexpr char kLogDeleted[] = "删除历史日志文件： ";
inline constexpr char kMetricsFailing[] = "指标文件写入失败: ";
inline constexpr char kMetricsWorking[] = "指标文件写入已恢复正常";

/// The start-up line that names the start command `command`.
inline std::string StartPath(const std::string& command) {
  return kStartPath + command;
}
/// The line of a check that found no agent and runs `command`.
inline std::string AgentMissing(const std::string& command) {
  return kAgentMissing + command;
}

}  // namespace tandrel_test::msg
