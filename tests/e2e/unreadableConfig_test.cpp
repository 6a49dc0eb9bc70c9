// The real daemon with a configuration it cannot read: it ends at once with
// status 1 and one line on standard error, before it has logged anything or
// made its log directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"

namespace {

using namespace tandrel_test;

struct ConfigCase {
  const char* name;
  // Makes ./config/application.properties unreadable under `work`, whose
  // config/ holds no file yet.
  std::function<void(const std::string& work)> arrange;
  std::string error;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfig : public ::testing::TestWithParam<ConfigCase> {};

// Permissions do not bind for root, who runs the suite in CI, so the faults
// here are ones that do: names that lead nowhere, a directory where the file
// should be, a file where a directory should be, and a file whose read
// fails.
TEST_P(UnreadableConfig, EndsWithStatusOneAndOneLineOnStderr) {
  Daemon d;
  GetParam().arrange(d.Path("work"));
  ASSERT_TRUE(d.Start());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 1));
  EXPECT_EQ(StderrMessages(d.Stderr()),
            std::vector<std::string>{msg::kFatal + GetParam().error});
  EXPECT_EQ(d.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(d.Path("work/log")));
}

constexpr char kConfig[] = "./config/application.properties";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfig,
    ::testing::Values(
        ConfigCase{
            "NoConfigFile",
            [](const std::string& work) {
              std::filesystem::remove(work + "/config");
            },
            std::string("open ") + kConfig + ": no such file or directory"},
        ConfigCase{"ConfigIsADirectory",
                   [](const std::string& work) {
                     std::filesystem::create_directories(
                         work + "/config/application.properties");
                   },
                   std::string("read ") + kConfig + ": is a directory"},
        ConfigCase{
            "DanglingSymlink",
            [](const std::string& work) {
              MakeSymlink("missing.properties",
                          work + "/config/application.properties");
            },
            std::string("open ") + kConfig + ": no such file or directory"},
        ConfigCase{"SymlinkLoop",
                   [](const std::string& work) {
                     MakeSymlink("application.properties",
                                 work + "/config/application.properties");
                   },
                   std::string("open ") + kConfig +
                       ": too many levels of symbolic links"},
        ConfigCase{"ConfigDirectoryIsAFile",
                   [](const std::string& work) {
                     std::filesystem::remove(work + "/config");
                     WriteFile(work + "/config", "startPath=echo hi\n");
                   },
                   std::string("open ") + kConfig + ": not a directory"},
        // Opens, then fails to read: /proc/self/mem is the daemon's own
        // memory, and address 0 is never mapped.
        ConfigCase{"ReadFails",
                   [](const std::string& work) {
                     MakeSymlink("/proc/self/mem",
                                 work + "/config/application.properties");
                   },
                   std::string("read ") + kConfig + ": input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
