#include "platform/scheduler.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "platform/eintr.h"

namespace platform {
namespace {

// Writes all of `text` to standard error, ignoring failures: the process is
// about to end and has nowhere else to say it.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A job that lets an exception escape has left its work in an unknown state,
// so the whole process ends at once, skipping exit handlers and the other
// threads' clean-up.
[[noreturn]] void exitOnEscapedException(int id, const std::string& spec,
                                         const char* what) {
  std::string report = "scheduled job " + std::to_string(id) + " (" + spec +
                       ") raised an uncaught exception";
  if (what != nullptr) {
    report += ": ";
    report += what;
  }
  report += '\n';
  writeStderr(report);
  std::_Exit(2);
}

// `d` after `t`, or ElapsedTime::max() when that lies beyond it.
Clock::ElapsedTime later(Clock::ElapsedTime t, Clock::ElapsedTime::duration d) {
  return d < Clock::ElapsedTime::max() - t ? t + d : Clock::ElapsedTime::max();
}

}  // namespace

struct Scheduler::Runs {
  Runs() : done(allDone.get_future().share()) {}

  Mutex mu;
  int active GUARDED_BY(mu) = 0;        // runs started and not yet returned
  bool stopped GUARDED_BY(mu) = false;  // no run will start any more
  // Set once, when stopped and none is active.
  std::promise<void> allDone GUARDED_BY(mu);
  const std::shared_future<void> done;  // allDone's
};

// Shared by every run of one job, and made once, when the job is added, so
// that starting a run allocates nothing: the run's thread gets a pointer and
// one hold on it, given up when the run ends. The entry holds it too, until
// the scheduler goes; a run may outlive the scheduler.
struct Scheduler::Job {
  Job(std::function<void()> fn, int id, std::string spec,
      std::shared_ptr<Runs> runs)
      : fn(std::move(fn)),
        id(id),
        spec(std::move(spec)),
        runs(std::move(runs)) {}
  const std::function<void()> fn;
  const int id;
  const std::string spec;
  const std::shared_ptr<Runs> runs;
  std::atomic<long> holds{1};
};

Scheduler::Scheduler(Clock& clock)
    : clock_(clock),
      localTime_([&clock](std::time_t t) { return clock.LocalTime(t); }),
      runs_(std::make_shared<Runs>()),
      done_(runs_->done),
      alarm_(clock.NewAlarm()) {}

Scheduler::~Scheduler() {
  Stop();
  MutexLock lock(mu_);
  for (const Entry& entry : entries_) release(entry.job);
}

Result<int> Scheduler::AddJob(std::string_view spec,
                              std::function<void()> job) {
  Result<Schedule> schedule = Schedule::Parse(spec);
  if (!schedule) return schedule.error();
  if (!job) {
    return Error{"failed to add job \"" + std::string(spec) +
                 "\": the job is empty"};
  }
  MutexLock lock(mu_);
  const int id = nextId_++;
  Entry entry{id,
              *schedule,
              new Job(std::move(job), id, std::string(spec), runs_),
              Clock::ElapsedTime::max(),
              LocalDate{},
              Clock::WallTime::max()};
  if (started_ && !stopping_) {
    reckon(entry, now());
    alarm_->Ring();
  }
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

void Scheduler::Start() {
  MutexLock lock(mu_);
  if (started_ || stopping_) return;
  const Now start = now();
  for (Entry& entry : entries_) reckon(entry, start);
  // A heartbeat set before Start counts its first gap from here.
  nextBeat_ = later(start.elapsed, heartbeatGap_);
  loop_ = std::thread(&Scheduler::loop, this);
  started_ = true;
}

void Scheduler::SetHeartbeat(
    Clock::ElapsedTime::duration firstGap,
    std::function<Clock::ElapsedTime::duration()> beat) {
  MutexLock lock(mu_);
  heartbeat_ = beat ? std::make_shared<
                          const std::function<Clock::ElapsedTime::duration()>>(
                          std::move(beat))
                    : nullptr;
  heartbeatGap_ = firstGap;
  // The first beat's time is fixed here, whatever the loop is doing: asleep,
  // it wakes only to take the new time; inside a beat, that beat's own gap
  // does not replace it (see loop).
  nextBeat_ = later(clock_.ElapsedNow(), firstGap);
  if (started_ && !stopping_) alarm_->Ring();
}

std::shared_future<void> Scheduler::Stop() {
  std::thread loop;
  {
    MutexLock lock(mu_);
    if (stopping_) return done_;
    stopping_ = true;
    alarm_->Ring();
    loop = std::move(loop_);
  }
  // The loop starts runs only under mu_ and while not stopping, so once it
  // has seen stopping_ every run it started is counted in runs_.
  if (loop.joinable()) loop.join();
  MutexLock lock(runs_->mu);
  runs_->stopped = true;
  if (runs_->active == 0) runs_->allDone.set_value();
  return done_;
}

void Scheduler::loop() {
  MutexLock lock(mu_);
  // The first wait finds the clock as Start reckoned with it.
  Alarm::Wake wake = Alarm::Wake::kOther;
  while (!stopping_) {
    Now at = now();
    if (wake == Alarm::Wake::kWallClockChanged) rereckonDaily(at);
    // The beat comes when its time has come, and rides on a wake-up that
    // starts runs; a wake-up only to take a change (a job or a heartbeat
    // set) does not beat.
    if (heartbeat_ && (at.elapsed >= nextBeat_ || anyRunDue(at))) {
      const auto beat = heartbeat_;
      lock.Unlock();
      const Clock::ElapsedTime::duration gap = (*beat)();
      lock.Lock();
      // A heartbeat set while this one beat keeps the time it was set with.
      if (heartbeat_ == beat) nextBeat_ = later(clock_.ElapsedNow(), gap);
      if (stopping_) break;
      at = now();
    }
    startDueRuns(at);

    Clock::ElapsedTime elapsedDeadline = Clock::ElapsedTime::max();
    Clock::WallTime wallDeadline = Clock::WallTime::max();
    for (const Entry& entry : entries_) {
      if (entry.schedule.Daily()) {
        wallDeadline = std::min(wallDeadline, entry.wallDue);
      } else {
        elapsedDeadline = std::min(elapsedDeadline, entry.elapsedDue);
      }
    }
    if (heartbeat_) elapsedDeadline = std::min(elapsedDeadline, nextBeat_);
    // Whatever woke it (a deadline, a change of the wall clock, a ring, or
    // nothing), the loop reckons afresh.
    wake = alarm_->Wait(lock.ForWait(), elapsedDeadline, wallDeadline);
  }
}

void Scheduler::reckon(Entry& entry, Now now) const {
  const Clock::WallTime next = entry.schedule.Next(now.wall, localTime_);
  if (entry.schedule.Daily()) {
    entry.date = DateOf(localTime_(Clock::WallTime::clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(now.wall))));
    entry.wallDue = next;
  } else {
    // The grid is the wall clock's, the wait the elapsed clock's.
    entry.elapsedDue = now.elapsed + (next - now.wall);
  }
}

void Scheduler::rereckonDaily(Now now) {
  for (Entry& entry : entries_) {
    if (!entry.schedule.Daily() || entry.wallDue == Clock::WallTime::max()) {
      continue;
    }
    const LocalDate today = DateOf(localTime_(Clock::WallTime::clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(now.wall))));
    entry.wallDue = today == entry.date
                        ? entry.schedule.Next(now.wall, localTime_)
                        : std::min(entry.wallDue, now.wall);
  }
}

bool Scheduler::due(const Entry& entry, Now now) const {
  return entry.schedule.Daily() ? entry.wallDue <= now.wall
                                : entry.elapsedDue <= now.elapsed;
}

Clock::WallTime Scheduler::dueAt(const Entry& entry, Now now) const {
  const Clock::WallTime at =
      entry.schedule.Daily()
          ? entry.wallDue
          : now.wall - std::chrono::duration_cast<Clock::WallTime::duration>(
                           now.elapsed - entry.elapsedDue);
  // Read one after the other, the two clocks disagree by a few tens of
  // nanoseconds: due times are whole seconds, so they are compared as such.
  return std::chrono::round<std::chrono::seconds>(at);
}

bool Scheduler::anyRunDue(Now now) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return due(entry, now); });
}

void Scheduler::startDueRuns(Now now) {
  // The daemon has two jobs: their due runs are sorted where they lie, on the
  // stack; a scheduler with more jobs sorts them in a vector.
  using DueRun = std::pair<Clock::WallTime, Entry*>;
  std::array<DueRun, 4> few;
  std::vector<DueRun> many;
  std::size_t count = 0;
  for (Entry& entry : entries_) {
    if (!due(entry, now)) continue;
    const DueRun run{dueAt(entry, now), &entry};
    if (count < few.size()) {
      few[count] = run;
    } else {
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(run);
    }
    ++count;
  }
  const std::span<DueRun> dueRuns = many.empty()
                                        ? std::span<DueRun>(few.data(), count)
                                        : std::span<DueRun>(many);
  // Entries are kept in the order they were added, and the sort is stable.
  std::stable_sort(
      dueRuns.begin(), dueRuns.end(),
      [](const DueRun& a, const DueRun& b) { return a.first < b.first; });
  for (const auto& [at, entry] : dueRuns) {
    launch(*entry);
    reckon(*entry, now);
  }
}

void Scheduler::launch(const Entry& entry) {
  {
    MutexLock lock(runs_->mu);
    ++runs_->active;
  }
  entry.job->holds.fetch_add(1, std::memory_order_relaxed);
  // A detached thread: nobody joins it, and its stack goes back to the C
  // library's cache of stacks when it ends, for the next run to take.
  pthread_attr_t attr;
  pthread_t thread;
  int err = ::pthread_attr_init(&attr);
  if (err == 0) {
    err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0) err = ::pthread_create(&thread, &attr, &runThread, entry.job);
    ::pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    // No thread could be had: this run is lost, and the job's next run comes
    // on its schedule. The scheduler has no output of its own to report it.
    release(entry.job);
    MutexLock lock(runs_->mu);
    if (--runs_->active == 0 && runs_->stopped) runs_->allDone.set_value();
  }
}

void* Scheduler::runThread(void* arg) {
  Job* job = static_cast<Job*>(arg);
  try {
    job->fn();
  } catch (const std::exception& e) {
    exitOnEscapedException(job->id, job->spec, e.what());
  } catch (...) {
    exitOnEscapedException(job->id, job->spec, nullptr);
  }
  // The run's thread is detached; it is counted here so that Stop's future
  // fires only once the job has returned. The job is held until then: the
  // runs outlive the scheduler when it goes first.
  Runs& runs = *job->runs;
  {
    MutexLock lock(runs.mu);
    if (--runs.active == 0 && runs.stopped) runs.allDone.set_value();
  }
  release(job);
  return nullptr;
}

void Scheduler::release(Job* job) {
  if (job->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

}  // namespace platform
