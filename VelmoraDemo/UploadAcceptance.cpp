#include "VelmoraDemo/UploadAcceptance.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "Platform/Foundation/Dictionary.hpp"
#include "VelmoraDemo/RecordScanner.hpp"

namespace velmora {

namespace {

using platform::Dictionary;

}  // namespace

UploadAcceptance::UploadAcceptance(std::string token, size_t bodyBytes)
    : authorization_("Bearer " + std::move(token)), bodyBytes_(bodyBytes) {}

UploadAcceptance::Answer UploadAcceptance::error(unsigned status, const std::string& message) {
  return {status, Dictionary{{"error", message}}.dump()};
}

std::optional<UploadAcceptance::Answer> UploadAcceptance::judgeHeader(const Head& head) const {
  if (!head.post) {
    return error(405, "only POST is taken");
  }
  // The token first: a client without it learns nothing of the other rules.
  if (head.authorization != authorization_) {
    return error(401, "unauthorized");
  }
  if (head.transferEncoding) {
    return error(411, "a Content-Length is needed");
  }
  // The parser has checked the form of the value and that there is at most
  // one; a value beyond 64 bits is too large either way.
  const std::string_view declared = head.contentLength;
  uint64_t length = 0;
  auto parsed = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (parsed.ec == std::errc::result_out_of_range || length > bodyBytes_) {
    return error(413, "body too large");
  }
  return std::nullopt;
}

UploadAcceptance::Outcome UploadAcceptance::acceptBody(const std::string& body) const {
  const size_t most = maxRecords();
  RecordScanner scanner(platform::kMaxNesting, most);
  switch (scanner.scan(body)) {
    case RecordScanner::Verdict::Records:
      break;
    case RecordScanner::Verdict::TooDeep:
      return {error(400, "nested deeper than " + std::to_string(platform::kMaxNesting) + " levels"),
              {}};
    case RecordScanner::Verdict::TooMany:
      return {error(413, "more than " + std::to_string(most) + " records"), {}};
    case RecordScanner::Verdict::NotARecord:
      return {error(400, "a location record is an object with a string \"uuid\""), {}};
    case RecordScanner::Verdict::NotJson:
    case RecordScanner::Verdict::NoRecords:
      return {error(400, "no location records"), {}};
  }
  // Each record is kept as it was posted.
  Outcome outcome;
  outcome.records.reserve(scanner.found().size());
  for (auto& found : scanner.found()) {
    outcome.records.push_back(
        {std::move(found.uuid), body.substr(found.begin, found.end - found.begin)});
  }
  return outcome;
}

}  // namespace velmora
