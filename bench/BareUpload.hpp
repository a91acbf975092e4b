#pragma once

// The upload baseline the benchmarks measure the engine beside: the rows of
// the engine's location table read with bare SQLite and posted with bare
// libcurl over one kept-alive handle, each batch locked before its post and
// deleted after its reply.
#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

class BareUpload {
 public:
  // A bare connection to a database file.
  class Connection {
   public:
    explicit Connection(const std::string& file) {
      if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
        throw std::runtime_error("cannot open database");
      }
      sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    sqlite3_stmt* prepare(const char* sql) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
      return statement;
    }

   private:
    sqlite3* db_ = nullptr;
  };

  // Posts every unlocked row of `databaseFile` to `url` as
  // {"location": [...]} in batches of `batchSize`; throws when a post is not
  // answered 200.
  static void drain(const std::string& databaseFile, const std::string& url, int batchSize);
};

inline void BareUpload::drain(const std::string& databaseFile, const std::string& url,
                              int batchSize) {
  Connection db(databaseFile);
  sqlite3_stmt* select =
      db.prepare("SELECT id, data FROM locations WHERE locked = 0 ORDER BY id ASC LIMIT ?");
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  for (;;) {
    sqlite3_bind_int(select, 1, batchSize);
    std::vector<int64_t> ids;
    std::string body = R"({"location":[)";
    while (sqlite3_step(select) == SQLITE_ROW) {
      if (!ids.empty()) {
        body += ',';
      }
      ids.push_back(sqlite3_column_int64(select, 0));
      body.append(static_cast<const char*>(sqlite3_column_blob(select, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(select, 1)));
    }
    sqlite3_reset(select);
    if (ids.empty()) {
      break;
    }
    body += "]}";
    std::string list;
    for (int64_t id : ids) {
      if (!list.empty()) {
        list += ',';
      }
      list += std::to_string(id);
    }
    db.exec("UPDATE locations SET locked = 1 WHERE id IN (" + list + ")");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      sqlite3_finalize(select);
      throw std::runtime_error("bare upload failed");
    }
    db.exec("DELETE FROM locations WHERE id IN (" + list + ")");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  sqlite3_finalize(select);
}

}  // namespace benchsupport
