// The engine log under load: what a caller pays per line with the log
// database attached, how fast the database logger drains, and reading the
// whole log back. The baseline is the physical limit of this machine: the
// same rows through a bare prepared statement in 500-row transactions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/GXLogFormatter.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kLines = 1000000;
// Each benchmark writes this many rows per run.
constexpr int kBatch = 500;

using Steady = std::chrono::steady_clock;

// Uses the monotonic clock, so wall-clock adjustments cannot skew a measurement.
double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// A configured log over a fresh engine folder; the system log is off so that
// stderr is not what gets measured.
struct ConfiguredLog {
  testsupport::TempDir home;
  ConfiguredLog() {
    // Paths are pointed at the temporary folder before the config and log are reset and
    // configured, so the log database is created inside it.
    platform::Paths::shared().useRoot(home.path());
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    gx::GXConfig::resetForTesting();
    gx::GXLog::resetForTesting();
    gx::GXLog::sharedInstance().setSystemLogEnabled(false);
    gx::GXConfig::sharedInstance().updateWithDictionary({{"logLevel", 3}});
    gx::GXLog::sharedInstance().configure();
  }
  // The log is reset before the system root is restored; the TempDir member is destroyed after
  // this body, so the folder goes only once the log has let go of it.
  ~ConfiguredLog() {
    gx::GXLog::resetForTesting();
    gx::GXConfig::resetForTesting();
    platform::Paths::shared().useSystemRoot();
  }
  // Commit is called before waitIdle, so the work being waited on includes the last lines logged.
  void drain() {
    auto database = gx::GXLog::sharedInstance().dbLogger();
    gx::GXLog::sharedInstance().commit();
    database->waitIdle();
  }
};

void BM_LogInfoLinesWithDatabase(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh log per iteration starts from an empty database; setup happens before start is
    // taken, so it is not timed.
    ConfiguredLog log;
    const auto start = Steady::now();
    for (int i = 0; i < kLines; ++i) {
      GXLogInfo("Location {} accepted, accuracy {}", i, 5);
    }
    // callerSeconds covers only the logging calls, while totalSeconds also includes draining; for
    // example, 4 s in total gives 250,000 stored lines per second.
    const double callerSeconds = secondsSince(start);
    log.drain();
    const double totalSeconds = secondsSince(start);
    // Manual time reports the total, which leaves out the construction and teardown of
    // ConfiguredLog.
    state.SetIterationTime(totalSeconds);
    state.counters["caller_ns_per_line"] = callerSeconds * 1e9 / kLines;
    state.counters["stored_lines_per_s"] = kLines / totalSeconds;
  }
}
BENCHMARK(BM_LogInfoLinesWithDatabase)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BarePreparedInsertBaseline(benchmark::State& state) {
  // The rows the logger stores, rendered once up front.
  gx::LogMessage line;
  line.function = "BM_LogInfoLinesWithDatabase";
  // The prefix is rendered once from a message with only its function set, and each row appends
  // its own text to it.
  const std::string prefix = gx::GXLogFormatter().formatLogMessage(line);
  for (auto _ : state) {
    testsupport::TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir.path() / "log.sqlite").c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS logs (context integer, level integer, message text, "
                 "timestamp double); CREATE INDEX IF NOT EXISTS timestamp ON logs (timestamp)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO logs (context, level, message, timestamp) VALUES (?, ?, ?, ?)",
                       -1, &insert, nullptr);
    const auto start = Steady::now();
    for (int i = 0; i < kLines; i += kBatch) {
      // BEGIN IMMEDIATE takes the write lock up front, so each of the 500 inserts in the batch
      // runs inside one transaction.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int j = i; j < i + kBatch; ++j) {
        const std::string message =
            prefix + "Location " + std::to_string(j) + " accepted, accuracy 5";
        sqlite3_bind_int(insert, 1, 0);
        sqlite3_bind_int(insert, 2, 4);
        // SQLITE_TRANSIENT makes SQLite copy the text, because message is destroyed at the end of
        // each pass.
        sqlite3_bind_text(insert, 3, message.data(), static_cast<int>(message.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 4, platform::Clock::shared().now());
        sqlite3_step(insert);
        // Reset readies the statement for its next step; every parameter is bound again anyway.
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Timing stops before finalize and close, so shutdown is excluded from the measurement.
    const double seconds = secondsSince(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetIterationTime(seconds);
    state.counters["stored_lines_per_s"] = kLines / seconds;
  }
}
BENCHMARK(BM_BarePreparedInsertBaseline)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetLogOfAMillionRows(benchmark::State& state) {
  // The million rows are written and drained once, outside the loop, so only getLog is timed.
  ConfiguredLog log;
  for (int i = 0; i < kLines; ++i) {
    GXLogInfo("Location {} accepted, accuracy {}", i, 5);
  }
  log.drain();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = gx::GXLog::sharedInstance().getLog(gx::LogQuery());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["rows"] = kLines;
  // The size comes from the last iteration's text.
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_GetLogOfAMillionRows)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
