/*
 * Buffers log lines and hands them to a database on a serial queue. `log` appends lines from any
 * thread into chunks under `inboxMutex_` and posts a single `drainInbox` per batch. On the queue,
 * `take` counts stored lines and saves once a threshold is reached or a main-loop timer fires.
 * Timers reach the logger only through a shared guard holding a raw pointer and post back with a
 * generation, so cancelled or stale firings do nothing. Setting changes drain the inbox first and
 * run on the queue; `stop` clears the guard, cancels the timers and waits for the queue.
 */
#include "GXLocationManager/Log/BufferedDatabaseLogger.hpp"

#include <utility>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {

BufferedDatabaseLogger::BufferedDatabaseLogger(std::string queueLabel)
    : guard_(std::make_shared<Guard>(this)), queue_(std::move(queueLabel)) {}

BufferedDatabaseLogger::~BufferedDatabaseLogger() {
  stop();
}

void BufferedDatabaseLogger::stop() {
  // The exchange makes `stop` run once; the destructor's own call is then a no-op.
  if (stopped_.exchange(true)) {
    return;
  }
  {
    platform::MutexLock lock(guard_->mutex);
    // After this, a timer firing finds no logger and posts nothing.
    guard_->logger = nullptr;
  }
  // Timers and their generations belong to the queue, so they are cancelled there.
  queue_.sync([this] {
    cancelSaveTimer();
    cancelDeleteTimer();
  });
  // Lets work already posted finish before the object can go away.
  queue_.waitIdle();
}

void BufferedDatabaseLogger::log(LogMessage line) {
  // Lines logged after `stop` are dropped.
  if (stopped_.load(std::memory_order_relaxed)) {
    return;
  }
  bool post = false;
  {
    platform::MutexLock lock(inboxMutex_);
    // A new chunk starts when there is none or the last holds `kChunkLines` lines; a freed chunk
    // is reused before a new one is allocated.
    if (inbox_.empty() || inbox_.back().size() == kChunkLines) {
      if (freeChunks_.empty()) {
        inbox_.emplace_back().reserve(kChunkLines);
      } else {
        inbox_.push_back(std::move(freeChunks_.back()));
        freeChunks_.pop_back();
      }
    }
    inbox_.back().push_back(std::move(line));
    // The flag stays set until a drain swaps the inbox out, so a line arriving mid-drain posts the
    // next drain.
    if (!drainPosted_) {
      drainPosted_ = true;
      post = true;
    }
  }
  // One queue item takes every line that arrived meanwhile, so a burst of
  // lines costs the callers a lock and an append each.
  if (post) {
    queue_.async([this] { drainInbox(); });
  }
}

void BufferedDatabaseLogger::drainInbox() {
  std::vector<Chunk> chunks;
  {
    platform::MutexLock lock(inboxMutex_);
    // Swapping under the lock takes every waiting chunk at once, and lines are stored outside the
    // lock.
    chunks.swap(inbox_);
    drainPosted_ = false;
  }
  for (auto& chunk : chunks) {
    for (const auto& line : chunk) {
      take(line);
    }
    // Clearing keeps each chunk's capacity for reuse.
    chunk.clear();
  }
  platform::MutexLock lock(inboxMutex_);
  // A burst's chunks are not all kept: they would hold its peak for good.
  while (!chunks.empty() && freeChunks_.size() < kFreeChunksKept) {
    freeChunks_.push_back(std::move(chunks.back()));
    chunks.pop_back();
  }
}

void BufferedDatabaseLogger::take(const LogMessage& line) {
  // Lines that `logMessage` rejects are not counted toward a save.
  if (!logMessage(line)) {
    return;
  }
  ++unsavedCount_;
  const size_t threshold = saveThreshold_.load();
  // A threshold of 0 turns off saving by count. With 100, the 100th counted line saves at once.
  if (threshold > 0 && unsavedCount_ >= threshold) {
    performSave();
  } else if (!saveTimer_) {
    startSaveTimer();
  }
}

void BufferedDatabaseLogger::performSave() {
  cancelSaveTimer();
  // Reset before saving, so lines stored afterwards count toward the next save.
  unsavedCount_ = 0;
  if (deleteOnEverySave_.load()) {
    saveAndDeleteEntries();
  } else {
    saveEntries();
  }
}

void BufferedDatabaseLogger::performDelete() {
  // A maximum age of zero or less turns off deleting.
  if (maxAge_.load() > 0) {
    deleteOldEntries();
  }
}

void BufferedDatabaseLogger::startSaveTimer() {
  cancelSaveTimer();
  const double interval = saveInterval_.load();
  // With no interval, lines are saved only by threshold or an explicit save.
  if (interval <= 0) {
    return;
  }
  const uint64_t generation = ++saveGeneration_;
  saveTimer_ = platform::MainLoop::shared().scheduleTimer(
      interval, false, [guard = guard_, generation] { postFromTimer(guard, generation, true); });
}

void BufferedDatabaseLogger::cancelSaveTimer() {
  if (saveTimer_) {
    saveTimer_->invalidate();
    saveTimer_.reset();
  }
  // A firing already posted for the old timer finds a newer generation.
  ++saveGeneration_;
}

void BufferedDatabaseLogger::restartDeleteTimer() {
  cancelDeleteTimer();
  const double interval = deleteInterval_.load();
  if (interval <= 0 || maxAge_.load() <= 0) {
    return;
  }
  const uint64_t generation = ++deleteGeneration_;
  deleteTimer_ = platform::MainLoop::shared().scheduleTimer(
      interval, true, [guard = guard_, generation] { postFromTimer(guard, generation, false); });
}

void BufferedDatabaseLogger::cancelDeleteTimer() {
  if (deleteTimer_) {
    deleteTimer_->invalidate();
    deleteTimer_.reset();
  }
  ++deleteGeneration_;
}

void BufferedDatabaseLogger::postFromTimer(const std::shared_ptr<Guard>& guard, uint64_t generation,
                                           bool save) {
  // Held while posting, so `stop` cannot finish draining the queue between
  // the check and the post.
  platform::MutexLock lock(guard->mutex);
  BufferedDatabaseLogger* logger = guard->logger;
  if (logger == nullptr) {
    return;
  }
  logger->queue_.async([logger, generation, save] {
    if (save) {
      // Only the generation of the latest timer saves; a firing posted before a cancel is skipped.
      if (generation == logger->saveGeneration_) {
        // Cleared so the next counted line starts a new timer.
        logger->saveTimer_.reset();
        logger->performSave();
      }
    } else if (generation == logger->deleteGeneration_) {
      logger->performDelete();
    }
  });
}

void BufferedDatabaseLogger::setSaveThreshold(size_t entries) {
  runOnQueue([&] {
    saveThreshold_.store(entries);
    // Lowering the threshold below what waits saves now: 50 unsaved lines and a new threshold of
    // 40 save here.
    if (entries > 0 && unsavedCount_ >= entries) {
      performSave();
    }
  });
}

void BufferedDatabaseLogger::setSaveInterval(double seconds) {
  runOnQueue([&] {
    // Setting the same interval again keeps the running timer.
    if (saveInterval_.exchange(seconds) == seconds) {
      return;
    }
    cancelSaveTimer();
    if (unsavedCount_ > 0) {
      startSaveTimer();
    }
  });
}

void BufferedDatabaseLogger::setMaxAge(double seconds) {
  runOnQueue([&] {
    const double old = maxAge_.exchange(seconds);
    if (seconds <= 0) {
      cancelDeleteTimer();
      return;
    }
    // A newly enabled or shorter maximum age deletes now and restarts the timer; 3600 to 600
    // deletes at once, while 600 to 3600 keeps the running timer.
    if (old <= 0 || seconds < old) {
      performDelete();
      restartDeleteTimer();
    } else if (!deleteTimer_) {
      restartDeleteTimer();
    }
  });
}

void BufferedDatabaseLogger::setDeleteInterval(double seconds) {
  runOnQueue([&] {
    // Also starts a timer when none runs, such as after a maximum age was set with no interval.
    if (deleteInterval_.exchange(seconds) != seconds || !deleteTimer_) {
      restartDeleteTimer();
    }
  });
}

void BufferedDatabaseLogger::setDeleteOnEverySave(bool deleteOnEverySave) {
  // Takes effect at the next save without going through the queue.
  deleteOnEverySave_.store(deleteOnEverySave);
}

void BufferedDatabaseLogger::savePendingEntries() {
  if (stopped_.load()) {
    return;
  }
  queue_.async([this] {
    // Lines still in the inbox belong to this save.
    drainInbox();
    performSave();
  });
}

void BufferedDatabaseLogger::runOnQueue(const std::function<void()>& work) {
  // Draining first makes a setting apply after lines that the caller logged earlier.
  queue_.sync([&] {
    drainInbox();
    work();
  });
}

void BufferedDatabaseLogger::runOnQueueLater(std::function<void()> work) {
  queue_.async([this, work = std::move(work)] {
    drainInbox();
    work();
  });
}

void BufferedDatabaseLogger::waitIdle() {
  queue_.waitIdle();
}

void BufferedDatabaseLogger::flush() {
  // Saves on the calling thread and leaves the unsaved count and save timer as they are.
  if (deleteOnEverySave_.load()) {
    saveAndDeleteEntries();
  } else {
    saveEntries();
  }
}

void BufferedDatabaseLogger::discardUnsaved() {
  TRAILKEEP_CHECK_ON_QUEUE(queue_);
  // Only the count and timer are reset, so lines already stored stay unsaved until a later save.
  unsavedCount_ = 0;
  cancelSaveTimer();
}

}  // namespace gx
