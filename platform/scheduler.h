#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/localTime.h"
#include "platform/mutex.h"
#include "platform/schedule.h"

namespace platform {

/// Runs jobs on their schedules (see platform/schedule.h) in the local time
/// zone of its clock.
///
/// One thread of its own, the loop, sleeps on an alarm of its clock (see
/// platform/clock.h) until the next run is due, and tells due runs in two
/// ways:
///  - "@every" jobs are due on the elapsed clock, which no setting of the
///    wall clock moves and which counts time the host spent suspended: a run
///    is due its interval after the wake-up that started the one before (on
///    the wall clock's whole seconds, as Schedule::Next reckons them from that
///    wake-up), so no run ever waits longer than that, whatever the wall
///    clock does, and one that fell due while the host slept runs as soon as
///    it wakes.
///  - "@daily" jobs are due once the local date differs from the date the
///    previous run (or the start) saw: the loop wakes at the first instant
///    of the next date, and at every change of the wall clock (a step either
///    way, a resume), after which a job whose date has changed runs at once.
/// The loop wakes once per due time (plus once per change of the wall clock,
/// once per job added or heartbeat set while it runs, and as often as a
/// heartbeat asks: see SetHeartbeat). All runs due at one wake-up start at
/// that wake-up, earliest due time first (due times to the nearest second on
/// the wall clock; ties in the order the jobs were added); each job's next
/// due time is then reckoned from that wake-up, so missed runs are not made
/// up.
///
/// Every run gets a new thread of its own, which ends with the run. The
/// scheduler waits for no run and limits nothing: runs of one job may overlap,
/// and the same job object is then called from several threads at once.
/// Finished runs leave nothing behind. The scheduler writes nothing of its
/// own anywhere, with one exception: an exception that escapes a job is
/// reported in one line on standard error and ends the process at once with
/// exit status 2.
///
/// All members are safe to call from any thread.
class Scheduler {
 public:
  /// A stopped scheduler with no jobs, which takes its time and local time
  /// zone from `clock`. `clock` must outlive the scheduler.
  explicit Scheduler(Clock& clock = SystemClock());
  /// Stops the loop as Stop does and joins its thread, but does not wait for
  /// runs still going; they finish on their own threads.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Adds `job` under the schedule text `spec` and returns the entry's
  /// identifier (1, 2, ... in the order of adding). An unparsable `spec`, or
  /// an empty `job`, gives an error and adds nothing. A job added to a running
  /// scheduler is first due at its schedule's next due time after now.
  Result<int> AddJob(std::string_view spec, std::function<void()> job);

  /// Starts the loop on its own thread and returns at once. The first due
  /// time of every job is reckoned from this moment, so nothing runs at
  /// start. A second Start, or a Start after Stop, does nothing. Throws
  /// std::system_error if no thread can be created.
  void Start();

  /// Calls `beat` on the loop's thread, at the latest a gap of elapsed
  /// time after the beat before, adding a wake-up of the loop for it when no
  /// run is due then: `firstGap` after this call (after Start, when set
  /// before it) until the first beat, then the gap each beat returns, counted
  /// from its end. A wake-up that starts runs also beats, before those runs
  /// start, and the next gap is counted from there: when runs fall due at
  /// least that often, no wake-up is added. A gap at its largest value adds
  /// none: the beat then only rides on the runs' wake-ups. The first beat
  /// never comes at Start itself, unless `firstGap` is zero. `beat` must not
  /// throw, and runs without the scheduler's lock held: a beat that takes
  /// long delays that wake-up's runs. An empty `beat` removes the heartbeat.
  /// Replaces any heartbeat set before, and its next beat with it. The
  /// latest time of the first beat is fixed by this call, whatever the loop
  /// is doing meanwhile (asleep, starting runs, or inside a beat, whose own
  /// gap then does not change it); a running scheduler's loop wakes only to
  /// take that time, without beating.
  void SetHeartbeat(Clock::ElapsedTime::duration firstGap,
                    std::function<Clock::ElapsedTime::duration()> beat);

  /// Ends all further activations and joins the loop's thread; it does not
  /// wait for runs. The returned future becomes ready once every run still
  /// going has returned (at once when none is). A run that fell due at the
  /// very moment of the stop may or may not have started; if it has, the
  /// future waits for it too. Every call returns the same future.
  std::shared_future<void> Stop();

 private:
  struct Runs;  // the runs still going, shared with their threads
  struct Job;   // what a run's thread needs, shared by the runs of one job

  struct Entry {
    int id;
    Schedule schedule;
    Job* job;  // one hold on it; the others are the runs still going
    // "@every": when the next run is due; max() until started.
    Clock::ElapsedTime elapsedDue = Clock::ElapsedTime::max();
    // "@daily": the local date the last run (or the start) saw, and the
    // instant from which the wall clock shows another; max() until started.
    LocalDate date;
    Clock::WallTime wallDue = Clock::WallTime::max();
  };

  // The clocks as the loop read them at one wake-up.
  struct Now {
    Clock::WallTime wall;
    Clock::ElapsedTime elapsed;
  };
  Now now() const { return Now{clock_.WallNow(), clock_.ElapsedNow()}; }

  void loop() EXCLUDES(mu_);
  // Reckons `entry`'s next due time from `now`.
  void reckon(Entry& entry, Now now) const;
  // After a change of the wall clock: a "@daily" job whose date is still
  // the one it saw waits for the next change of date from now; one whose
  // date has changed is due now.
  void rereckonDaily(Now now) REQUIRES(mu_);
  bool due(const Entry& entry, Now now) const;
  // When `entry`, due at `now`, fell due, on the wall clock.
  Clock::WallTime dueAt(const Entry& entry, Now now) const;
  // Starts every run due at `now` and reckons those jobs' next due times.
  void startDueRuns(Now now) REQUIRES(mu_);
  // Whether a run is due at `now`.
  bool anyRunDue(Now now) const REQUIRES(mu_);
  // Starts a run of `entry` on a new thread.
  void launch(const Entry& entry);
  // A run's thread: runs the Job it is given, holding it.
  static void* runThread(void* job);
  // Gives up one hold on `job`; the last deletes it.
  static void release(Job* job);

  Clock& clock_;
  const LocalTimeFn localTime_;
  const std::shared_ptr<Runs> runs_;
  const std::shared_future<void> done_;  // fires when the runs are over

  Mutex mu_;
  // The loop's; rung under mu_ at a stop, a job added or a heartbeat set.
  const std::unique_ptr<Alarm> alarm_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  int nextId_ GUARDED_BY(mu_) = 1;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread loop_ GUARDED_BY(mu_);
  // The loop calls a copy of the pointer without the lock.
  std::shared_ptr<const std::function<Clock::ElapsedTime::duration()>>
      heartbeat_ GUARDED_BY(mu_);
  // The first gap of the heartbeat set last, and when the next beat is due.
  Clock::ElapsedTime::duration heartbeatGap_ GUARDED_BY(mu_) =
      Clock::ElapsedTime::duration::max();
  Clock::ElapsedTime nextBeat_ GUARDED_BY(mu_) = Clock::ElapsedTime::max();
};

}  // namespace platform
