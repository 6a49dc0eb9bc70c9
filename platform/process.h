#pragma once

// The process runner: finds a program through PATH, starts it with its
// standard input on /dev/null and its standard output and error on two
// pipes, collects the output and reaps it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/outputBuffer.h"

namespace platform {

/// Finds the program `name` (a bare name without "/") through the
/// directories of the current PATH, in order; an empty entry stands for the
/// current directory. The first entry holding a file of that name that is
/// not a directory and that the process may execute (symbolic links
/// followed) wins; the result is the directory and the name joined and
/// normalised. An error, naming `name`, when PATH is unset or empty or no
/// entry matches, and another when the first match came through a relative
/// directory (which is not run).
/// Reads the environment anew on every call. Thread-safe as long as no other
/// thread changes the environment meanwhile.
Result<std::string> LookPath(std::string_view name);

/// Runs the program `name`, found by LookPath, with the arguments `argv`
/// (argv[0] included) in the process's working directory and process group,
/// with the process's environment less the variables for whose name
/// `without` returns true (none when `without` is null; the process's own
/// environment is never changed). The child gets exactly three
/// descriptors: standard input on /dev/null, standard output and standard error
/// on two pipes. It starts with the signal mask the process was started with,
/// and with every signal at the disposition the process was started with,
/// except SIGINT, SIGTERM and SIGCHLD, which start at their default action (see
/// ChildDefaultSignals in platform/startupState.h). The child is registered
/// (platform/children.h), so ReapOrphans on another thread never takes its
/// status.
///
/// Returns once the child has exited and both pipes have reached end of
/// file, with no time limit. The child is reaped as soon as it exits, even
/// while a process it left behind still holds a pipe, wherever the system
/// offers pidfd_open (Linux 5.3 and later, whether or not it can also wait
/// through the pidfd: see RegisteredChild::Wait); elsewhere once both pipes
/// are closed. The value is
/// the child's standard output, of which the first `outputLimit` bytes are
/// kept (in pages of their own, see platform/outputBuffer.h) and the rest
/// read and dropped; standard error is read and dropped.
/// Errors: the lookup errors of LookPath (nothing started); a start error
/// naming the program's path when it was found but did not start; the exit
/// status when it exited with one other than 0; the ending signal (and a
/// core dump, when the system reports one) when a signal ended it; a wait
/// error when something else took the child's status.
/// Thread-safe: several threads may run programs at once. The child is always
/// reaped and every descriptor closed before the call returns.
Result<OutputBuffer> RunProgram(
    std::string_view name, const std::vector<std::string>& argv,
    size_t outputLimit, bool (*without)(std::string_view name) = nullptr);

/// Runs one program again and again, as RunProgram does, with what only
/// depends on the environment worked out once instead of at every run: the
/// directories of PATH, each already joined with the name and normalised,
/// and the environment the program gets (the process's, less the variables
/// `without` names). That preparation is made at the first run, and made
/// again at the first run after the process's environment has changed
/// through setenv, putenv or unsetenv: each run compares the environment's
/// array of entries with the one prepared from, as one block of memory
/// (those calls change the entries in their array, or move them to a larger
/// one, and never change an entry's text in place). Not for a process that
/// empties its environment (clearenv) or sets `environ` itself and then
/// runs programs: a new, smaller array at the address of the old one would
/// be compared past its end. The daemon never changes its environment.
///
/// The program itself is still looked up anew at every run: the prepared
/// directories are tried in PATH's order, so a program that appears,
/// disappears or moves between them is found (or missed) as LookPath would
/// find it at that moment, with the same results and the same error texts.
/// A run neither allocates nor copies anything for the environment or the
/// lookup, so its cost hardly grows with the environment's size (the one
/// comparison of memory, a pointer per entry).
///
/// Thread-safe: several threads may run through one runner at once. A
/// runner can be constant-initialised (a namespace-scope `constinit`), so
/// that nothing runs for it before main.
class ProgramRunner {
 public:
  /// Runs the program `name` (a bare name without "/", which must outlive
  /// the runner) with the process's environment less the variables for
  /// whose name `without` returns true (none when it is null). Reads
  /// nothing yet.
  constexpr explicit ProgramRunner(
      std::string_view name, bool (*without)(std::string_view name) = nullptr)
      : name_(name), without_(without) {}
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  /// Runs the program with the arguments `argv`, argv[0] included and ended
  /// by a null pointer. Everything else, the value and the errors are as for
  /// RunProgram; the value keeps its first OutputBuffer::kInlineBytes in
  /// itself (OutputBuffer::InlineFirst).
  Result<OutputBuffer> Run(const char* const* argv, size_t outputLimit)
      EXCLUDES(mu_);

  struct Prepared;  // what one environment gives; defined in process.cpp

 private:
  // The preparation for the environment as it is now: the one kept, when
  // the environment has not changed since it was made, or a new one.
  std::shared_ptr<const Prepared> prepared() EXCLUDES(mu_);

  const std::string_view name_;
  bool (*const without_)(std::string_view name);
  Mutex mu_;
  std::shared_ptr<const Prepared> prepared_ GUARDED_BY(mu_);
};

}  // namespace platform
