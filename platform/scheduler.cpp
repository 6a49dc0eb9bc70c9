#include "platform/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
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

Scheduler::Scheduler(Clock& clock)
    : clock_(clock),
      localTime_([&clock](std::time_t t) { return clock.LocalTime(t); }),
      runs_(std::make_shared<Runs>()),
      done_(runs_->done),
      alarm_(clock.NewAlarm()) {}

Scheduler::~Scheduler() { Stop(); }

Result<int> Scheduler::AddJob(std::string_view spec,
                              std::function<void()> job) {
  Result<Schedule> schedule = Schedule::Parse(spec);
  if (!schedule) return schedule.error();
  if (!job) {
    return Error{"failed to add job \"" + std::string(spec) +
                 "\": the job is empty"};
  }
  MutexLock lock(mu_);
  Entry entry{nextId_++,
              std::string(spec),
              *schedule,
              std::make_shared<const std::function<void()>>(std::move(job)),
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
  std::vector<std::pair<Clock::WallTime, Entry*>> dueRuns;
  for (Entry& entry : entries_) {
    if (due(entry, now)) dueRuns.emplace_back(dueAt(entry, now), &entry);
  }
  // Entries are kept in the order they were added, and the sort is stable.
  std::stable_sort(
      dueRuns.begin(), dueRuns.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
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
  try {
    std::thread(&Scheduler::runJob, runs_, entry.job, entry.id, entry.spec)
        .detach();
  } catch (const std::system_error&) {
    // No thread could be had: this run is lost, and the job's next run comes
    // on its schedule. The scheduler has no output of its own to report it.
    MutexLock lock(runs_->mu);
    if (--runs_->active == 0 && runs_->stopped) runs_->allDone.set_value();
  }
}

void Scheduler::runJob(std::shared_ptr<Runs> runs,
                       std::shared_ptr<const std::function<void()>> job, int id,
                       const std::string& spec) {
  try {
    (*job)();
  } catch (const std::exception& e) {
    exitOnEscapedException(id, spec, e.what());
  } catch (...) {
    exitOnEscapedException(id, spec, nullptr);
  }
  // The run's thread is detached; it is counted here so that Stop's future
  // fires only once the job has returned.
  job.reset();
  MutexLock lock(runs->mu);
  if (--runs->active == 0 && runs->stopped) runs->allDone.set_value();
}

}  // namespace platform
