#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GXLocationManager/Log/LogMessage.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"

namespace gx {

// The buffering half of a database logger: it takes log lines from any
// thread without making the caller wait for the database, and decides when a
// subclass saves them and deletes old ones.
//
// Every accepted line counts as unsaved. When the unsaved count reaches the
// save threshold the lines are saved at once; otherwise the first unsaved
// line starts a one-shot timer of the save interval after which they are
// saved. While the maximum age is above 0, old lines are deleted every delete
// interval. Shrinking the maximum age to a smaller positive value, or raising
// it from 0 or less to a positive one, deletes at once and restarts the delete
// timer; 0 or less stops deleting. With delete-on-every-save each save also
// deletes.
//
// The subclass's four hooks all run on the logger's own serial queue. Timers
// live on the platform main loop (so they follow its clock, virtual in tests)
// and only post the work onto that queue. A subclass must call `stop()` first
// thing in its destructor, before its own members go.
class BufferedDatabaseLogger {
 public:
  explicit BufferedDatabaseLogger(std::string queueLabel);
  virtual ~BufferedDatabaseLogger();
  BufferedDatabaseLogger(const BufferedDatabaseLogger&) = delete;
  BufferedDatabaseLogger& operator=(const BufferedDatabaseLogger&) = delete;

  // Takes one line and returns at once, error lines included: waiting would
  // put the caller behind a save in progress, and buys nothing, since a line
  // is in memory until the next save either way (the system log has already
  // written it). A line logged by a hook is taken after the hook, never inside
  // it. Safe from any thread.
  void log(LogMessage line);

  // Settings; each setter but `setDeleteOnEverySave` runs on the logger's
  // queue and returns when done; that one only sets a flag, which the next
  // save reads. Safe from any thread.
  void setSaveThreshold(size_t entries);
  size_t saveThreshold() const { return saveThreshold_.load(); }
  // Seconds; 0 or less saves only by threshold and on request.
  void setSaveInterval(double seconds);
  double saveInterval() const { return saveInterval_.load(); }
  // Seconds; 0 or less never deletes.
  void setMaxAge(double seconds);
  double maxAge() const { return maxAge_.load(); }
  // Seconds; 0 or less stops the periodic delete.
  void setDeleteInterval(double seconds);
  double deleteInterval() const { return deleteInterval_.load(); }
  void setDeleteOnEverySave(bool deleteOnEverySave);
  bool deleteOnEverySave() const { return deleteOnEverySave_.load(); }

  // Saves the pending lines now, on the logger's queue; returns at once.
  // Safe from any thread.
  void savePendingEntries();
  // Runs `work` on the logger's queue and returns when it has run (inline on
  // the queue itself). Lines logged before the call have been taken by then.
  // Must not be called with a lock held that a hook takes. Safe from any thread.
  void runOnQueue(const std::function<void()>& work);
  // Queues `work` on the logger's queue and returns at once; lines logged
  // before the call have been taken when it runs. Safe from any thread.
  void runOnQueueLater(std::function<void()> work);
  // Returns once every line and every piece of work handed over so far has
  // run. Tests use it before they move the virtual clock.
  void waitIdle();
  // Stops the timers and runs what is queued; later lines are dropped and
  // nothing reaches the hooks afterwards. Idempotent. Not on the logger's
  // own queue.
  void stop();

 protected:
  // Log one line: answers true when the line was taken (it then counts as
  // unsaved).
  virtual bool logMessage(const LogMessage& line) = 0;
  // Save the pending lines.
  virtual void saveEntries() = 0;
  // Delete lines older than the maximum age.
  virtual void deleteOldEntries() = 0;
  // Both, together.
  virtual void saveAndDeleteEntries() = 0;

  // Saves the pending lines on the calling thread, outside the queue; the
  // subclass's hooks must then guard their own state. The queue's count and
  // timer carry on: a later save simply finds less to do.
  void flush();
  // Forgets the unsaved count and stops the save timer (pending lines were
  // dropped by the subclass). Logger's queue only.
  void discardUnsaved();
  // The logger's queue, for a subclass's hooks to check they run on it.
  const platform::SerialQueue& queue() const { return queue_; }

 private:
  // Shared with timer callbacks, which may fire on main while the logger is
  // being destroyed elsewhere: they post through it only while it is alive.
  struct Guard {
    explicit Guard(BufferedDatabaseLogger* owner) : logger(owner) {}
    platform::Mutex mutex;
    BufferedDatabaseLogger* logger GUARDED_BY(mutex);
  };

  void drainInbox();
  void take(const LogMessage& line);
  void performSave();
  void performDelete();
  void startSaveTimer();
  void cancelSaveTimer();
  void restartDeleteTimer();
  void cancelDeleteTimer();
  // Posts `work` to the queue from a timer callback, unless stopped.
  static void postFromTimer(const std::shared_ptr<Guard>& guard, uint64_t generation, bool save);

  std::atomic<size_t> saveThreshold_{500};
  std::atomic<double> saveInterval_{60};
  std::atomic<double> maxAge_{0};
  std::atomic<double> deleteInterval_{300};
  std::atomic<bool> deleteOnEverySave_{false};

  // Lines handed over and not yet taken, in fixed-size chunks: a backlog
  // behind a slow save grows by whole chunks instead of reallocating and
  // moving every line it already holds. Drained chunks come back through
  // `freeChunks_` (a few are kept), so a steady stream allocates nothing.
  using Chunk = std::vector<LogMessage>;
  static constexpr size_t kChunkLines = 512;
  static constexpr size_t kFreeChunksKept = 8;
  platform::Mutex inboxMutex_;
  std::vector<Chunk> inbox_ GUARDED_BY(inboxMutex_);
  std::vector<Chunk> freeChunks_ GUARDED_BY(inboxMutex_);
  bool drainPosted_ GUARDED_BY(inboxMutex_) = false;

  // Queue-only state.
  size_t unsavedCount_ = 0;
  platform::TimerRef saveTimer_;
  uint64_t saveGeneration_ = 0;
  platform::TimerRef deleteTimer_;
  uint64_t deleteGeneration_ = 0;

  std::shared_ptr<Guard> guard_;
  std::atomic<bool> stopped_{false};
  // Last: destroyed first, so queued work runs while every member is alive.
  platform::SerialQueue queue_;
};

}  // namespace gx
