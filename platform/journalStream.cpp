/*
 * Decides whether a descriptor is the journal stream by comparing its device and inode with the
 * pair in the given text or the environment.
 */
#include "platform/journalStream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace platform {

namespace {

// The whole of `text` as an unsigned decimal number.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check; a number beyond
  // 64 bits sets ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

bool IsJournalStream(int fd, std::string_view journalStream) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::uint64_t> device =
      parseDecimal(journalStream.substr(0, colon));
  // A second colon lands in this half, so "1:2:3" is rejected.
  const std::optional<std::uint64_t> inode =
      parseDecimal(journalStream.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == *device &&
         static_cast<std::uint64_t>(st.st_ino) == *inode;
}

bool IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  // The null test must come first, as a string_view cannot be built from a null pointer.
  return value != nullptr && IsJournalStream(fd, value);
}

}  // namespace platform
