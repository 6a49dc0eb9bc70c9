#pragma once

// Whether a descriptor is a stream into the journal. A service manager that
// connects standard output or error to the journal names that stream in
// JOURNAL_STREAM ("<device>:<inode>", both decimal); a line written to it may
// then begin with "<N>", the priority 0 to 7 that the journal takes off and
// stores beside the line (sd-daemon(3)).

#include <string_view>

namespace platform {

/// Whether `fd` is the stream `journalStream` (JOURNAL_STREAM's value) names:
/// its device and inode, as fstat(2) reports them, equal the two numbers.
/// False for a value that is not two decimal numbers joined by ":", and for a
/// descriptor fstat cannot examine.
bool IsJournalStream(int fd, std::string_view journalStream);

/// IsJournalStream with the value of JOURNAL_STREAM in the environment now;
/// false when it is unset.
bool IsJournalStream(int fd);

}  // namespace platform
