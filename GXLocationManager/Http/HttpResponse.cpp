/*
 * Turns the HTTP client's reply into the outcome the sync rules act on. The reply's status is kept
 * unless it carries a transport error, in which case the status is 0. `handleResponse` turns a
 * redirect that has a Location header into a failed 301 and a cancelled authentication into 401.
 * It logs the result and gives each status other than 200, 201 or 204 an error.
 */
#include "GXLocationManager/Http/HttpResponse.hpp"

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Log/GXLog.hpp"

namespace gx {
namespace {

// The platform's code for an authentication challenge the client gave up on.
constexpr int64_t kCancelledAuthentication = -1012;

// 300, 304 and other 3xx codes are not treated as redirects and end up as plain HTTP failures.
bool isRedirectStatus(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResponse::HttpResponse(const platform::UrlReply& reply)
    : error_(reply.error), response_(reply), status_(reply.error ? 0 : reply.status) {
  if (!reply.body.empty()) {
    data_ = reply.body;
  }
  handleResponse();
}

HttpResponse::HttpResponse(platform::Error error) : error_(std::move(error)) {}

platform::Error HttpResponse::makeError(const std::string& domain, int64_t code,
                                        const std::string& message) {
  platform::Error error;
  error.domain = domain;
  error.code = code;
  error.message = message;
  error.userInfo[kUnderlyingErrorKey] = message;
  return error;
}

bool HttpResponse::isSuccessStatus(int64_t status) {
  return status == 200 || status == 201 || status == 204;
}

void HttpResponse::handleResponse() {
  const std::string configuredUrl = GXConfig::sharedInstance().url();
  // The client never follows a redirect, so one shows up as the 3xx itself.
  // Answering it as a failure keeps the rows and the server's commands from
  // being taken as delivered to an address nobody configured.
  if (response_ && !error_ && isRedirectStatus(status_) &&
      response_->headers.contains("Location")) {
    GXLogDebug("status: {}, response.URL: {}, config.URL: {}", status_,
               HttpUrl::redactedText(response_->headers.valueOr("Location")),
               HttpUrl::redactedText(configuredUrl));
    // Each refused redirect is normalised to 301 with error code 1, so a 307 with a Location
    // header reads as 301.
    status_ = 301;
    refusedRedirect_ = true;
    error_ = makeError(kErrorDomain, 1, kRedirectMessage);
  }
  if (error_ && error_->code == kCancelledAuthentication) {
    // The 401 starts the sync service's token refresh.
    status_ = 401;
  }
  if (isSuccessStatus(status_)) {
    GXLogTagged(Info, Notice, "Response: {}", status_);
    return;
  }
  if (status_ == 410) {
    const std::string host = HttpUrl::hostOf(configuredUrl);
    // An address that does not parse gives an empty host, and nothing is dropped.
    if (!host.empty() && CorvaneAuthorizationToken::hasTokenForHost(host)) {
      CorvaneAuthorizationToken::destroyWithUrl(configuredUrl);
    }
  }
  std::string text = fmt::format("HTTP ERROR: {}\n***\n", status_);
  if (data_ && !data_->empty()) {
    text += fmt::format("* {}\n", *data_);
  }
  if (error_) {
    text += fmt::format(
        "* {}\n*\n{}", error_->message,
        error_->userInfo.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace));
  }
  GXLogWarn("{}", text);
  if (!error_) {
    // An existing error is kept; otherwise the status becomes the code, so a 500 gives code 500
    // with the logged text as its message.
    error_ = makeError(platform::kHttpErrorDomain, status_, text);
  }
}

}  // namespace gx
