// Costs of the record path and the stores, each beside a baseline in the same
// run:
// - one fix built, rendered as JSON (with and without a template) and stored
//   with trimming at 10,000 rows, beside one snprintf of the same JSON and a
//   bare prepared insert; both 1,000 fixes to a transaction, so the figure is
//   CPU and not the disk's flush. Target: within twice the baseline.
// - one record stored by itself, in its own transaction, as the location
//   pipeline stores each fix: the store's write-ahead journal beside the
//   same store on the rollback journal it had before, both synchronous=FULL,
//   so this figure is the disk's flush.
// - the proximity query over 100,000 geofences beside the same query as a full
//   scan (results checked equal). Target: at least 20 times faster.
// - the smallest enclosing circle of n random vertices beside one linear pass
//   over them (a bounding box), both reported with their complexity.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "bench/GeofenceField.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kFixesPerTransaction = 1000;
constexpr int64_t kMaxRecords = 10000;

// A private app over a temporary folder, with the engine database open.
class Engine {
 public:
  explicit Engine(const std::string& locationTemplate) {
    gx::GXLog::sharedInstance().setSystemLogEnabled(false);
    gx::GXLog::sharedInstance().setLogLevel(0);
    platform::Clock::shared().useVirtualTime(1797408000.0);
    platform::MainLoop::shared().startAfresh();
    platform::Paths::shared().useRoot(dir_.path() / "root");
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
    platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    gx::GXConfig::resetForTesting();
    gx::GXConfig::sharedInstance().updateWithDictionary(
        {{"maxRecordsToPersist", kMaxRecords}, {"locationTemplate", locationTemplate}});
    gx::GXLog::sharedInstance().setLogLevel(0);
    gx::DatabaseQueue::resetForTesting();
    gx::LocationDAO::resetForTesting();
    gx::GeofenceDAO::resetForTesting();
    gx::DatabaseQueue::sharedInstance().setDatabasePath(dir_.path() / "engine");
  }
  ~Engine() {
    gx::DatabaseQueue::resetForTesting();
    gx::LocationDAO::resetForTesting();
    gx::GeofenceDAO::resetForTesting();
    gx::GXConfig::resetForTesting();
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    platform::Keychain::resetSharedForTesting(std::nullopt);
    platform::Paths::shared().useSystemRoot();
    platform::Clock::shared().useSystemTime();
  }
  std::shared_ptr<platform::SqliteQueue> queue() {
    return gx::DatabaseQueue::sharedInstance().queue();
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
};

platform::LocationFix fixNumber(int64_t i) {
  platform::LocationFix fix;
  fix.latitude = 45.5 + static_cast<double>(i % 1000) * 1e-5;
  fix.longitude = -73.6 - static_cast<double>(i % 777) * 1e-5;
  fix.altitude = 35.25;
  fix.horizontalAccuracy = 5;
  fix.verticalAccuracy = 3;
  fix.speed = 13.4;
  fix.course = 271.5;
  fix.timestamp = platform::Clock::shared().now() - 1;
  return fix;
}

void runRecordPath(benchmark::State& state, const std::string& locationTemplate) {
  Engine engine(locationTemplate);
  gx::LocationDAO& dao = gx::LocationDAO::sharedInstance();
  auto begin = [&] { engine.queue()->inDatabase([](auto& db) { db.beginTransaction(); }); };
  auto commit = [&] { engine.queue()->inDatabase([](auto& db) { db.commit(); }); };
  dao.getCount();  // first use creates the schema, outside the batch
  // Start full, so every insert also trims one row.
  begin();
  for (int64_t i = 0; i < kMaxRecords; ++i) {
    dao.create(gx::GXLocation(fixNumber(i), gx::GXLocationTypeTracking, std::nullopt));
  }
  commit();
  int64_t n = 0;
  begin();
  for (auto _ : state) {
    gx::GXLocation record(fixNumber(n), gx::GXLocationTypeTracking, std::nullopt);
    if (!dao.create(record)) {
      state.SkipWithError("insert failed");
      break;
    }
    if (++n % kFixesPerTransaction == 0) {
      commit();
      begin();
    }
  }
  commit();
  if (dao.getCount() != kMaxRecords) {
    state.SkipWithError("trimming did not hold the table at its maximum");
  }
}

void BM_RecordBuildJsonInsert(benchmark::State& state) {
  runRecordPath(state, "");
}
BENCHMARK(BM_RecordBuildJsonInsert);

void BM_RecordBuildTemplateInsert(benchmark::State& state) {
  runRecordPath(state,
                "{\"lat\":<%= latitude %>,\"lng\":<%= longitude %>,\"t\":\"<%= timestamp %>\","
                "\"id\":\"<%= uuid %>\",\"speed\":<%= speed %>,\"heading\":<%= heading %>,"
                "\"acc\":<%= accuracy %>,\"moving\":<%= is_moving %>,\"odometer\":<%= odometer "
                "%>,\"battery\":<%= battery.level %>,\"activity\":\"<%= activity.type %>\"}");
}
BENCHMARK(BM_RecordBuildTemplateInsert);

// Baseline: the same JSON text from one snprintf and a bare prepared insert.
void BM_BaselineSnprintfBareInsert(benchmark::State& state) {
  testsupport::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "bare.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE locations (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, "
               "timestamp DOUBLE, data BLOB, encrypted BOOLEAN NOT NULL DEFAULT 0, locked BOOLEAN "
               "NOT NULL DEFAULT 0);CREATE index timestamp ON locations (timestamp);CREATE index "
               "uuid ON locations (uuid)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO locations (uuid, timestamp, data, encrypted, locked) VALUES (?, "
                     "?, ?, 0, 0)",
                     -1, &insert, nullptr);
  char json[1024];
  auto insertOne = [&](int64_t i) {
    platform::LocationFix fix = fixNumber(i);
    std::string uuid = platform::Uuid::make();
    int length = std::snprintf(
        json, sizeof json,
        "{\"timestamp\":\"%s\",\"age\":%d,\"uuid\":\"%s\",\"coords\":{\"latitude\":%.9g,"
        "\"longitude\":%.9g,\"speed\":%.2f,\"speed_accuracy\":-1,\"accuracy\":%.2f,\"altitude\":"
        "%.2f,\"ellipsoidal_altitude\":0,\"altitude_accuracy\":%.2f,\"heading\":%.2f,\"heading_"
        "accuracy\":-1,\"floor\":null},\"is_moving\":false,\"odometer\":0,\"battery\":{\"level\":"
        "-1,\"is_charging\":false},\"activity\":{\"type\":\"unknown\",\"confidence\":100}}",
        "2026-12-16T07:59:59.000Z", 1000, uuid.c_str(), fix.latitude, fix.longitude, fix.speed,
        fix.horizontalAccuracy, fix.altitude, fix.verticalAccuracy, fix.course);
    sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 2, fix.timestamp);
    sqlite3_bind_blob(insert, 3, json, length, SQLITE_TRANSIENT);
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    return rc == SQLITE_DONE;
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int64_t i = 0; i < kMaxRecords; ++i) {
    insertOne(i);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  int64_t n = 0;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    if (!insertOne(n)) {
      state.SkipWithError("insert failed");
      break;
    }
    if (++n % kFixesPerTransaction == 0) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_BaselineSnprintfBareInsert);

// One autocommitted insert per iteration through the store, on the journal
// `mode` names ("wal" as the store opens itself, or "delete").
void runCommittedInsert(benchmark::State& state, const std::string& mode) {
  Engine engine("");
  gx::LocationDAO& dao = gx::LocationDAO::sharedInstance();
  dao.getCount();
  std::string active;
  engine.queue()->inDatabase([&](platform::SqliteDatabase& db) {
    auto rows = db.executeQuery("PRAGMA journal_mode=" + mode);
    active = rows.empty() ? "" : rows.front().value("journal_mode", "");
    db.executeUpdate("PRAGMA synchronous=FULL");
  });
  if (active != mode) {
    state.SkipWithError("the journal mode did not take");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    gx::GXLocation record(fixNumber(n++), gx::GXLocationTypeTracking, std::nullopt);
    if (!dao.create(record)) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetLabel(mode);
}

void BM_CommittedInsertWriteAheadJournal(benchmark::State& state) {
  runCommittedInsert(state, "wal");
}
BENCHMARK(BM_CommittedInsertWriteAheadJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the rollback journal, SQLite's default and the store's before.
void BM_BaselineCommittedInsertRollbackJournal(benchmark::State& state) {
  runCommittedInsert(state, "delete");
}
BENCHMARK(BM_BaselineCommittedInsertRollbackJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- Proximity -------------------------------------------------------------

constexpr int kGeofences = 100000;
constexpr double kQueryRadius = 2000;

struct Query {
  double latitude;
  double longitude;
};

// 100,000 geofences: half over the whole globe, half in a city two degrees
// across, where the queries are.
Engine& geofenceEngine() {
  static Engine* engine = [] {
    auto* e = new Engine("");
    gx::GeofenceDAO::sharedInstance().createAll(benchsupport::geofenceField(kGeofences));
    return e;
  }();
  return *engine;
}

std::vector<Query> queries() {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> city(-1, 1);
  std::vector<Query> out;
  for (int i = 0; i < 64; ++i) {
    out.push_back({45.5 + city(rng), -73.6 + city(rng)});
  }
  return out;
}

std::vector<std::string> fullScan(const Query& q, double radius, int64_t limit) {
  double lat = gx::GXGeofencing::toRad(q.latitude);
  double lng = gx::GXGeofencing::toRad(q.longitude);
  std::vector<platform::Dictionary> rows;
  geofenceEngine().queue()->inDatabase([&](platform::SqliteDatabase& db) {
    rows = db.executeQuery(
        "SELECT identifier, radius, latitude, longitude, notifyOnEntry, notifyOnExit, "
        "notifyOnDwell, loiteringDelay, extras, vertices, ? * sin_latitude + ? * cos_latitude * "
        "(cos_longitude * ? + sin_longitude * ?) AS distance FROM geofences WHERE distance > ? "
        "ORDER BY distance DESC LIMIT " +
            std::to_string(limit),
        {std::sin(lat), std::cos(lat), std::cos(lng), std::sin(lng),
         std::cos(radius / 1000 / 6371)});
  });
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    ids.push_back(gx::GeofenceDAO::hydrate(row)->identifier());
  }
  return ids;
}

void BM_AllWithinRadius100k(benchmark::State& state) {
  geofenceEngine();
  auto& dao = gx::GeofenceDAO::sharedInstance();
  std::vector<Query> qs = queries();
  for (const Query& q : qs) {
    std::vector<std::string> ids;
    for (const auto& g : dao.allWithinRadius(kQueryRadius, q.latitude, q.longitude, 19)) {
      ids.push_back(g->identifier());
    }
    if (ids != fullScan(q, kQueryRadius, 19)) {
      state.SkipWithError("proximity answer differs from the full scan");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = qs[i++ % qs.size()];
    benchmark::DoNotOptimize(dao.allWithinRadius(kQueryRadius, q.latitude, q.longitude, 19));
  }
}
BENCHMARK(BM_AllWithinRadius100k)->Unit(benchmark::kMicrosecond);

// Baseline: the same query computing the distance of every row.
void BM_BaselineFullScan100k(benchmark::State& state) {
  geofenceEngine();
  std::vector<Query> qs = queries();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fullScan(qs[i++ % qs.size()], kQueryRadius, 19));
  }
}
BENCHMARK(BM_BaselineFullScan100k)->Unit(benchmark::kMicrosecond);

// --- Enclosing circle --------------------------------------------------------

std::vector<gx::GXGeofencing::Point> randomPoints(int64_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-0.01, 0.01);
  std::vector<gx::GXGeofencing::Point> points;
  points.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    points.push_back({-73.6 + d(rng), 45.5 + d(rng)});
  }
  return points;
}

void BM_MinimumEnclosingCircle(benchmark::State& state) {
  auto points = randomPoints(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(gx::GXGeofencing::enclosingCircleOfPoints(points));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MinimumEnclosingCircle)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

// Baseline: one linear pass (a bounding box) over the same copied points.
void BM_BaselineBoundingBox(benchmark::State& state) {
  auto points = randomPoints(state.range(0));
  for (auto _ : state) {
    std::vector<gx::GXGeofencing::Point> copy = points;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const auto& p : copy) {
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
    benchmark::DoNotOptimize(minX + maxX + minY + maxY);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselineBoundingBox)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

}  // namespace
