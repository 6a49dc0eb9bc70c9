// The configuration reader, run over real files in a temporary directory.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "TandrelApplication.h"
#include "support/files.h"
#include "support/procfs.h"
#include "support/tempDir.h"

namespace {

using Config = std::map<std::string, std::string>;
using tandrel_test::TempDir;
using tandrel_test::WriteFile;

constexpr size_t kBuffer = 4096;
const std::string kPath = "./config/application.properties";

std::string chars(char c, size_t n) { return std::string(n, c); }

// Every character that counts as white space, in UTF-8, but the line feed,
// which never is inside a line.
const std::string kAllWhiteSpace =
    "\t\v\f\r "
    "\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
    "\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

struct ConfigCase {
  const char* name;
  std::string content;
  Config expected;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class InitConfigFile : public ::testing::TestWithParam<ConfigCase> {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir("config", 0755), 0); }
  TempDir dir_;
};

TEST_P(InitConfigFile, ReadsPairs) {
  WriteFile(kPath, GetParam().content);
  EXPECT_EQ(initConfig(kPath), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitConfigFile,
    ::testing::Values(
        ConfigCase{"EmptyFile", "", {}},
        ConfigCase{"OnePair",
                   "startPath=sh ../start.sh\n",
                   {{"startPath", "sh ../start.sh"}}},
        ConfigCase{
            "LastLineWithoutLineFeed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        ConfigCase{"SpacesAroundTheEqualsSignGoInsideStay",
                   "  startPath \t=   sh  ../start.sh  \n",
                   {{"startPath", "sh  ../start.sh"}}},
        ConfigCase{"ValueKeepsFurtherEqualsSigns",
                   "startPath=a=b==c\n",
                   {{"startPath", "a=b==c"}}},
        ConfigCase{"LaterLineWins",
                   "startPath=one\nx=1\nstartPath=two\n",
                   {{"startPath", "two"}, {"x", "1"}}},
        ConfigCase{"LinesWithoutEqualsSignAreIgnored",
                   "just words\n\n   \n\t\nk=v\n",
                   {{"k", "v"}}},
        ConfigCase{"EmptyKeyOrValueIsIgnored",
                   "=v\n  = v\nstartPath=\nk=  \nok=1\n",
                   {{"ok", "1"}}},
        ConfigCase{"NumberSignIsPartOfTheKey",
                   "#startPath=x\n",
                   {{"#startPath", "x"}}},
        ConfigCase{"KeysAreCaseSensitive",
                   "StartPath=x\nstartpath=y\n",
                   {{"StartPath", "x"}, {"startpath", "y"}}},
        ConfigCase{"ByteOrderMarkStaysOnTheFirstKey",
                   "\xEF\xBB\xBFstartPath=x\n",
                   {{"\xEF\xBB\xBFstartPath", "x"}}},
        ConfigCase{"CrLfLineEnds",
                   "startPath=x\r\nother=y\r\n",
                   {{"startPath", "x"}, {"other", "y"}}},
        // A lone "\r" ends no line: the whole file is one line, split at
        // its first "=".
        ConfigCase{"CrOnlyFileIsOneLine",
                   "a=1\rstartPath=2\r",
                   {{"a", "1\rstartPath=2"}}},
        // The first 4096 bytes are a line of their own; the rest of the
        // line is another, ignored for want of an "=".
        ConfigCase{"LongValueIsCutAtTheBuffer",
                   "startPath=" + chars('a', kBuffer) + "\n",
                   {{"startPath", chars('a', kBuffer - 10)}}},
        ConfigCase{"RestOfALongLineCanHoldAPair",
                   "startPath=" + chars('a', kBuffer - 10) + "k=v\n",
                   {{"startPath", chars('a', kBuffer - 10)}, {"k", "v"}}},
        // The "\r" in place 4096 goes to the second piece, which therefore
        // ends one byte earlier, just after the "=": its value is empty.
        ConfigCase{"CrInPlace4096StartsTheNextPiece",
                   "startPath=" + chars('a', kBuffer - 11) + "\r" +
                       chars('b', kBuffer - 2) + "=v\n",
                   {{"startPath", chars('a', kBuffer - 11)}}},
        ConfigCase{"EveryUnicodeWhiteSpaceIsTrimmed",
                   kAllWhiteSpace + "k" + kAllWhiteSpace + "=" +
                       kAllWhiteSpace + "v w" + kAllWhiteSpace + "\n",
                   {{"k", "v w"}}},
        // U+FEFF, U+200B, U+180E and the ASCII separators 0x1C-0x1F are not
        // white space.
        ConfigCase{"OtherCharactersStay",
                   "\u200Bk\u180E=\uFEFFv\x1c\x1f\n",
                   {{"\u200Bk\u180E", "\uFEFFv\x1c\x1f"}}},
        // Bytes that decode to nothing are not white space, even where a
        // valid sequence would be ("\xC2\x85" is U+0085).
        ConfigCase{
            "InvalidUtf8IsKept",
            "k=\x85v\xC2\n\xC2 k2 \xA0=\xE2\x80 v2 \xE3\x80\n",
            {{"k", "\x85v\xC2"}, {"\xC2 k2 \xA0", "\xE2\x80 v2 \xE3\x80"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls initConfig and returns the text of the exception it throws, or
// "no exception".
std::string failureText(const std::string& path) {
  try {
    initConfig(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(InitConfigErrors, MissingFileThrowsTheOpenError) {
  TempDir dir;
  EXPECT_EQ(failureText(kPath),
            "open ./config/application.properties: no such file or "
            "directory");
}

TEST(InitConfigErrors, DirectoryThrowsTheReadError) {
  TempDir dir;
  ASSERT_EQ(::mkdir("config", 0755), 0);
  ASSERT_EQ(::mkdir(kPath.c_str(), 0755), 0);
  EXPECT_EQ(failureText(kPath),
            "read ./config/application.properties: is a directory");
}

TEST(InitConfigErrors, FileIsClosedOnEveryWayOut) {
  TempDir dir;
  ASSERT_EQ(::mkdir("dir.properties", 0755), 0);
  WriteFile("ok.properties", "k=v\n");
  const std::set<int> before = tandrel_test::OpenDescriptors();
  EXPECT_EQ(initConfig("ok.properties"), (Config{{"k", "v"}}));
  EXPECT_EQ(failureText("dir.properties"),
            "read dir.properties: is a directory");
  EXPECT_EQ(tandrel_test::OpenDescriptors(), before);
}

}  // namespace
