/*
 * Tests UploadAcceptance::acceptBody by giving each case's body to one acceptance and comparing
 * the outcome's status and the uuids and texts of the records it takes. The first test checks
 * where records are found: under the root's last "location" member, or as the elements of a root
 * array. It checks that each record's text is its bytes as posted, and that broken escapes, bytes
 * that are no UTF-8, trailing bytes and out-of-range numbers refuse the body with 400. The second
 * test sizes an acceptance for two records and checks what counts towards that most.
 */
#include "VelmoraDemo/UploadAcceptance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::UploadAcceptance;

// Room for two records of the smallest form, and no more.
constexpr size_t kTwoRecordsBytes = 2 * UploadAcceptance::kSmallestRecordBytes;

// One body and what acceptBody should give for it; a refused case lists no uuids.
struct Case {
  std::string name;
  std::string body;
  unsigned status;                 // 200 when records are taken
  std::vector<std::string> uuids;  // the records taken, in order
  std::vector<std::string> texts;  // their texts, when the case names them
};

void expectOutcome(const UploadAcceptance& acceptance, const Case& c) {
  const auto outcome = acceptance.acceptBody(c.body);
  // A missing refusal reads as 200, so the 400 and 413 cases pass only when acceptBody returns a
  // refusal with that status.
  EXPECT_EQ(outcome.refusal ? outcome.refusal->status : 200u, c.status) << c.name;
  std::vector<std::string> uuids;
  std::vector<std::string> texts;
  // Records are gathered even from a refused outcome, so a refused case's empty uuids also checks
  // that no records come back beside the refusal.
  for (const auto& record : outcome.records) {
    uuids.push_back(record.uuid);
    texts.push_back(record.text);
  }
  EXPECT_EQ(uuids, c.uuids) << c.name;
  if (!c.texts.empty()) {
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

TEST(UploadAcceptanceTest, EachRecordIsTakenAsPostedWithTheUuidATreeWouldKeep) {
  // The byte size sets maxRecords as size divided by kSmallestRecordBytes, so one mebibyte leaves
  // room for far more records than any case posts.
  const UploadAcceptance acceptance("t", 1 << 20);
  const std::vector<Case> cases = {
      {"texts as posted, blanks and escapes kept",
       "{\"location\": [ {\"uuid\" : \"a\", \"x\": [1, {\"y\": \"}]\\\"\"}] } "
       ",{\"uuid\":\"b\"}\n]}",
       200,
       {"a", "b"},
       {"{\"uuid\" : \"a\", \"x\": [1, {\"y\": \"}]\\\"\"}] }", "{\"uuid\":\"b\"}"}},
      {"a lone record",
       " {\"location\":{\"uuid\":\"c\",\"n\":{}}} ",
       200,
       {"c"},
       {"{\"uuid\":\"c\",\"n\":{}}"}},
      {"a root array",
       "[{\"uuid\":\"d\"},{\"uuid\":\"e\"}]",
       200,
       {"d", "e"},
       {"{\"uuid\":\"d\"}", "{\"uuid\":\"e\"}"}},
      {"a uuid named twice counts as its last",
       "{\"location\":{\"uuid\":1,\"uuid\":\"f\"}}",
       200,
       {"f"},
       {}},
      {"a last uuid that is no string", "{\"location\":{\"uuid\":\"g\",\"uuid\":[]}}", 400, {}, {}},
      {"the root property named twice counts as its last",
       "{\"location\":[1],\"location\":[{\"uuid\":\"h\"}]}",
       200,
       {"h"},
       {}},
      {"a uuid deeper in a record is not its uuid",
       "{\"location\":{\"inner\":{\"uuid\":\"i\"}}}",
       400,
       {},
       {}},
      {"other members' arrays hold no records",
       "{\"other\":[{\"uuid\":\"j\"}],\"location\":[{\"uuid\":\"k\"}],\"more\":[1,2,3]}",
       200,
       {"k"},
       {}},
      {"a pair of escaped halves",
       "[{\"uuid\":\"\\ud83d\\ude00\"}]",
       200,
       {"\xF0\x9F\x98\x80"},
       {}},
      {"an escaped second half alone", "[{\"uuid\":\"l\",\"x\":\"\\udc00\"}]", 400, {}, {}},
      {"an escaped first half alone", "[{\"uuid\":\"m\",\"x\":\"\\ud800\"}]", 400, {}, {}},
      {"bytes that are no UTF-8", "[{\"uuid\":\"n\",\"x\":\"\xC0\x80\"}]", 400, {}, {}},
      {"a NUL after the root", std::string("[{\"uuid\":\"o\"}]\0", 15), 400, {}, {}},
      {"text after the root", "[{\"uuid\":\"p\"}] [", 400, {}, {}},
      {"a number no double holds", "[{\"uuid\":\"q\",\"x\":1e400}]", 400, {}, {}},
  };
  for (const auto& c : cases) {
    expectOutcome(acceptance, c);
  }
}

TEST(UploadAcceptanceTest, OnlyRecordsCountTowardsTheMost) {
  // The most becomes (2 × kSmallestRecordBytes) / kSmallestRecordBytes = 2, as the assertion
  // checks.
  const UploadAcceptance acceptance("t", kTwoRecordsBytes);
  ASSERT_EQ(acceptance.maxRecords(), 2u);
  // In "one more that is no record", the third element 1 draws 413 rather than 400, so the count
  // is judged before the element is judged a record.
  const std::vector<Case> cases = {
      {"as many as the most", "[{\"uuid\":\"a\"},{\"uuid\":\"b\"}]", 200, {"a", "b"}, {}},
      {"one more", "[{\"uuid\":\"a\"},{\"uuid\":\"b\"},{\"uuid\":\"c\"}]", 413, {}, {}},
      {"one more that is no record",
       "{\"location\":[{\"uuid\":\"a\"},{\"uuid\":\"b\"},1]}",
       413,
       {},
       {}},
      {"elements of other members and within records",
       "{\"location\":[{\"uuid\":\"a\",\"x\":[1,2,3]},{\"uuid\":\"b\"}],\"other\":[1,2,3]}",
       200,
       {"a", "b"},
       {}},
  };
  for (const auto& c : cases) {
    expectOutcome(acceptance, c);
  }
}

}  // namespace
