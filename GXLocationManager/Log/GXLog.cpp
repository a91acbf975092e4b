/*
 * Sends engine log lines to three outputs: write stamps each line, takes a snapshot of the current
 * outputs, and hands the line to the system log (spdlog on stderr), to every registered sink and
 * to the database logger. Outputs are replaced copy-on-write under mutex_, so a writer holds the
 * lock only to copy a pointer, and a list never changes under a writer. configure installs the
 * database logger once; getLog, destroy and the two exports (mail and upload) go through it. The
 * exports compare termination counts so that a read cut short by a process ending fails instead of
 * sending a partial log. UI work and sounds are posted to main.
 */
#include "GXLocationManager/Log/GXLog.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/DeviceFacts.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/PrivateFile.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Platform/UI/AlertController.hpp"
#include "Platform/UI/LocalNotifications.hpp"
#include "Platform/UI/NavigationController.hpp"
#include "Platform/UI/SystemSounds.hpp"
#include "Platform/UI/ViewController.hpp"

namespace gx {

namespace {

// configure passes these values to the database logger; they match the base's own defaults for
// threshold, save interval and delete interval.
constexpr size_t kSaveThreshold = 500;
constexpr double kSaveInterval = 60;
constexpr double kDeleteInterval = 300;
constexpr double kUploadTimeout = 60;
// The step by which gzip's output buffer starts and grows.
constexpr size_t kGzipChunk = 16384;

// Loggers stopped by `resetForTesting`. A write on another thread may still
// hold one, and the last reference must never drop on the logger's own queue
// thread, so they are kept for the rest of the process.
std::vector<std::shared_ptr<GXDBLogger>>& retiredLoggers() {
  // Allocated on the heap and never freed, so no destructor runs at exit and the retired loggers
  // are never released.
  static auto* retired = new std::vector<std::shared_ptr<GXDBLogger>>();
  return *retired;
}

spdlog::logger& systemLogger() {
  static auto* logger = [] {
    // Created once on first use. Its level is trace, so the spdlog logger itself filters nothing
    // that reaches it.
    auto created = spdlog::stderr_logger_mt("trailkeep");
    created->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    created->set_level(spdlog::level::trace);
    // Held for the life of the process, like the log itself.
    return new std::shared_ptr<spdlog::logger>(std::move(created));
  }();
  return **logger;
}

spdlog::level::level_enum systemLevel(LogFlag flag) {
  switch (flag) {
    case LogFlag::Error:
      return spdlog::level::err;
    case LogFlag::Warning:
      return spdlog::level::warn;
    case LogFlag::Info:
      return spdlog::level::info;
    case LogFlag::Debug:
      return spdlog::level::debug;
    case LogFlag::Verbose:
      return spdlog::level::trace;
  }
  // The fallback for a flag value outside the cases above.
  return spdlog::level::info;
}

}  // namespace

// All bits set, so every level passes until setLogLevel narrows it.
std::atomic<uint32_t> GXLog::mask_{0xFFFFFFFFu};

GXLog& GXLog::sharedInstance() {
  // Created on first call and never destroyed.
  return platform::LeakedSingleton<GXLog>::instance(
      [] { return std::unique_ptr<GXLog>(new GXLog()); });
}

GXLog::GXLog() : outputs_(std::make_shared<Outputs>()) {}

void GXLog::resetForTesting() {
  GXLog& log = sharedInstance();
  std::shared_ptr<GXDBLogger> database;
  {
    platform::MutexLock lock(log.mutex_);
    // The outputs are copied and the database detached from the copy. Writers holding the old
    // snapshot may still log into that logger, which is why it is kept in retiredLoggers.
    auto outputs = std::make_shared<Outputs>(*log.outputs_);
    database = std::move(outputs->database);
    outputs->database.reset();
    outputs->formatted = false;
    log.outputs_ = std::move(outputs);
    log.viewControllerProvider_ = nullptr;
  }
  if (database) {
    // Called after mutex_ is released: stop runs queued work that may log through write, and write
    // takes mutex_.
    database->stop();
    retiredLoggers().push_back(std::move(database));
  }
  mask_.store(0xFFFFFFFFu);
}

uint32_t GXLog::maskForLevel(int64_t level) {
  // Level n keeps the lowest n bits: level 3 gives 7 (flags 1, 2 and 4), and level 0 gives
  // nothing. A negative level or one above 5 passes everything.
  switch (level) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 7;
    case 4:
      return 15;
    case 5:
      return 31;
    default:
      return 0xFFFFFFFFu;
  }
}

void GXLog::setLogLevel(int64_t level) {
  mask_.store(maskForLevel(level));
}

void GXLog::write(LogFlag flag, std::string_view tag, const char* function, std::string message) {
  LogMessage line;
  line.flag = flag;
  line.asynchronous = flag != LogFlag::Error;
  // Untagged lines get context 0 and tagged ones kTaggedContext, which the database stores as the
  // row's context.
  line.context = tag.empty() ? 0 : kTaggedContext;
  line.function = function;
  line.tag = std::string(tag);
  line.message = std::move(message);
  // Stamped from the shared clock at the call, before any lock is taken.
  line.timestamp = platform::Clock::shared().now();

  std::shared_ptr<const Outputs> outputs;
  {
    // The lock is held only to copy the pointer. The snapshot stays valid if addSink, removeSink
    // or configure swap outputs_ meanwhile, and sinks run without the lock.
    platform::MutexLock lock(mutex_);
    outputs = outputs_;
  }
  // Relaxed is enough: the flag is only an on/off switch and orders no other data.
  if (systemLog_.load(std::memory_order_relaxed)) {
    writeSystemLog(line, *outputs);
  }
  for (const auto& sink : outputs->sinks) {
    (*sink)(line);
  }
  if (outputs->database) {
    // The line is moved last, after every sink has seen it by reference.
    outputs->database->log(std::move(line));
  }
}

void GXLog::writeSystemLog(const LogMessage& line, const Outputs& outputs) const {
  // formatted is set by configure; before it, lines print in the short "[function] message" form.
  if (outputs.formatted) {
    systemLogger().log(systemLevel(line.flag), "{}", formatter_.formatLogMessage(line));
  } else {
    systemLogger().log(systemLevel(line.flag), "[{}] {}", line.function, line.message);
  }
}

std::shared_ptr<GXLog::Sink> GXLog::addSink(Sink sink) {
  // The shared_ptr is the token removeSink matches by identity, so adding the same function twice
  // gives two separate tokens.
  auto token = std::make_shared<Sink>(std::move(sink));
  platform::MutexLock lock(mutex_);
  auto outputs = std::make_shared<Outputs>(*outputs_);
  outputs->sinks.push_back(token);
  outputs_ = std::move(outputs);
  return token;
}

void GXLog::removeSink(const std::shared_ptr<Sink>& sink) {
  platform::MutexLock lock(mutex_);
  auto outputs = std::make_shared<Outputs>(*outputs_);
  // An unknown token leaves the list as it was.
  std::erase(outputs->sinks, sink);
  outputs_ = std::move(outputs);
}

void GXLog::setSystemLogEnabled(bool enabled) {
  systemLog_.store(enabled);
}

void GXLog::configure() {
  // Serializes whole configure calls so two threads cannot both install a logger; mutex_ is taken
  // separately, only around each swap of outputs_.
  static platform::Mutex configureMutex;
  platform::MutexLock configureLock(configureMutex);
  // Configured means a database logger exists. When the folder is unusable none is installed, so a
  // later call runs the whole setup again.
  if (isConfigured()) {
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    auto outputs = std::make_shared<Outputs>(*outputs_);
    outputs->formatted = true;
    outputs_ = std::move(outputs);
  }
  GXConfig& config = GXConfig::sharedInstance();
  // The level from the configuration applies before the database exists.
  setLogLevel(config.logLevel());

  std::optional<std::filesystem::path> folder = engineFolder();
  if (!folder) {
    // No database is installed yet, so this line reaches only the system log and the sinks.
    GXLogError("The engine folder is not a private folder of ours: no log database");
    return;
  }
  auto database = std::make_shared<GXDBLogger>(*folder);
  // Days become seconds: 7 days give 7 × kSecondsPerDay, and 0 or less turns deleting off.
  database->setMaxAge(static_cast<double>(config.logMaxDays()) * platform::Clock::kSecondsPerDay);
  database->setSaveThreshold(kSaveThreshold);
  database->setSaveInterval(kSaveInterval);
  database->setDeleteInterval(kDeleteInterval);
  database->setDeleteOnEverySave(false);

  // Published only after its settings are in, so the first line it receives already runs under
  // them. A fresh copy keeps any sink added since the earlier swap.
  platform::MutexLock lock(mutex_);
  auto outputs = std::make_shared<Outputs>(*outputs_);
  outputs->database = std::move(database);
  outputs_ = std::move(outputs);
}

bool GXLog::isConfigured() const {
  return dbLogger() != nullptr;
}

std::shared_ptr<GXDBLogger> GXLog::dbLogger() const {
  platform::MutexLock lock(mutex_);
  return outputs_->database;
}

void GXLog::setMaxAge(int64_t days) {
  if (auto database = dbLogger()) {
    database->setMaxAge(static_cast<double>(days) * platform::Clock::kSecondsPerDay);
  }
}

std::optional<std::filesystem::path> GXLog::engineFolder() {
  auto& paths = platform::Paths::shared();
  // Falls back to the temporary directory when there is no application support directory.
  std::filesystem::path base =
      paths.applicationSupportDirectory().value_or(paths.temporaryDirectory());
  std::filesystem::path folder = base / kEngineFolderName;
  // On failure configure goes on without a database.
  if (!platform::PrivateFile::ensureOwnFolder(folder)) {
    return std::nullopt;
  }
  return folder;
}

void GXLog::commit() {
  if (auto database = dbLogger()) {
    // Returns at once; the save runs on the logger's queue.
    database->savePendingEntries();
  }
}

std::string GXLog::getLog(const LogQuery& query) {
  auto database = dbLogger();
  return database ? database->getLog(query) : std::string();
}

uint64_t GXLog::terminations() const {
  auto database = dbLogger();
  // 0 without a database; readUncut then answers "" before it compares any counts.
  return database ? database->terminations() : 0;
}

std::optional<std::string> GXLog::getWholeLog(const LogQuery& query, uint64_t askedAt) {
  return readUncut(askedAt,
                   [&](GXDBLogger& database, bool* cut) { return database.getLog(query, cut); });
}

std::optional<std::string> GXLog::readLogForExport(const LogQuery& query, uint64_t askedAt) {
  return readUncut(askedAt,
                   [&](GXDBLogger& database, bool* cut) { return database.readLog(query, cut); });
}

// An empty optional means cut, and "" means no database or no rows. With askedAt 3: a count
// already at 4 skips the read. A termination during the read also gives nullopt through the second
// check, even when the flag stayed false.
std::optional<std::string> GXLog::readUncut(
    uint64_t askedAt, const std::function<std::string(GXDBLogger&, bool*)>& read) {
  auto database = dbLogger();
  if (!database) {
    return std::string();
  }
  // A termination after the ask cuts the read even when it came before the
  // read began: the lines logged since may be missing.
  bool cut = database->terminations() != askedAt;
  std::string text = cut ? std::string() : read(*database, &cut);
  if (cut || database->terminations() != askedAt) {
    return std::nullopt;
  }
  return text;
}

bool GXLog::destroy() {
  auto database = dbLogger();
  // Without a database, destroy is never called, the answer is false and FAILURE is logged.
  const bool ok = database && database->destroy();
  if (ok) {
    // Logged after the delete, so this line is not removed by it.
    GXLogInfo("SUCCESS");
  } else {
    GXLogError("FAILURE");
  }
  return ok;
}

void GXLog::notify(const std::string& text, bool debug) {
  // Nothing happens outside debug mode; the text is copied into the task for main.
  if (!debug) {
    return;
  }
  GXQueue::sharedInstance().runInMain([text] {
    platform::LocalNotifications::shared().schedule(
        {text, platform::Clock::shared().now(), std::string()});
  });
}

void GXLog::alert(const std::string& title, const std::string& message) {
  GXQueue::sharedInstance().runInMain([this, title, message] {
    ViewControllerProvider provider;
    {
      // The provider is copied under the lock and called outside it.
      platform::MutexLock lock(mutex_);
      provider = viewControllerProvider_;
    }
    std::shared_ptr<platform::ViewController> controller = provider ? provider() : nullptr;
    // With no provider or no controller, the alert is dropped without a trace.
    if (!controller) {
      return;
    }
    auto alert = std::make_shared<platform::AlertController>(title, message);
    alert->addAction({"OK", platform::AlertController::Action::Style::Default, nullptr});
    controller->present(alert, true);
  });
}

void GXLog::playSound(uint32_t soundId) {
  GXQueue::sharedInstance().runInMain(
      [soundId] { platform::SystemSounds::shared().play(soundId); });
}

void GXLog::playSound(uint32_t soundId, bool debug) {
  if (debug) {
    playSound(soundId);
  }
}

void GXLog::setViewControllerProvider(ViewControllerProvider provider) {
  platform::MutexLock lock(mutex_);
  viewControllerProvider_ = std::move(provider);
}

void GXLog::emailLog(const std::string& email, const LogQuery& query,
                     std::shared_ptr<platform::ViewController> viewController, Callback success,
                     FailureCallback failure) {
  // Both early failures call failure on the caller's thread, before any work is queued.
  if (!viewController) {
    GXLogError("ROOT_VIEW_CONTROLLER_NOT_FOUND");
    if (failure) {
      failure(kRootViewControllerNotFound);
    }
    return;
  }
  if (!platform::MailComposer::canSendMail()) {
    GXLogWarn("CANNOT_SEND_MAIL");
    if (failure) {
      failure(kCannotSendMail);
    }
    return;
  }
  // The count is taken at the ask, before the read is queued, so a termination between the ask and
  // the read still fails the export.
  const uint64_t askedAt = terminations();
  GXQueue::sharedInstance().runLongWork([this, email, query, viewController, askedAt,
                                         success = std::move(success),
                                         failure = std::move(failure)] {
    platform::Dictionary config = GXConfig::sharedInstance().toDictionary(true);
    const std::optional<std::string> log = readLogForExport(query, askedAt);
    // A cut read skips compression; readWhole lets main tell a cut apart from a gzip failure.
    auto compressed = log ? gzip(*log) : std::nullopt;
    // Posted rather than waited for: the long-work queue's reads never wait
    // on main.
    GXQueue::sharedInstance().runInMain([this, email, viewController, success, failure,
                                         readWhole = log.has_value(), config = std::move(config),
                                         compressed = std::move(compressed)]() mutable {
      // A cut read is reported before a compression failure.
      if (!readWhole) {
        GXLogWarn("{}", kReadCut);
        if (failure) {
          failure(kReadCut);
        }
        return;
      }
      if (!compressed) {
        GXLogError("GZIP_FAILED");
        if (failure) {
          failure(kCompressionFailed);
        }
        return;
      }
      auto composer = std::make_shared<platform::MailComposer>();
      // As delegate, this object dismisses the composer when it finishes.
      composer->setDelegate(this);
      composer->setSubject(kMailSubject);
      composer->setToRecipients({email});
      // Stored text is not always valid UTF-8; a strict dump would throw here.
      composer->setMessageBody(
          config.dump(2, ' ', false, platform::Dictionary::error_handler_t::replace), false);
      // Moving the attachment out of the capture is why the lambda is mutable.
      composer->addAttachmentData(std::move(*compressed), kLogMimeType, kLogFileName);
      auto top = topViewController(viewController);
      // Success means the composer was presented; no top controller and a failed present both end
      // in the same failure.
      if (top && top->present(composer, true)) {
        if (success) {
          success();
        }
        return;
      }
      GXLogError("TOP_VIEW_CONTROLLER_NOT_FOUND");
      if (failure) {
        failure(kTopViewControllerNotFound);
      }
    });
  });
}

// Builds a multipart/form-data body: a "state" part with the configuration JSON, one part per
// device fact, the gzipped log as file "files", then the closing boundary. Returns nullopt only
// when gzip fails.
std::optional<std::string> GXLog::uploadBody(const std::string& log,
                                             const std::string& configJson) {
  auto compressed = gzip(log);
  if (!compressed) {
    return std::nullopt;
  }
  const std::string boundaryLine = fmt::format("--{}\r\n", kBoundary);
  std::string body;
  // Reserves the compressed size, the config size and 1024 bytes for headers and device fields; a
  // larger body still grows as needed.
  body.reserve(compressed->size() + configJson.size() + 1024);
  body += boundaryLine;
  body += fmt::format("Content-Disposition: form-data; name={}\r\n\r\n", "state");
  body += configJson;
  body += "\r\n";
  const platform::Dictionary device = deviceInfo();
  for (const auto& [key, value] : device.items()) {
    body += boundaryLine;
    body += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", key);
    // String values are sent as raw text; any other value is sent as its JSON dump.
    body += value.is_string() ? value.get<std::string>() : value.dump();
    body += "\r\n";
  }
  body += boundaryLine;
  body += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n", "files",
                      kLogFileName);
  body += "Content-Type: application/gzip\r\n\r\n";
  // The gzip bytes go into the string unchanged, since std::string holds arbitrary bytes.
  body.append(reinterpret_cast<const char*>(compressed->data()), compressed->size());
  body += "\r\n";
  body += fmt::format("--{}--\r\n", kBoundary);
  return body;
}

void GXLog::uploadLog(const std::string& url, const LogQuery& query, Callback success,
                      FailureCallback failure) {
  const uint64_t askedAt = terminations();
  GXQueue::sharedInstance().runLongWork([this, url, query, askedAt, success = std::move(success),
                                         failure = std::move(failure)] {
    const std::optional<std::string> log = readLogForExport(query, askedAt);
    if (!log) {
      GXLogWarn("{}", kReadCut);
      if (failure) {
        failure(kReadCut);
      }
      return;
    }
    auto body = uploadBody(*log, GXConfig::sharedInstance().toJson());
    if (!body) {
      GXLogError("GZIP_FAILED");
      if (failure) {
        failure(kCompressionFailed);
      }
      return;
    }
    platform::UrlRequest request;
    request.method = "POST";
    request.url = url;
    request.timeoutSeconds = kUploadTimeout;
    // Declares the same boundary the body was built with.
    request.headers.set("Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary));
    request.headers.set("Content-Length", std::to_string(body->size()));
    request.body = std::move(*body);
    // Sent without waiting: the reads queued behind this one never wait for
    // a network reply.
    platform::HttpClient::shared().send(std::move(request),
                                        [success, failure](const platform::UrlReply& reply) {
                                          // A transport error counts as status 0. Only 200, 201
                                          // and 204 succeed: 202, for example, calls
                                          // failure("202").
                                          const int64_t status = reply.error ? 0 : reply.status;
                                          if (status == 200 || status == 201 || status == 204) {
                                            if (success) {
                                              success();
                                            }
                                          } else if (failure) {
                                            failure(std::to_string(status));
                                          }
                                        });
  });
}

std::shared_ptr<platform::ViewController> GXLog::topViewController(
    const std::shared_ptr<platform::ViewController>& controller) {
  // Follows the chain of presented controllers. A navigation controller is replaced by its top
  // controller, so a root presenting a navigation controller whose top presents nothing gives that
  // top.
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!controller) {
    return nullptr;
  }
  auto presented = controller->presentedViewController();
  if (!presented) {
    return controller;
  }
  if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(presented)) {
    return topViewController(navigation->topViewController());
  }
  return topViewController(presented);
}

std::optional<std::vector<uint8_t>> GXLog::gzip(std::string_view bytes) {
  z_stream stream{};
  // Window bits 15 + 16: the gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Output starts at one chunk and grows by one whenever it is full.
  std::vector<uint8_t> out(kGzipChunk);
  auto* input = reinterpret_cast<const Bytef*>(bytes.data());
  size_t remaining = bytes.size();
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && remaining > 0) {
      // avail_in is a uInt, so input goes in pieces of at most UINT_MAX bytes. Empty input goes
      // straight to Z_FINISH and yields only the gzip header and trailer.
      const size_t chunk = std::min<size_t>(remaining, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(input);
      stream.avail_in = static_cast<uInt>(chunk);
      input += chunk;
      remaining -= chunk;
    }
    if (stream.total_out >= out.size()) {
      out.resize(out.size() + kGzipChunk);
    }
    // Recomputed on every pass, since resize may move the buffer; writing continues after the
    // total_out bytes already produced.
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - stream.total_out, UINT_MAX));
    // Z_FINISH is passed only once all the input is handed in. A Z_BUF_ERROR is not fatal here:
    // the loop grows the buffer and calls again until Z_STREAM_END.
    status = deflate(&stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      deflateEnd(&stream);
      return std::nullopt;
    }
  }
  // Shrinks the buffer to the bytes actually produced.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

platform::Dictionary GXLog::deviceInfo() {
  const auto& device = platform::DeviceFacts::shared();
  // These fields become one form part each in uploadBody; all are strings, so they are sent raw.
  platform::Dictionary info = platform::Dictionary::object();
  info["model"] = device.model();
  info["platform"] = device.systemName();
  info["manufacturer"] = "Apple";
  info["version"] = device.systemVersion();
  return info;
}

void GXLog::mailComposeControllerDidFinish(platform::MailComposer& composer,
                                           platform::MailComposer::Result /*result*/,
                                           const std::optional<platform::Error>& /*error*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The composer is dismissed whatever the result; emailLog's success was already reported when it
  // was presented.
  composer.dismiss(true);
}

}  // namespace gx
