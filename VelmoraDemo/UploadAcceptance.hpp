#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The rules by which the receiving server takes a post, apart from the
// network: what its header must say before any of its body is read, and
// what its body must hold for its records to be stored. Pure and immutable:
// safe from any thread.
class UploadAcceptance {
 public:
  // What the server answers: the status and a JSON body.
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  // One location record to store: its uuid and its JSON text as posted.
  struct Record {
    std::string uuid;
    std::string text;
  };
  // Either the records of a body, in order, or the answer refusing it.
  struct Outcome {
    std::optional<Answer> refusal;
    std::vector<Record> records;
  };

  // Bytes of the smallest record the engine can post: an object holding
  // nothing but its 36-character uuid, `{"uuid":"..."}`, and the comma that
  // parts it from the next.
  static constexpr size_t kSmallestRecordBytes = 48;

  // Posts must carry "Authorization: Bearer `token`" and at most `bodyBytes`
  // of body.
  UploadAcceptance(std::string token, size_t bodyBytes);

  // What a request's header says, as far as the rules read it; the server
  // fills it from its parser, so that these rules need no network library.
  struct Head {
    bool post = false;
    bool transferEncoding = false;
    std::string_view authorization;
    // As it stands in the header, checked by the parser for form and
    // uniqueness; empty when there is none.
    std::string_view contentLength;
  };

  // Judges a request by its header alone: 405 for a method other than POST,
  // 401 without the token, 411 for a Transfer-Encoding, 413 for a declared
  // body above the limit. None when the body is to be read.
  std::optional<Answer> judgeHeader(const Head& head) const;

  // The location records of a body: `{"location": record}`,
  // `{"location": [records]}` or `[records]`. Refused with 400 when the body
  // is no JSON, nests deeper than `platform::kMaxNesting`, holds no record,
  // or holds a record that is not an object with a string "uuid" (then none
  // of it is taken); with 413 when it holds more than `maxRecords()`.
  // Parsing stops at the first level or record beyond the bounds, so what a
  // body costs is bounded by them.
  Outcome acceptBody(const std::string& body) const;

  // Most records a post may carry. The engine posts at most `maxBatchSize`
  // records at a time, and every record it holds when that is -1 (the
  // setting has no largest value), so its largest batch is bounded only by
  // the body limit: `bodyBytes` / `kSmallestRecordBytes`, 1,398,101 for the
  // server's 64 MiB. A post of more cannot come from the engine.
  size_t maxRecords() const { return bodyBytes_ / kSmallestRecordBytes; }

  static Answer error(unsigned status, const std::string& message);

 private:
  std::string authorization_;
  size_t bodyBytes_;
};

}  // namespace velmora
