#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/children.h"
#include "platform/eintr.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/noDestructor.h"
#include "platform/outputBuffer.h"
#include "platform/startupState.h"

extern char** environ;

namespace platform {

namespace {

Error execError(std::string_view name, std::string_view reason) {
  std::string text = "exec: \"";
  text += name;
  text += "\": ";
  text += reason;
  return Error{std::move(text)};
}

// A regular file, a device or anything else but a directory, that this
// process may execute with its effective ids. Links are followed.
bool isExecutableFile(const char* path) {
  struct stat st;  // filled by a stat that succeeds, and read only then
  if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// Where a program may be found through one value of PATH: each entry's
// directory (an empty entry standing for ".") joined with the name and
// normalised, in PATH's order, and whether the directory was relative. Made
// once for a value of PATH; Find then only asks the file system.
class PathSearch {
 public:
  // `path` is PATH's value, or null when it is unset.
  PathSearch(const char* path, std::string_view name) : name_(name) {
    if (path == nullptr || *path == '\0') return;
    std::string_view rest(path);
    while (true) {
      const size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (dir.empty()) dir = ".";
      candidates_.push_back({paths_.size(), dir.front() != '/'});
      paths_ += JoinPath(dir, name);
      paths_ += '\0';
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  // The first place that holds an executable file now, valid as long as this
  // search; or the error when there is none, or when the first is reached
  // through a relative directory.
  Result<const char*> Find() const {
    for (const Candidate& c : candidates_) {
      const char* path = paths_.data() + c.offset;
      if (!isExecutableFile(path)) continue;
      if (c.relative) {
        return execError(name_,
                         "cannot run executable found relative to current "
                         "directory");
      }
      return path;
    }
    return execError(name_, "executable file not found in $PATH");
  }

 private:
  struct Candidate {
    size_t offset;  // of the path in paths_
    bool relative;
  };
  std::string name_;
  std::string paths_;  // the candidates' paths, each ended by a null byte
  std::vector<Candidate> candidates_;
};

// Moves `fd` to a number of 3 or more. The child's standard descriptors are
// set up by number, and a pipe end sitting on 0, 1 or 2 (when the process
// was started with one of them closed) would be overwritten before it is
// duplicated. Returns 0 or the errno.
int moveAboveStandard(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = Fd(moved);
  return 0;
}

// Makes a close-on-exec pipe whose ends are both above the standard
// descriptors. Returns 0 or the errno.
int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  if (int err = moveAboveStandard(readEnd); err != 0) return err;
  return moveAboveStandard(writeEnd);
}

// The attributes every child starts with. They depend only on the signal
// state the process was started with, so they are made once, at the first
// run, and shared by all runs (posix_spawn only reads them).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    err_ = ::posix_spawnattr_init(&attr_);
    if (err_ == 0) err_ = fill();
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // 0, or the errno of the set-up that failed.
  int error() const { return err_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  int fill() {
    short flags = 0;
    // A job thread's mask is whatever the scheduler's threads were given; the
    // child starts with the mask the daemon itself was started with, so no
    // signal blocked for the daemon's own handling stays blocked in it.
    int err = ::posix_spawnattr_setsigmask(&attr_, &StartupSignalMask());
    if (err != 0) return err;
    flags |= POSIX_SPAWN_SETSIGMASK;
    // The child starts with every signal at the disposition the daemon was
    // started with, except those the daemon took over, which go back to
    // their default action. Left to itself, posix_spawn would reset only the
    // caught ones, keep whatever the daemon ignores now (SIGPIPE, which the
    // daemon ignores for itself), and set the C library's internal signals
    // to ignored: all of those come back here. A signal the daemon was
    // started with ignored, and never took over, stays ignored.
    err = ::posix_spawnattr_setsigdefault(&attr_, &ChildDefaultSignals());
    if (err != 0) return err;
    flags |= POSIX_SPAWN_SETSIGDEF;
    // No POSIX_SPAWN_SETPGROUP: the child stays in the daemon's process
    // group.
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  posix_spawnattr_t attr_;
  int err_ = 0;
};

// Made at the first run; never destroyed, since a run may still start while
// the process exits.
const SpawnAttributes& spawnAttributes() {
  static NoDestructor<const SpawnAttributes> attributes;
  return *attributes;
}

// The spawn file actions that give a child standard input on /dev/null and
// the pipe ends `out` and `err` as its standard output and error, and close
// everything else. posix_spawn only reads them, so one object serves any
// number of runs, at once too.
class FileActions {
 public:
  FileActions(int out, int err) : out_(out), err_(err) {
    initErr_ = ::posix_spawn_file_actions_init(&actions_);
    madeErr_ = initErr_ != 0 ? initErr_ : fill();
  }
  ~FileActions() {
    if (initErr_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // 0, or the errno of the step that failed.
  int error() const { return madeErr_; }
  bool For(int out, int err) const { return out_ == out && err_ == err; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  int fill() {
    int err = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO,
                                                 "/dev/null", O_RDONLY, 0);
    if (err == 0) {
      err = ::posix_spawn_file_actions_adddup2(&actions_, out_, STDOUT_FILENO);
    }
    if (err == 0) {
      err = ::posix_spawn_file_actions_adddup2(&actions_, err_, STDERR_FILENO);
    }
    // Our own descriptors are all close-on-exec, but one inherited without
    // the flag (or opened by a library that forgot it) must not reach the
    // child either: it gets exactly 0, 1 and 2.
    if (err == 0) {
      err = ::posix_spawn_file_actions_addclosefrom_np(&actions_,
                                                       STDERR_FILENO + 1);
    }
    return err;
  }

  const int out_;
  const int err_;
  posix_spawn_file_actions_t actions_;
  int initErr_ = 0;
  int madeErr_ = 0;
};

// The file actions for the pipe ends `out` and `err`: made once for each pair
// of descriptor numbers and kept for the life of the process, in a few slots,
// or made into `own` for this run alone once the slots are taken. A run's
// pipes get the lowest free descriptors, so one check after another, and the
// start command after the probe, meet the same pair: making the actions
// (which allocates, copies "/dev/null" and asks the system for its
// descriptor limit at each step) is then left out. Null, with `*errnum` set,
// when they cannot be made. Lock-free; a slot, once filled, never changes.
const posix_spawn_file_actions_t* fileActionsFor(
    int out, int err, std::optional<FileActions>& own, int* errnum) {
  static std::atomic<const FileActions*> slots[8];
  for (const auto& slot : slots) {
    const FileActions* made = slot.load(std::memory_order_acquire);
    if (made == nullptr) break;
    if (made->For(out, err)) return made->get();
  }
  // Two runs never hold the same descriptors at once, so no other thread is
  // making these; the slot is taken by a compare-and-swap all the same.
  auto made = std::make_unique<const FileActions>(out, err);
  if (*errnum = made->error(); *errnum != 0) return nullptr;
  for (auto& slot : slots) {
    const FileActions* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(),
                                     std::memory_order_acq_rel)) {
      return made.release()->get();  // kept for the life of the process
    }
    if (expected->For(out, err)) return expected->get();
  }
  own.emplace(out, err);
  *errnum = own->error();
  return *errnum == 0 ? own->get() : nullptr;
}

// Reads both pipes until each reports end of file, each into its buffer
// (which keeps what it can and drops the rest). Both are read as data
// arrives, so a child that fills one pipe while we wait on the other never
// blocks for good. Meanwhile, when the child has an exit descriptor, it is
// reaped as soon as it ends, into `ended`: a process it left behind may hold
// the pipes for much longer, and the child would stay a zombie all that time.
void readBothPipes(Fd& out, OutputBuffer& outKept, Fd& err,
                   OutputBuffer& errKept, RegisteredChild& child,
                   std::optional<Result<int>>& ended) {
  while (out.valid() || err.valid()) {
    pollfd fds[3];
    Fd* owners[2];
    OutputBuffer* buffers[2];
    nfds_t n = 0;
    for (auto [fd, buffer] : {std::pair{&out, &outKept}, {&err, &errKept}}) {
      if (!fd->valid()) continue;
      fds[n] = pollfd{fd->get(), POLLIN, 0};
      owners[n] = fd;
      buffers[n++] = buffer;
    }
    const nfds_t pipes = n;
    if (!ended && child.ExitFd() >= 0) {
      fds[n++] = pollfd{child.ExitFd(), POLLIN, 0};
    }
    if (RetryOnEintr([&] { return ::poll(fds, n, -1); }) < 0) {
      // Out of kernel memory, say: waited out rather than spun on.
      const timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    if (n > pipes && fds[pipes].revents != 0) ended = child.Wait();
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      // A pipe that is closed and empty shows as hung up without data: its
      // end, with no read needed.
      if ((fds[i].revents & POLLIN) == 0) {
        owners[i]->Reset();
        continue;
      }
      // The pipes are blocking and poll said there is data (or an end), so
      // the read neither blocks nor finds nothing to read.
      const ssize_t got =
          RetryOnEintr([&] { return buffers[i]->ReadFrom(owners[i]->get()); });
      // End of file. A read error on a pipe cannot be retried into anything
      // better, so it ends that pipe too.
      if (got <= 0) owners[i]->Reset();
    }
  }
}

// The error text for a child's wait status, or none for exit status 0.
std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{"exit status " + std::to_string(WEXITSTATUS(status)), 0,
                 WEXITSTATUS(status)};
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const std::string_view description = SignalDescription(sig);
    std::string text = "signal: ";
    if (description.empty()) {
      text += "signal " + std::to_string(sig);
    } else {
      text += description;
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error{std::move(text)};
  }
  // waitpid without WUNTRACED or WCONTINUED reports only the two above.
  return Error{"wait status " + std::to_string(status)};
}

}  // namespace

// What one state of the environment gives a runner: the environment's
// entries as they were read, the program's environment made from them, and
// where the program may be found through their PATH. Never changed once
// made, so runs on several threads share it.
struct ProgramRunner::Prepared {
  Prepared(std::string_view name, bool (*without)(std::string_view name))
      : array(environ),
        seen(entries(environ)),
        envp(keptEntries(seen, without)),
        search(pathOf(seen), name) {}

  // Whether `env` is the environment this was made from, unchanged. The C
  // library changes the environment in its array (setenv of a variable it
  // holds puts a new entry in that one's place; unsetenv moves the later
  // entries down) or moves it to a larger array (setenv of a new variable,
  // putenv), and never changes an entry's text in place. So the array the
  // environment still lives in holds at least as many entries as when this
  // was made, and comparing that many pointers reads nothing past its end;
  // a moved array counts as a change. (clearenv, or an `environ` set by
  // hand, could break this; process.h says so.) One comparison of memory,
  // at a few bytes a cycle whatever the environment's size.
  bool Matches(char** env) const {
    if (env != array) return false;
    if (env == nullptr) return true;
    return std::memcmp(env, seen.data(), seen.size() * sizeof(char*)) == 0;
  }

  char** const array;       // the environment's array when this was made
  std::vector<char*> seen;  // the environment's entries, then a null
  std::vector<char*> envp;  // those the program gets, then a null
  PathSearch search;

 private:
  static std::vector<char*> entries(char** env) {
    std::vector<char*> all;
    for (char** entry = env; entry != nullptr && *entry != nullptr; ++entry) {
      all.push_back(*entry);
    }
    all.push_back(nullptr);
    return all;
  }

  // The entries ("NAME=value") of `all`, less those for whose name `without`
  // returns true.
  static std::vector<char*> keptEntries(
      const std::vector<char*>& all, bool (*without)(std::string_view name)) {
    std::vector<char*> kept;
    kept.reserve(all.size());
    for (char* entry : all) {
      if (entry == nullptr) break;
      const std::string_view text(entry);
      if (without == nullptr || !without(text.substr(0, text.find('=')))) {
        kept.push_back(entry);
      }
    }
    kept.push_back(nullptr);
    return kept;
  }

  // PATH's value among `all`, as getenv would find it, or null.
  static const char* pathOf(const std::vector<char*>& all) {
    for (char* entry : all) {
      if (entry == nullptr) break;
      if (std::string_view(entry).starts_with("PATH=")) return entry + 5;
    }
    return nullptr;
  }
};

namespace {

// Runs the program `prepared` finds with the arguments `argv` (ended by a
// null pointer), keeping its standard output in `output`.
Result<OutputBuffer> runPrepared(const ProgramRunner::Prepared& prepared,
                                 const char* const* argv, OutputBuffer output) {
  const Result<const char*> found = prepared.search.Find();
  if (!found) return found.error();
  const char* const path = *found;

  Fd outRead, outWrite, errRead, errWrite;
  if (int err = makePipe(outRead, outWrite); err != 0) {
    return PathError("fork/exec", path, err);
  }
  if (int err = makePipe(errRead, errWrite); err != 0) {
    return PathError("fork/exec", path, err);
  }

  RegisteredChild child;
  {
    const SpawnAttributes& attributes = spawnAttributes();
    if (attributes.error() != 0) {
      return PathError("fork/exec", path, attributes.error());
    }
    std::optional<FileActions> ownActions;
    int actionsErr = 0;
    const posix_spawn_file_actions_t* actions =
        fileActionsFor(outWrite.get(), errWrite.get(), ownActions, &actionsErr);
    if (actions == nullptr) return PathError("fork/exec", path, actionsErr);
    // posix_spawn's arguments, captured by one pointer so that the callable
    // fits in a std::function without an allocation.
    struct Start {
      const char* path;
      const posix_spawn_file_actions_t* actions;
      const posix_spawnattr_t* attributes;
      char* const* argv;
      char* const* envp;
    } start{path, actions, attributes.get(), const_cast<char* const*>(argv),
            prepared.envp.data()};
    // glibc reports a failed exec (and a failed file action) from
    // posix_spawn itself, with no child left behind to reap.
    if (int err = child.Spawn([&start](pid_t* pid) {
          return ::posix_spawn(pid, start.path, start.actions, start.attributes,
                               start.argv, start.envp);
        });
        err != 0) {
      return PathError("fork/exec", path, err);
    }
  }
  // Only the child holds the write ends now; our copies would keep the pipes
  // from ever reaching end of file.
  outWrite.Reset();
  errWrite.Reset();

  OutputBuffer dropped;  // standard error is read, never kept
  std::optional<Result<int>> ended;
  try {
    readBothPipes(outRead, output, errRead, dropped, child, ended);
  } catch (...) {
    // No memory for the kept output: close our ends, so that a child
    // blocked on a full pipe goes on, reap it, and let the caller's guard
    // have the exception.
    outRead.Reset();
    errRead.Reset();
    if (!ended) (void)child.Wait();
    throw;
  }

  if (!ended) ended = child.Wait();
  if (!*ended) return ended->error();
  if (std::optional<Error> err = statusError(**ended)) return *std::move(err);
  return output;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const PathSearch search(std::getenv("PATH"), name);
  const Result<const char*> found = search.Find();
  if (!found) return found.error();
  return std::string(*found);
}

Result<OutputBuffer> RunProgram(std::string_view name,
                                const std::vector<std::string>& argv,
                                size_t outputLimit,
                                bool (*without)(std::string_view name)) {
  const ProgramRunner::Prepared prepared(name, without);
  std::vector<const char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  return runPrepared(prepared, args.data(),
                     OutputBuffer::InlineFirst(outputLimit));
}

ProgramRunner::~ProgramRunner() = default;

std::shared_ptr<const ProgramRunner::Prepared> ProgramRunner::prepared() {
  MutexLock lock(mu_);
  if (prepared_ == nullptr || !prepared_->Matches(environ)) {
    prepared_ = std::make_shared<const Prepared>(name_, without_);
  }
  return prepared_;
}

Result<OutputBuffer> ProgramRunner::Run(const char* const* argv,
                                        size_t outputLimit) {
  const std::shared_ptr<const Prepared> current = prepared();
  return runPrepared(*current, argv, OutputBuffer::InlineFirst(outputLimit));
}

}  // namespace platform
