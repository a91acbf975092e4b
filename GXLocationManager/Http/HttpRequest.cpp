#include "GXLocationManager/Http/HttpRequest.hpp"

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/HttpClient.hpp"

namespace gx {
namespace {

bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

platform::Dictionary locationOf(const platform::Dictionary& row) {
  auto it = row.find("location");
  return it == row.end() ? platform::Dictionary() : *it;
}

}  // namespace

std::shared_ptr<HttpRequest> HttpRequest::execute(Rows records, Completion callback) {
  auto request = create(std::move(records), std::move(callback));
  request->run();
  return request;
}

std::shared_ptr<HttpRequest> HttpRequest::create(Rows records, Completion callback) {
  return std::shared_ptr<HttpRequest>(new HttpRequest(std::move(records), std::move(callback)));
}

HttpRequest::HttpRequest(Rows records, Completion callback)
    : records_(std::move(records)),
      callback_(std::move(callback)),
      url_(GXConfig::sharedInstance().url()) {}

std::string HttpRequest::textForm(const platform::Dictionary& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace);
}

bool HttpRequest::setHeader(platform::HttpHeaders& headers, const std::string& name,
                            const std::string& value) {
  if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
    GXLogWarn("Refused HTTP header {}: names and values may not hold CR, LF or NUL",
              nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return false;
  }
  if (platform::HttpHeaders::sameName(name, "Content-Length")) {
    return false;
  }
  headers.set(name, value);
  return true;
}

std::optional<platform::HttpRequest> HttpRequest::build(platform::Error* error) {
  GXConfig& config = GXConfig::sharedInstance();
  const std::string rootProperty = config.httpRootProperty();
  const bool bare = rootProperty == ".";

  platform::Dictionary records;
  if (config.batchSync()) {
    records = platform::Dictionary::array();
    records.get_ref<platform::Dictionary::array_t&>().reserve(records_.size());
    for (const auto& row : records_) {
      records.push_back(locationOf(row));
    }
  } else {
    records = records_.empty() ? platform::Dictionary::object() : locationOf(records_.front());
  }
  platform::Dictionary& body = requestData_;
  if (bare) {
    body = std::move(records);
  } else {
    body = platform::Dictionary::object();
    body[rootProperty] = std::move(records);
  }

  const platform::Dictionary params = config.params();
  if (params.is_object() && !params.empty()) {
    if (body.is_object()) {
      for (const auto& [name, value] : params.items()) {
        if (!bare && name == rootProperty) {
          // Replacing the records with a parameter would upload no location
          // and still delete the rows as delivered.
          GXLogWarn("Ignored HTTP #params member {}: it is named like the #httpRootProperty", name);
          continue;
        }
        body[name] = value;
      }
    } else {
      GXLogWarn(
          "Cannot attach HTTP #params to an HTTP request with JSON data of type [Array], not an "
          "{{Object].  Specify an #httpRootProperty other than '.' (eg: 'data')");
    }
  }

  platform::HttpRequest request;
  request.url = url_;
  request.method = config.method();
  const int64_t seconds = config.httpTimeout() / 1000;
  request.timeoutSeconds = seconds > 0 ? static_cast<double>(seconds) : 60.0;
  request.headers.set("Content-Type", "application/json; charset=utf-8");
  const platform::Dictionary headers = config.headers();
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      setHeader(request.headers, name, textForm(value));
    }
  }
  if (auto authorization = config.authorization()) {
    if (auto value = authorization->authorizationHeader()) {
      setHeader(request.headers, "Authorization", *value);
    }
  }
  try {
    request.body = body.dump();
  } catch (const std::exception& e) {
    GXLogError("JSON error composing HTTP POST data: {}", e.what());
    if (error) {
      *error =
          HttpResponse::makeError(HttpResponse::kErrorDomain, kSerializationError,
                                  fmt::format("JSON error composing HTTP POST data: {}", e.what()));
    }
    return std::nullopt;
  }
  request.headers.set("Content-Length", std::to_string(request.body.size()));
  return request;
}

void HttpRequest::run() {
  platform::Error error;
  auto request = build(&error);
  std::shared_ptr<const HttpRequest> self = shared_from_this();
  if (!request) {
    if (callback_) {
      callback_(self, HttpResponse(error));
    }
    return;
  }
  GXLogDebug("{} {} ({} records, {} bytes)", request->method, HttpUrl::redactedText(url_),
             records_.size(), request->body.size());
  platform::HttpClient::shared().send(std::move(*request),
                                      [self](const platform::HttpReply& reply) {
                                        HttpResponse response(reply);
                                        if (self->callback_) {
                                          self->callback_(self, response);
                                        }
                                      });
}

}  // namespace gx
