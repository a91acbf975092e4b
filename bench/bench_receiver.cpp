// Keep-alive posts of 100 engine records each through the app's receiving
// server (HTTP parsing, the header's judgement, JSON parsing, the record
// checks and one SQLite transaction per post), beside a baseline in the same
// run that inserts the same rows with bare SQLite, one transaction per 100,
// into a table of the same form with the same settings. Reported as records
// per second. Target: the receiver within 1.5 times the baseline's time.
//
// Reading a stored record back at the end of a run, for a record of 1,000 to
// 300,000 members: the app's reader beside the plain JSON type's parser
// (a tree of names, n log n) in the same run, reported as members per
// second. Target: the time grows with the record as the baseline's does,
// with no square term (the insertion-ordered type's own parser takes
// minutes at 300,000), and stays within 3 times the baseline's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/JsonReader.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "VelmoraDemo/UploadAcceptance.hpp"
#include "VelmoraDemo/UploadReceiver.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kRecordsPerPost = 100;
constexpr const char* kToken = "bench-token";

// A batch of records in the engine's standard form, as it posts them.
std::string engineBatch() {
  platform::Dictionary records = platform::Dictionary::array();
  for (int i = 0; i < kRecordsPerPost; ++i) {
    records.push_back({
        {"timestamp", "2026-12-16T07:59:59.000Z"},
        {"age", 1000},
        {"uuid", platform::Uuid::make()},
        {"coords",
         {{"latitude", 52.52 + i * 1e-4},
          {"longitude", 13.40 + i * 1e-4},
          {"speed", 13.9},
          {"speed_accuracy", -1},
          {"accuracy", 5.0},
          {"altitude", 34.5},
          {"ellipsoidal_altitude", 0},
          {"altitude_accuracy", 3.0},
          {"heading", 87.5},
          {"heading_accuracy", -1},
          {"floor", nullptr}}},
        {"is_moving", true},
        {"odometer", 1234.5 + i},
        {"event", "motionchange"},
        {"battery", {{"level", 0.8}, {"is_charging", false}}},
        {"activity", {{"type", "in_vehicle"}, {"confidence", 100}}},
        {"extras", platform::Dictionary::object()},
    });
  }
  return platform::Dictionary{{"location", records}}.dump();
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

void BM_ReceiverPosts(benchmark::State& state) {
  testsupport::TempDir dir;
  velmora::UploadReceiver receiver(dir / "received.sqlite", kToken);
  std::string error;
  if (!receiver.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string body = engineBatch();
  const std::string url = receiver.url();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("post not answered 200");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kRecordsPerPost);
}
BENCHMARK(BM_ReceiverPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSqliteInserts(benchmark::State& state) {
  testsupport::TempDir dir;
  // The same rows as the receiver stores: each record's uuid and its text.
  const velmora::UploadAcceptance acceptance(kToken, size_t{64} << 20);
  const auto rows = acceptance.acceptBody(engineBatch()).records;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "bare.sqlite").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("cannot open database");
    return;
  }
  sqlite3_exec(db,
               "CREATE TABLE received (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, record "
               "TEXT NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO received (uuid, record) VALUES (?, ?)", -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    for (const auto& row : rows) {
      sqlite3_bind_text(insert, 1, row.uuid.data(), static_cast<int>(row.uuid.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, row.text.data(), static_cast<int>(row.text.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError("insert failed");
      }
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRecordsPerPost);
}
BENCHMARK(BM_BareSqliteInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

// A record of `members` members besides its uuid, as a client may post it.
std::string wideRecord(int64_t members) {
  std::string text = "{\"uuid\":\"wide\"";
  for (int64_t i = 0; i < members; ++i) {
    text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

template <typename Read>
void BM_ReadWideRecord(benchmark::State& state, Read read) {
  const std::string text = wideRecord(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(text));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void wideRecordSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(10)->Range(1000, 100000)->Arg(300000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_ReadWideRecord, app_reader, [](const std::string& text) {
  return platform::JsonReader::read(text);
})->Apply(wideRecordSizes);
BENCHMARK_CAPTURE(BM_ReadWideRecord, plain_json_baseline, [](const std::string& text) {
  return nlohmann::json::parse(text);
})->Apply(wideRecordSizes);

}  // namespace
