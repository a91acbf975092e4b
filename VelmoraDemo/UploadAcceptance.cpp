#include "VelmoraDemo/UploadAcceptance.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "Platform/Foundation/Dictionary.hpp"

namespace velmora {

namespace {

namespace http = boost::beast::http;
using platform::Dictionary;

// The engine's default root property: one record or a batch under it.
constexpr std::string_view kRootProperty = "location";

// Thrown from the parser's callback, so that the rest of the text is not read.
struct NestedTooDeep {};
struct TooManyRecords {};

}  // namespace

UploadAcceptance::UploadAcceptance(std::string token, size_t bodyBytes)
    : authorization_("Bearer " + std::move(token)), bodyBytes_(bodyBytes) {}

UploadAcceptance::Answer UploadAcceptance::error(unsigned status, const std::string& message) {
  return {status, Dictionary{{"error", message}}.dump()};
}

std::optional<UploadAcceptance::Answer> UploadAcceptance::judgeHeader(
    const http::request_header<>& header) const {
  if (header.method() != http::verb::post) {
    return error(405, "only POST is taken");
  }
  if (header.count(http::field::transfer_encoding) != 0) {
    return error(411, "a Content-Length is needed");
  }
  if (header[http::field::authorization] != authorization_) {
    return error(401, "unauthorized");
  }
  // The parser has checked the form of the value and that there is at most
  // one; a value beyond 64 bits is too large either way.
  auto declared = header[http::field::content_length];
  uint64_t length = 0;
  auto parsed = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (parsed.ec == std::errc::result_out_of_range || length > bodyBytes_) {
    return error(413, "body too large");
  }
  return std::nullopt;
}

UploadAcceptance::Outcome UploadAcceptance::acceptBody(std::string_view body) const {
  // Records are the elements of the root array, or of the array under the
  // root property; a lone record under it is one. An element starts at depth
  // 1 in a root array and at depth 2 inside the root object.
  bool rootIsArray = false;
  bool inRecordArray = false;
  std::string member;
  size_t count = 0;
  const size_t most = maxRecords();
  Dictionary parsed;
  try {
    parsed =
        Dictionary::parse(body, [&](int depth, Dictionary::parse_event_t event, Dictionary& value) {
          using Event = Dictionary::parse_event_t;
          const bool starts = event == Event::object_start || event == Event::array_start;
          // A container starting at `depth` is level `depth` + 1.
          if (starts && static_cast<size_t>(depth) >= platform::kMaxNesting) {
            throw NestedTooDeep{};
          }
          if (depth == 0 && event == Event::array_start) {
            rootIsArray = true;
          } else if (depth == 1 && event == Event::key && !rootIsArray) {
            member = value.get<std::string>();
            inRecordArray = false;
          } else if (depth == 1 && event == Event::array_start && !rootIsArray &&
                     member == kRootProperty) {
            inRecordArray = true;
          }
          const bool element = starts || event == Event::value;
          if (element && ((rootIsArray && depth == 1) || (inRecordArray && depth == 2)) &&
              ++count > most) {
            throw TooManyRecords{};
          }
          return true;
        });
  } catch (const NestedTooDeep&) {
    return {error(400, "nested deeper than " + std::to_string(platform::kMaxNesting) + " levels"),
            {}};
  } catch (const TooManyRecords&) {
    return {error(413, "more than " + std::to_string(most) + " records"), {}};
  } catch (const Dictionary::exception&) {
    return {error(400, "no location records"), {}};
  }
  const Dictionary* records = nullptr;
  Dictionary single = Dictionary::array();
  if (parsed.is_object() && parsed.contains(kRootProperty)) {
    const Dictionary& posted = parsed[kRootProperty];
    if (posted.is_array()) {
      records = &posted;
    } else {
      single.push_back(posted);
      records = &single;
    }
  } else if (parsed.is_array()) {
    records = &parsed;
  }
  if (records == nullptr || records->empty()) {
    return {error(400, "no location records"), {}};
  }
  Outcome outcome;
  outcome.records.reserve(records->size());
  for (const Dictionary& record : *records) {
    // `find` answers `end()` for a record that is no object.
    auto uuid = record.find("uuid");
    if (uuid == record.end() || !uuid->is_string()) {
      return {error(400, "a location record is an object with a string \"uuid\""), {}};
    }
    outcome.records.push_back({uuid->get<std::string>(), record.dump()});
  }
  return outcome;
}

}  // namespace velmora
