/*
 * Checks how LineReader cuts a file into lines, and lines too long for its buffer into pieces. The
 * table's contents pass through readAll, which writes them to a file and collects what ReadLine
 * returns until the end. A result has two layers: a failed outer one is a read error, an empty
 * inner one is the end of the file, and a blank line is neither, but an empty string.
 */
#include "platform/lineReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempDir.h"

namespace {

using platform::LineReader;
using platform::Result;
using tandrel_test::TempDir;
using tandrel_test::WriteFile;

// Contents are built from this constant, so the cases stay on the buffer's edge if its size
// changes.
constexpr size_t kBuf = LineReader::kBufferSize;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every line the reader hands over for `content`, up to the end.
std::vector<std::string> readAll(const std::string& content) {
  // The name is relative, so the caller must keep a TempDir alive.
  WriteFile("input", content);
  Result<LineReader> reader = LineReader::Open("input");
  if (!reader) {
    // GoogleTest's ASSERT macros return void and cannot be used in a function that returns a
    // value.
    ADD_FAILURE() << reader.error().text;
    return {};
  }
  std::vector<std::string> lines;
  for (;;) {
    Result<std::optional<std::string>> line = reader->ReadLine();
    EXPECT_TRUE(line) << line.error().text;
    // The failure test must come first, as a failed result holds no optional to look into. Lines
    // read before a failure are still returned.
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  return lines;
}

struct PieceCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of contents that
// run to several buffers.
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class LineReaderPieces : public ::testing::TestWithParam<PieceCase> {
 protected:
  TempDir dir_;
};

TEST_P(LineReaderPieces, HandsOverLinesAndPieces) {
  EXPECT_EQ(readAll(GetParam().content), GetParam().lines);
}

// A full buffer without a line feed goes out as a piece, but a "\r" in its last place is held
// back, since a "\n" may follow. So 2 * kBuf "\r" give two pieces of kBuf - 1 and leave 2, which
// stay because no line feed ends them. With exactly kBuf "x" before the "\n", the full piece goes
// out first and the line feed then ends an empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderPieces,
    ::testing::Values(
        PieceCase{"EmptyFile", "", {}},
        PieceCase{"LastLineWithoutLineFeed", "a\nb", {"a", "b"}},
        PieceCase{"LineFeedAtEnd", "a\nb\n", {"a", "b"}},
        PieceCase{"BlankLines", "\n\n", {"", ""}},
        PieceCase{"CrLfEndsALine", "a\r\nb\r\n", {"a", "b"}},
        PieceCase{"LoneCrEndsNothing", "a\rb\r", {"a\rb\r"}},
        PieceCase{"OnlyTheLastCrGoes", "a\r\r\n", {"a\r"}},
        PieceCase{"CrAfterLineFeedStays", "a\n\rb", {"a", "\rb"}},
        PieceCase{"LineFillsTheBufferExactly",
                  repeat('x', kBuf - 1) + "\n" + "y",
                  {repeat('x', kBuf - 1), "y"}},
        PieceCase{"LineOneLongerThanTheBuffer",
                  repeat('x', kBuf) + "\n",
                  {repeat('x', kBuf), ""}},
        PieceCase{"LongLineInPieces",
                  repeat('x', 2 * kBuf + 10) + "\nz\n",
                  {repeat('x', kBuf), repeat('x', kBuf), repeat('x', 10), "z"}},
        // Pieces count from the start of the line, not from where the
        // buffer happened to begin.
        PieceCase{"PiecesCountFromTheLineStart",
                  "ab\n" + repeat('x', kBuf + 5),
                  {"ab", repeat('x', kBuf), repeat('x', 5)}},
        // A "\r" in the last place of a full buffer starts the next piece.
        PieceCase{"CrInTheLastPlaceMovesOn",
                  repeat('x', kBuf - 1) + "\rtail\n",
                  {repeat('x', kBuf - 1), "\rtail"}},
        PieceCase{"CrLfAcrossThePieceBoundary",
                  repeat('x', kBuf - 1) + "\r\nnext",
                  {repeat('x', kBuf - 1), "", "next"}},
        PieceCase{"HeldBackCrShiftsTheNextPiece",
                  repeat('x', kBuf - 1) + "\r" + repeat('y', kBuf),
                  {repeat('x', kBuf - 1), "\r" + repeat('y', kBuf - 1), "y"}},
        PieceCase{
            "CrOnlyFileOfTwoBuffers",
            repeat('\r', 2 * kBuf),
            {repeat('\r', kBuf - 1), repeat('\r', kBuf - 1), repeat('\r', 2)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReaderErrors, MissingFileFailsToOpenWithThePathAsPassed) {
  TempDir dir;
  Result<LineReader> reader = LineReader::Open("./config/none.properties");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().text,
            "open ./config/none.properties: no such file or directory");
}

// A directory can be opened for reading, and only the read fails, so callers must check ReadLine
// as well as Open.
TEST(LineReaderErrors, DirectoryOpensButFailsToRead) {
  TempDir dir;
  ASSERT_EQ(::mkdir("conf", 0755), 0);
  Result<LineReader> reader = LineReader::Open("./conf");
  ASSERT_TRUE(reader) << reader.error().text;
  Result<std::optional<std::string>> line = reader->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text, "read ./conf: is a directory");
}

TEST(LineReaderErrors, EndOfFileIsReportedAgainAfterTheLastLine) {
  TempDir dir;
  WriteFile("input", "only");
  Result<LineReader> reader = LineReader::Open("input");
  ASSERT_TRUE(reader) << reader.error().text;
  EXPECT_EQ(reader->ReadLine().value(), "only");
  // Asking twice shows that the end is a lasting state: a further call gives neither an error nor
  // the last line again.
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<std::string>> line = reader->ReadLine();
    ASSERT_TRUE(line) << line.error().text;
    EXPECT_FALSE(*line);
  }
}

}  // namespace
