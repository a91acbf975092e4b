/*
 * Builds and sends one upload post of stored location rows. `build` copies the configuration's
 * root property, batch flag and params into `shape_`, then `serialise` writes the body text
 * straight from the rows, taking each row's stored bytes through `appendRecord` where it has them.
 * `compose` builds the same body as a document only when `requestData` asks for it, or when params
 * must merge into a bare location. `run` sends the built post through the shared HTTP client and
 * hands the classified `HttpResponse` to the completion.
 */
#include "GXLocationManager/Http/HttpRequest.hpp"

#include <optional>
#include <string_view>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Http/HttpClient.hpp"

namespace gx {
namespace {

// The explicit length of 3 is what puts the NUL into the set; a plain literal would end at the
// NUL, and only CR and LF would be searched for.
bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A record's JSON text: the stored bytes it was read from when the row
// still carries them (the same document, without serialising it again),
// otherwise its "location" serialised. A row of stored bytes alone was
// checked to read when the store handed it out. The decoder skips a leading
// UTF-8 byte-order mark, which inside a batch would make the body
// unreadable, so it is left out here too.
void appendRecord(std::string& text, const platform::Dictionary& row) {
  if (std::optional<std::string_view> stored = LocationDAO::dataOf(row)) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Only a mark at the very start is dropped; a text shorter than three bytes compares unequal
    // here and is appended unchanged.
    if (stored->substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      stored->remove_prefix(kByteOrderMark.size());
    }
    text += *stored;
    return;
  }
  // A row with no stored bytes and no "location" writes null, the value `locationOf` answers for a
  // missing member.
  text += HttpRequest::locationOf(row).dump();
}

}  // namespace

// On a serialisation failure the callback has already run, on this thread, before the request is
// returned.
std::shared_ptr<HttpRequest> HttpRequest::execute(Rows records, Completion callback) {
  auto request = create(std::move(records), std::move(callback));
  request->run();
  return request;
}

// The constructor is private, so the object is made with `new` into a `shared_ptr`; `run` relies
// on this for `shared_from_this`.
std::shared_ptr<HttpRequest> HttpRequest::create(Rows records, Completion callback) {
  return std::shared_ptr<HttpRequest>(new HttpRequest(std::move(records), std::move(callback)));
}

// The url is fixed at creation, while the body, headers, method and timeout are read later, in
// `build`.
HttpRequest::HttpRequest(Rows records, Completion callback)
    : records_(std::move(records)),
      callback_(std::move(callback)),
      url_(GXConfig::sharedInstance().url()) {}

// The number 5 gives "5" and true gives "true"; invalid UTF-8 in a string is replaced rather than
// thrown.
std::string HttpRequest::textForm(const platform::Dictionary& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace);
}

bool HttpRequest::setHeader(platform::HttpHeaders& headers, const std::string& name,
                            const std::string& value) {
  // The name is logged as JSON text so that control characters in it are escaped; a refused header
  // is skipped and the rest of the post is still built.
  if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
    GXLogWarn("Refused HTTP header {}: names and values may not hold CR, LF or NUL",
              nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return false;
  }
  // `build` sets Content-Length itself from the body size once the body is written.
  if (platform::HttpHeaders::sameName(name, "Content-Length")) {
    return false;
  }
  headers.set(name, value);
  return true;
}

const platform::Dictionary& HttpRequest::locationOf(const platform::Dictionary& row) {
  // The null value is allocated once and never freed, so the returned reference stays valid for
  // every caller until exit.
  static const platform::Dictionary* const kNull = new platform::Dictionary();
  auto it = row.find("location");
  return it == row.end() ? *kNull : *it;
}

platform::Dictionary HttpRequest::recordOf(const platform::Dictionary& row) {
  // A "location" member wins even when the row also carries stored bytes.
  if (row.contains("location")) {
    return locationOf(row);
  }
  if (std::optional<std::string_view> stored = LocationDAO::dataOf(row)) {
    platform::Dictionary read = platform::parseWithinNesting(*stored);
    // Bytes that cannot be read fall through to null instead of throwing.
    if (!read.is_discarded()) {
      return read;
    }
  }
  return platform::Dictionary();
}

platform::Dictionary HttpRequest::compose() const {
  platform::Dictionary records;
  if (shape_.batch) {
    records = platform::Dictionary::array();
    records.get_ref<platform::Dictionary::array_t&>().reserve(records_.size());
    for (const auto& row : records_) {
      records.push_back(recordOf(row));
    }
  } else {
    // A single post with no rows sends an empty object.
    records = records_.empty() ? platform::Dictionary::object() : recordOf(records_.front());
  }
  platform::Dictionary body;
  if (shape_.rootProperty == ".") {
    body = std::move(records);
  } else {
    body = platform::Dictionary::object();
    body[shape_.rootProperty] = std::move(records);
  }
  // With "." and batch the body is an array, so no params are merged.
  if (body.is_object()) {
    for (const auto& [name, value] : shape_.params.items()) {
      body[name] = value;
    }
  }
  return body;
}

std::string HttpRequest::serialise() const {
  const bool bare = shape_.rootProperty == ".";
  // Here the params would overwrite members of the location itself, which writing piece by piece
  // cannot do.
  if (bare && !shape_.batch && !shape_.params.empty()) {
    // The params merge into the location object itself.
    return compose().dump();
  }
  // Written piece by piece, in the order `compose` builds the object, so the
  // text is the document `requestData` shows.
  std::string text;
  if (!bare) {
    text += '{';
    // Dumping the name as a JSON string quotes and escapes it.
    text += platform::Dictionary(shape_.rootProperty).dump();
    text += ':';
  }
  if (shape_.batch) {
    text += '[';
    for (size_t i = 0; i < records_.size(); ++i) {
      if (i > 0) {
        text += ',';
      }
      appendRecord(text, records_[i]);
    }
    text += ']';
  } else {
    if (records_.empty()) {
      text += "{}";
    } else {
      appendRecord(text, records_.front());
    }
  }
  if (!bare) {
    // Params follow the records; `build` drops a param named like the root property, so no key is
    // written twice.
    for (const auto& [name, value] : shape_.params.items()) {
      text += ',';
      text += platform::Dictionary(name).dump();
      text += ':';
      text += value.dump();
    }
    text += '}';
  }
  return text;
}

const platform::Dictionary& HttpRequest::requestData() const {
  platform::MutexLock lock(requestDataMutex_);
  if (!requestData_) {
    requestData_ = compose();
  }
  return *requestData_;
}

std::optional<platform::UrlRequest> HttpRequest::build(platform::Error* error) {
  GXConfig& config = GXConfig::sharedInstance();
  Shape shape;
  shape.rootProperty = config.httpRootProperty();
  shape.batch = config.batchSync();
  const bool bare = shape.rootProperty == ".";
  // With "." the body is the array of a batch, or the location itself, which
  // takes params only when it is an object.
  const bool bodyIsObject =
      !bare || (!shape.batch && (records_.empty() || recordOf(records_.front()).is_object()));
  const platform::Dictionary params = config.params();
  // Params that are not an object, or are empty, are ignored without a warning.
  if (params.is_object() && !params.empty()) {
    if (bodyIsObject) {
      for (const auto& [name, value] : params.items()) {
        if (!bare && name == shape.rootProperty) {
          // Replacing the records with a parameter would upload no location
          // and still delete the rows as delivered.
          GXLogWarn("Ignored HTTP #params member {}: it is named like the #httpRootProperty", name);
          continue;
        }
        shape.params[name] = value;
      }
    } else {
      GXLogWarn(
          "Cannot attach HTTP #params to an HTTP request with JSON data of type [Array], not an "
          "{{Object].  Specify an #httpRootProperty other than '.' (eg: 'data')");
    }
  }
  {
    platform::MutexLock lock(requestDataMutex_);
    shape_ = std::move(shape);
    // The cached document is dropped so that `requestData` recomposes it with the new shape.
    requestData_.reset();
  }

  platform::UrlRequest request;
  request.url = url_;
  request.method = config.method();
  // The timeout is configured in milliseconds and divided down: 30000 gives 30 s, while anything
  // below 1000, or negative, gives 0 and falls back to 60 s.
  const int64_t seconds = config.httpTimeout() / 1000;
  request.timeoutSeconds = seconds > 0 ? static_cast<double>(seconds) : 60.0;
  request.headers.set("Content-Type", "application/json; charset=utf-8");
  const platform::Dictionary headers = config.headers();
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      // Values that are not strings are sent as their JSON text.
      setHeader(request.headers, name, textForm(value));
    }
  }
  // The Authorization value passes the same CR, LF and NUL check as the configured headers.
  if (auto authorization = config.authorization()) {
    if (auto value = authorization->authorizationHeader()) {
      setHeader(request.headers, "Authorization", *value);
    }
  }
  try {
    // Under the lock only because `shape_` is: nothing reads the request
    // before `build` returns.
    platform::MutexLock lock(requestDataMutex_);
    // Any exception thrown while writing the body ends the build with no request.
    request.body = serialise();
  } catch (const std::exception& e) {
    GXLogError("JSON error composing HTTP POST data: {}", e.what());
    if (error) {
      *error =
          HttpResponse::makeError(HttpResponse::kErrorDomain, kSerializationError,
                                  fmt::format("JSON error composing HTTP POST data: {}", e.what()));
    }
    return std::nullopt;
  }
  // This is the only place Content-Length gets its value, since `setHeader` refuses a configured
  // one.
  request.headers.set("Content-Length", std::to_string(request.body.size()));
  return request;
}

void HttpRequest::run() {
  platform::Error error;
  auto request = build(&error);
  // The lambda below holds this reference, which keeps the request alive until the client's
  // completion has run.
  std::shared_ptr<HttpRequest> self = shared_from_this();
  if (!request) {
    if (callback_) {
      // A post that was never sent answers with an error response of status 0.
      callback_(self, HttpResponse(error));
    }
    return;
  }
  GXLogDebug("{} {} ({} records, {} bytes)", request->method, HttpUrl::redactedText(url_),
             records_.size(), request->body.size());
  platform::HttpClient::shared().send(std::move(*request), [self](const platform::UrlReply& reply) {
    // Constructing the response classifies it and logs, on the client's thread.
    HttpResponse response(reply);
    if (self->callback_) {
      self->callback_(self, response);
    }
  });
}

}  // namespace gx
