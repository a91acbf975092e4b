/*
 * Drives the engine through a JWT token refresh and location uploads at verbose log level, then
 * mails the log and uploads it. It gathers every text a secret could reach: the mail body and its
 * inflated attachments, the outbox files, the log query, every file under the test folder except
 * the keychain, and each log upload's body with its inflated log file. The test then checks that
 * none of them holds any secret's tail. The fixture points the mail composer at an outbox with
 * sending on appearance off, and restores those settings in reverse order on teardown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "Platform/UI/MailComposer.hpp"
#include "Platform/UI/ViewController.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"
#include "tests/support/Gunzip.hpp"

namespace gx {
namespace {

using platform::MailComposer;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

// Reads the whole file as bytes, so gzip or CBOR content survives; a file that cannot be opened
// yields an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScriptedReply jsonReply(int status, std::string body = "") {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

// The gzip part of a log upload's multipart body, inflated.
std::optional<std::string> uploadedLog(const std::string& body) {
  const std::string name = "filename=\"trailkeep.log.gz\"";
  // The part is located by its filename header; its data starts after the first blank line
  // following it and ends at the body's last "\r\n--", the closing boundary.
  const size_t part = body.find(name);
  if (part == std::string::npos) {
    return std::nullopt;
  }
  const size_t start = body.find("\r\n\r\n", part);
  const size_t end = body.rfind("\r\n--");
  // Guards against a reversed range: with the header ending at 100, data begins at 104, so an end
  // before 104 means no data.
  if (start == std::string::npos || end == std::string::npos || end < start + 4) {
    return std::nullopt;
  }
  return testsupport::gunzip(std::vector<uint8_t>(body.begin() + static_cast<long>(start) + 4,
                                                  body.begin() + static_cast<long>(end)));
}

class EngineSecretsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    MailComposer::setOutboxDirectory(dir_ / "outbox");
    // Not sending on appearance leaves the composer presented, so the test can read its body and
    // attachments before calling send itself.
    MailComposer::setSendsOnAppearance(false);
    MailComposer::setCanSendMailForTesting(true);
  }
  void TearDown() override {
    MailComposer::setCanSendMailForTesting(std::nullopt);
    MailComposer::setSendsOnAppearance(true);
    MailComposer::setOutboxDirectory(std::nullopt);
    EngineTest::TearDown();
  }
};

// Tokens and an "Authorization" header go to the servers that need them and
// nowhere else: not into the log database, user defaults, a mailed log or
// an uploaded one, whatever the log level. Redacted forms keep at most the
// first five characters, so each secret is looked for without them.
TEST_F(EngineSecretsTest, SecretsStayOutOfLogsDefaultsMailAndUploads) {
  const std::string accessToken = "acc01-7f3a9c2e5b8d4f1a";
  const std::string refreshToken = "ref01-c4e8a2f6b9d3e7a1";
  const std::string renewedToken = "new01-91b3d5f7a2c4e6b8";
  const std::string headerSecret = "hdr01-5e7c9a1b3d5f7e9c";
  const std::vector<std::string> secrets = {accessToken, refreshToken, renewedToken, headerSecret};

  server_.setHandler([&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.path == "/token") {
      // The renewed token expires in 60 s, and its Authorization value is the only one the handler
      // below accepts.
      return jsonReply(200, R"({"access_token": ")" + renewedToken + R"(", "expires_in": 60})");
    }
    if (r.path == "/locations") {
      // The first token is refused once, so the refresh runs too.
      const bool renewed = r.headers.valueOr("Authorization") == "Bearer " + renewedToken;
      // Any other Authorization, including the first access token, gets 401, which makes the
      // engine refresh.
      return jsonReply(renewed ? 200 : 401);
    }
    return jsonReply(200);
  });
  // A threshold of 0 uploads each record as it comes; log level 5 logs as much as possible, so any
  // leak would show.
  configureAndReady({{"url", server_.url("/locations")},
                     {"autoSync", true},
                     {"autoSyncThreshold", 0},
                     {"distanceFilter", 10},
                     {"logLevel", 5},
                     {"headers", {{"Authorization", "Basic " + headerSecret}}},
                     {"authorization",
                      {{"strategy", "JWT"},
                       {"accessToken", accessToken},
                       {"refreshToken", refreshToken},
                       {"refreshUrl", server_.url("/token")},
                       {"refreshPayload",
                        {{"grant_type", "refresh_token"}, {"refresh_token", "{refreshToken}"}}}}}});
  // emailLog presents the composer on this controller; it is read back below through
  // presentedViewController.
  engine().setViewController(std::make_shared<platform::ViewController>("root"));
  listen();
  engine().start();
  loop().runUntilIdle();
  engine().changePace(true);
  feed(fixAt(0, 5, 10));
  // Sixty one-second fixes at 10 m/s move the device 600 m east, well past the 10 m distance
  // filter.
  drive(0, 10, 60);
  drain();

  // The secrets were in use: the refresh posted the refresh token and the
  // renewed token reached the upload server.
  const auto used = [&] {
    bool refreshed = false;
    bool delivered = false;
    for (const RecordedRequest& r : server_.requests()) {
      refreshed |= r.path == "/token" && r.body.find(refreshToken) != std::string::npos;
      delivered |=
          r.path == "/locations" && r.headers.valueOr("Authorization") == "Bearer " + renewedToken;
    }
    // An empty location store means every record was accepted with the renewed token.
    return refreshed && delivered && LocationDAO::sharedInstance().getCount() == 0;
  };
  ASSERT_TRUE(loop().runUntil(used, 60));
  drain();

  bool mailed = false;
  engine().emailLog(
      "ops@example.com", LogQuery(), [&] { mailed = true; },
      [](const std::string& error) { ADD_FAILURE() << error; });
  ASSERT_TRUE(loop().runUntil([&] { return mailed; }, 60));
  auto composer =
      std::dynamic_pointer_cast<MailComposer>(engine().viewController()->presentedViewController());
  ASSERT_TRUE(composer);
  std::vector<std::pair<std::string, std::string>> places;
  places.emplace_back("mail body", composer->messageBody());
  for (const auto& attachment : composer->attachments()) {
    auto text = testsupport::gunzip(attachment.data);
    ASSERT_TRUE(text);
    places.emplace_back("mailed log", *text);
  }
  composer->send();
  // Answered on the engine's background queue.
  std::atomic<bool> uploaded{false};
  engine().uploadLog(
      server_.url("/logs"), LogQuery(), [&] { uploaded = true; },
      [](const std::string& error) { ADD_FAILURE() << error; });
  ASSERT_TRUE(loop().runUntil([&] { return uploaded.load(); }, 60));
  drain();
  // Waits for pending log writes and flushes the defaults, so the files scanned below hold
  // everything written.
  GXLog::sharedInstance().dbLogger()->waitIdle();
  platform::UserDefaults::standard().synchronize();

  // Everything else to look in, by where it came from.
  const std::string logText = GXLog::sharedInstance().getLog(LogQuery());
  // Without logged uploads, the absence of secrets in the log would prove nothing.
  ASSERT_NE(logText.find("/locations"), std::string::npos);  // the uploads were logged
  places.emplace_back("log query", logText);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // The keychain file is where the tokens belong.
    if (entry.is_regular_file() && entry.path().filename() != "keychain.cbor") {
      places.emplace_back(entry.path().string(), readFile(entry.path()));
    }
  }
  size_t mails = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "outbox")) {
    ++mails;
    const std::string mail = readFile(entry.path());
    places.emplace_back("mail " + entry.path().filename().string(), mail);
  }
  EXPECT_EQ(mails, 1u);
  size_t logUploads = 0;
  for (const RecordedRequest& r : server_.requests()) {
    if (r.path == "/logs") {
      ++logUploads;
      places.emplace_back("log upload", r.body);
      auto log = uploadedLog(r.body);
      ASSERT_TRUE(log);
      places.emplace_back("uploaded log file", *log);
    }
  }
  EXPECT_EQ(logUploads, 1u);
  // Confirms the defaults file existed and so was among the files scanned.
  ASSERT_TRUE(std::filesystem::exists(dir_ / "defaults.cbor"));

  for (const auto& [where, text] : places) {
    for (const std::string& secret : secrets) {
      // Searching without the first five characters catches redacted forms too:
      // "acc01-7f3a9c2e5b8d4f1a" is sought as "-7f3a9c2e5b8d4f1a". On failure the message shows up
      // to 300 characters starting 200 before the match, or from 0 when the match is nearer the
      // start.
      EXPECT_EQ(text.find(secret.substr(5)), std::string::npos)
          << "a secret (" << secret << ") is in " << where << ": "
          << text.substr(text.find(secret.substr(5)) > 200 ? text.find(secret.substr(5)) - 200 : 0,
                         300);
    }
  }
}

}  // namespace
}  // namespace gx
