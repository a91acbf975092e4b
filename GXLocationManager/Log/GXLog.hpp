#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GXLocationManager/Log/GXLogFormatter.hpp"
#include "GXLocationManager/Log/LogMessage.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/UI/MailComposer.hpp"

namespace platform {
class ViewController;
}

namespace gx {

class GXDBLogger;
class LogQuery;

// The engine's log facade, one per process. Lines are made with the GXLog*
// macros below, which test the level mask before anything is formatted;
// outside text (a script's message, an identifier, a server reply) is always
// an argument, never the format. Every line that passes goes to the system
// log (stderr), to the registered sinks and, once `configure` ran, to the log
// database, which the app reads back, deletes, mails or uploads from here.
// It also offers the engine's debug aids: local notifications, alerts and
// system sounds. It is the delegate of the mail composers it presents.
//
// Safe from any thread unless an operation says otherwise.
class GXLog : public platform::MailComposer::Delegate {
 public:
  using Sink = std::function<void(const LogMessage&)>;
  using Callback = std::function<void()>;
  using FailureCallback = std::function<void(const std::string& error)>;
  // Answers the engine's root view controller, or none; called on main.
  using ViewControllerProvider = std::function<std::shared_ptr<platform::ViewController>()>;

  static constexpr int kTaggedContext = 2905;
  static constexpr const char* kEngineFolderName = "GXLocationManager";

  static constexpr const char* kMailSubject = "Trail Keep log";
  static constexpr const char* kLogFileName = "trailkeep.log.gz";
  static constexpr const char* kLogMimeType = "application/gzip";
  static constexpr const char* kBoundary = "trailkeep-multipart-boundary";
  static constexpr const char* kRootViewControllerNotFound = "ROOT_VIEW_CONTROLLER_NOT_FOUND";
  static constexpr const char* kCannotSendMail = "CANNOT_SEND_MAIL";
  static constexpr const char* kTopViewControllerNotFound = "TOP_VIEW_CONTROLLER_NOT_FOUND";
  // The log could not be compressed: nothing is sent rather than an empty file.
  static constexpr const char* kCompressionFailed = "GZIP_FAILED";
  // The app began terminating before the log was read whole: a part of it is
  // never handed out as the log.
  static constexpr const char* kReadCut = "LOG_READ_CUT_BY_TERMINATION";

  static GXLog& sharedInstance();
  // Test helper playing a new process: stops and detaches the log database
  // (lines not yet saved are lost, as when a process dies), forgets
  // `configure` and lets every line pass again. Sinks and the system-log
  // switch stay. Call while no other thread logs.
  static void resetForTesting();

  GXLog(const GXLog&) = delete;
  GXLog& operator=(const GXLog&) = delete;

  static bool passes(LogFlag flag) {
    return (mask_.load(std::memory_order_relaxed) & static_cast<uint32_t>(flag)) != 0;
  }
  static uint32_t mask() { return mask_.load(); }
  // 0 none, 1 error, 2 + warning, 3 + info, 4 + debug, 5 + verbose; any other
  // value lets every line pass.
  static uint32_t maskForLevel(int64_t level);
  void setLogLevel(int64_t level);

  // Hands a formatted line to every logger. Callers use the macros. The
  // system log and the sinks see it before the call returns; the log database
  // takes it without making the caller wait.
  void write(LogFlag flag, std::string_view tag, const char* function, std::string message);

  // Sinks receive every line that passed the mask, on the logging thread.
  // `addSink` answers a token for `removeSink`.
  std::shared_ptr<Sink> addSink(Sink sink);
  void removeSink(const std::shared_ptr<Sink>& sink);
  // Whether lines also go to the system log (stderr); tests turn it off.
  void setSystemLogEnabled(bool enabled);

  // Engine start, once: the level mask from the configuration's `logLevel`,
  // the log database in the engine folder ("GXLocationManager" under
  // application support, or under the app's private temporary folder when
  // there is none; this makes the folder), kept `logMaxDays` days, saved
  // every 500 lines or 60 seconds, old lines deleted every 300 seconds.
  // Later calls do nothing.
  void configure();
  bool isConfigured() const;
  // The log database, or none before `configure`.
  std::shared_ptr<GXDBLogger> dbLogger() const;

  // The engine folder "GXLocationManager" under application support, or,
  // on a device without one, under the app's private temporary folder
  // (never the shared one); created 0700 when missing. None when the folder
  // is a symbolic link, is not a folder or belongs to another user.
  static std::optional<std::filesystem::path> engineFolder();

  // Keeps `days` days of log (0 or less keeps everything).
  void setMaxAge(int64_t days);
  // Saves the pending lines now, on the database logger's queue; returns at once.
  void commit();
  // The log text of `query` (see `GXDBLogger::getLog`): the busy text while a
  // save is in progress, "" before `configure`.
  std::string getLog(const LogQuery& query);
  // How many terminations began in this process (0 before `configure`).
  uint64_t terminations() const;
  // As `getLog`, but none when termination cut the read: one that began
  // while it ran, or after `askedAt` (what `terminations` answered when the
  // read was asked for, so that a read queued before it is cut too).
  std::optional<std::string> getWholeLog(const LogQuery& query, uint64_t askedAt);
  // Deletes the whole log, pending lines included; logs the outcome. False
  // without database or on a database error.
  bool destroy();

  // Debug aids. With `debug` YES, posts a local notification with `text` now.
  void notify(const std::string& text, bool debug);
  // Shows an alert with one "OK" button from the engine's view controller,
  // on the main thread; nothing happens without one.
  void alert(const std::string& title, const std::string& message);
  // Plays a system sound on the main thread (the second form only with
  // `debug` YES).
  void playSound(uint32_t soundId);
  void playSound(uint32_t soundId, bool debug);
  // Where `alert` finds the engine's view controller; the engine facade
  // fills it. Empty: no view controller.
  void setViewControllerProvider(ViewControllerProvider provider);

  // Mails the log of `query`, compressed, to `email` with the configuration
  // as body, from the top of `viewController`. "ROOT_VIEW_CONTROLLER_NOT_FOUND"
  // and "CANNOT_SEND_MAIL" fail on the calling thread; otherwise the log is
  // read and compressed on the engine's long-work queue and the composer is
  // presented on main, where `success` runs once it is shown (not when the
  // mail is sent) and "TOP_VIEW_CONTROLLER_NOT_FOUND", "GZIP_FAILED" or
  // `kReadCut` (termination came before the log was read whole) fail.
  void emailLog(const std::string& email, const LogQuery& query,
                std::shared_ptr<platform::ViewController> viewController, Callback success,
                FailureCallback failure);
  // Posts the log of `query`, compressed, with the configuration and the
  // device facts as multipart/form-data to `url`. The log is read on the
  // engine's long-work queue, which never waits for the reply: the callbacks
  // run on the HTTP client's thread (a failure before the post on the
  // long-work queue). Status 200, 201 and 204 succeed; any other status fails
  // with its decimal text, no reply at all (also a URL the HTTP client
  // refuses) with "0", a compression failure with "GZIP_FAILED", a read that
  // termination cut with `kReadCut` (nothing is posted).
  void uploadLog(const std::string& url, const LogQuery& query, Callback success,
                 FailureCallback failure);
  // The exact upload body for `log` bytes and the configuration JSON.
  static std::optional<std::string> uploadBody(const std::string& log,
                                               const std::string& configJson);
  // The controller on top of `controller`: what it presents, followed through
  // navigation stacks, or `controller` itself; none for a navigation
  // controller with an empty stack. Main thread only.
  static std::shared_ptr<platform::ViewController> topViewController(
      const std::shared_ptr<platform::ViewController>& controller);
  // gzip (deflate level 9 with the gzip wrapper) of `bytes`; none when the
  // compressor cannot start.
  static std::optional<std::vector<uint8_t>> gzip(std::string_view bytes);
  // {"model", "platform", "manufacturer", "version"} of this device.
  static platform::Dictionary deviceInfo();

  // Dismisses the finished composer. Main thread.
  void mailComposeControllerDidFinish(platform::MailComposer& composer,
                                      platform::MailComposer::Result result,
                                      const std::optional<platform::Error>& error) override;

 private:
  // What a line goes to, swapped as a whole so that `write` takes one lock
  // for a pointer copy.
  struct Outputs {
    std::vector<std::shared_ptr<Sink>> sinks;
    std::shared_ptr<GXDBLogger> database;
    bool formatted = false;
  };

  GXLog();
  void writeSystemLog(const LogMessage& line, const Outputs& outputs) const;
  std::optional<std::string> readLogForExport(const LogQuery& query, uint64_t askedAt);
  // What `read` answers, or none when termination cut it (see `getWholeLog`).
  std::optional<std::string> readUncut(uint64_t askedAt,
                                       const std::function<std::string(GXDBLogger&, bool*)>& read);

  static std::atomic<uint32_t> mask_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<const Outputs> outputs_ GUARDED_BY(mutex_);
  std::atomic<bool> systemLog_{true};
  GXLogFormatter formatter_;
  ViewControllerProvider viewControllerProvider_ GUARDED_BY(mutex_);
};

}  // namespace gx

#define GXLOG_LINE(flag, tag, ...)                                                          \
  do {                                                                                      \
    if (::gx::GXLog::passes(flag)) {                                                        \
      ::gx::GXLog::sharedInstance().write(flag, tag, __func__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                       \
  } while (0)

#define GXLogError(...) GXLOG_LINE(::gx::LogFlag::Error, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogWarn(...) GXLOG_LINE(::gx::LogFlag::Warning, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogInfo(...) GXLOG_LINE(::gx::LogFlag::Info, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogDebug(...) GXLOG_LINE(::gx::LogFlag::Debug, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogVerbose(...) GXLOG_LINE(::gx::LogFlag::Verbose, ::gx::LogTag::None, __VA_ARGS__)
// A tagged line: GXLogTagged(Info, On, "Started {}", name).
#define GXLogTagged(level, tag, ...) \
  GXLOG_LINE(::gx::LogFlag::level, ::gx::LogTag::tag, __VA_ARGS__)
