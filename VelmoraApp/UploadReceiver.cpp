#include "VelmoraApp/UploadReceiver.hpp"

#include <httplib.h>

#include <utility>

namespace velmora {

namespace {

// The engine's default root property: one record or a batch under it.
constexpr const char* kRootProperty = "location";

}  // namespace

UploadReceiver::UploadReceiver(std::filesystem::path databaseFile, std::string token)
    : file_(std::move(databaseFile)),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()),
      database_(file_.string()) {}

UploadReceiver::~UploadReceiver() {
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool UploadReceiver::start(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!database_.open() ||
        !database_.executeStatements(
            "DROP TABLE IF EXISTS received;"
            "CREATE TABLE received (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, "
            "record TEXT NOT NULL)")) {
      error = "cannot open " + file_.string() + ": " + database_.lastErrorMessage();
      return false;
    }
  }
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  });
  // A reply's head and body leave at once: with Nagle's algorithm the body
  // waits for the client's delayed acknowledgement, some 40 ms a post, and
  // the drive waits for every reply.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    error = "cannot listen on 127.0.0.1";
    return false;
  }
  // The socket listens from the bind on: a post made before the thread
  // serves waits in the backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

std::string UploadReceiver::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/locations";
}

void UploadReceiver::serve(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  ++posts_;
  if (request.get_header_value("Authorization") != "Bearer " + token_) {
    response.status = 401;
    response.set_content("{\"error\":\"unauthorized\"}", "application/json");
    return;
  }
  platform::Dictionary body = platform::Dictionary::parse(request.body, nullptr, false);
  platform::Dictionary records = platform::Dictionary::array();
  if (body.is_object() && body.contains(kRootProperty)) {
    const auto& posted = body[kRootProperty];
    records = posted.is_array() ? posted : platform::Dictionary::array({posted});
  } else if (body.is_array()) {
    records = body;
  }
  if (body.is_discarded() || records.empty()) {
    response.status = 400;
    response.set_content("{\"error\":\"no location records\"}", "application/json");
    return;
  }
  database_.beginTransaction();
  for (const auto& record : records) {
    std::string uuid = record.is_object() ? record.value("uuid", "") : "";
    database_.executeUpdate("INSERT INTO received (uuid, record) VALUES (?, ?)",
                            {uuid, record.dump()});
  }
  if (!database_.commit()) {
    database_.rollback();
    response.status = 500;
    response.set_content("{\"error\":\"not stored\"}", "application/json");
    return;
  }
  response.status = 200;
  response.set_content("{}", "application/json");
}

std::vector<UploadReceiver::Received> UploadReceiver::received() const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const auto& row : database_.executeQuery("SELECT uuid, record FROM received ORDER BY id")) {
    Received r;
    r.uuid = row.value("uuid", "");
    r.record = platform::Dictionary::parse(row.value("record", "{}"), nullptr, false);
    out.push_back(std::move(r));
  }
  return out;
}

int64_t UploadReceiver::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

}  // namespace velmora
