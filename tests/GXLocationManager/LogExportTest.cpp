/*
 * Tests the log facade's export paths: gzip compression, device facts, finding the topmost view
 * controller, mailing the log through a mail composer and uploading it as multipart form data. The
 * fixture roots paths in a temporary home, resets defaults, configuration and the facade, sets log
 * level 3, fixes the device facts, and makes the mail composer write to an outbox without sending
 * when shown. Outcome gathers success and failure callbacks from whichever thread calls them, and
 * wait pumps the main loop for up to 30 s until one arrives. expectedLogText drains the database
 * logger first, so the text compared is what an export reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/DeviceFacts.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/UI/MailComposer.hpp"
#include "Platform/UI/NavigationController.hpp"
#include "tests/support/Gunzip.hpp"
#include "tests/support/LocalHttpServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using gx::GXLog;
using gx::LogQuery;
using platform::MailComposer;
using platform::NavigationController;
using platform::ViewController;

using testsupport::gunzip;

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Outcome of one export call, filled from whichever thread calls back.
struct Outcome {
  // Success callbacks only count, so an atomic suffices; failure texts go into a vector and need
  // the mutex.
  std::atomic<int> successes{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  // True once either callback has run, so wait stops on a success or a failure alike.
  bool done() {
    std::lock_guard lock(mutex);
    return successes.load() > 0 || !failures.empty();
  }
  GXLog::Callback success() {
    return [this] { ++successes; };
  }
  GXLog::FailureCallback failure() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex);
      failures.push_back(error);
    };
  }
  std::string failure0() {
    std::lock_guard lock(mutex);
    return failures.empty() ? std::string() : failures[0];
  }
};

class LogExportTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::Paths::shared().useRoot(home.path());
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    gx::GXConfig::resetForTesting();
    GXLog::resetForTesting();
    GXLog& log = GXLog::sharedInstance();
    log.setSystemLogEnabled(false);
    gx::GXConfig::sharedInstance().updateWithDictionary({{"logLevel", 3}});
    log.configure();
    auto& device = platform::DeviceFacts::shared();
    device.setModel("TestPhone 9");
    device.setSystemName("Linux");
    device.setSystemVersion("6.1.0");
    MailComposer::setOutboxDirectory(outbox.path());
    MailComposer::setSendsOnAppearance(false);
    MailComposer::setCanSendMailForTesting(true);
  }
  void TearDown() override {
    // Waits for queued background export work before configuration, device facts and the facade
    // are reset under it.
    gx::GXQueue::sharedInstance().waitBackgroundIdle();
    MailComposer::setCanSendMailForTesting(std::nullopt);
    MailComposer::setSendsOnAppearance(true);
    MailComposer::setOutboxDirectory(std::nullopt);
    platform::DeviceFacts::shared().resetForTesting();
    GXLog::resetForTesting();
    gx::GXConfig::resetForTesting();
    platform::Paths::shared().useSystemRoot();
    VirtualTimeTest::TearDown();
  }

  // Pumps main until the export called back.
  void wait(Outcome& outcome) {
    // runUntil gives up after 30 s; the assertion then fails the test instead of letting it hang.
    ASSERT_TRUE(loop().runUntil([&] { return outcome.done(); }, 30));
  }
  std::string expectedLogText() {
    GXLog::sharedInstance().dbLogger()->waitIdle();
    return GXLog::sharedInstance().getLog(LogQuery());
  }

  testsupport::TempDir home;
  testsupport::TempDir outbox;
};

TEST_F(LogExportTest, GzipRoundTripsAndStartsWithTheMagicBytes) {
  // A fixed seed makes the 100000 noise bytes the same on every run.
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  for (char& c : noise) {
    c = static_cast<char>(random());
  }
  for (const std::string& input : {std::string(), std::string("hello log\n"), noise}) {
    auto compressed = GXLog::gzip(input);
    ASSERT_TRUE(compressed);
    // Even the empty string gives at least 18 bytes, the 10-byte gzip header plus the 8-byte
    // trailer, and every output starts with the gzip magic bytes.
    ASSERT_GE(compressed->size(), 18u) << "header and trailer even for nothing";
    EXPECT_EQ((*compressed)[0], 0x1f);
    EXPECT_EQ((*compressed)[1], 0x8b);
    EXPECT_EQ(gunzip(*compressed), input);
  }
  // Noise does not compress: the output grew past the first 16 KiB buffer.
  EXPECT_GT(GXLog::gzip(noise)->size(), 100000u);
}

TEST_F(LogExportTest, DeviceInfoNamesTheFourFacts) {
  EXPECT_EQ(GXLog::deviceInfo(), platform::Dictionary::parse(R"({"model": "TestPhone 9",
      "platform": "Linux", "manufacturer": "Apple", "version": "6.1.0"})"));
}

// topViewController follows presented controllers and, for a navigation controller, its last
// pushed one; a null root or an empty stack gives nullptr.
TEST_F(LogExportTest, TopViewControllerFollowsPresentationsAndNavigationStacks) {
  auto root = std::make_shared<ViewController>("root");
  EXPECT_EQ(GXLog::topViewController(root), root);
  EXPECT_EQ(GXLog::topViewController(nullptr), nullptr);

  auto pushed = std::make_shared<ViewController>("pushed");
  auto navigation =
      std::make_shared<NavigationController>(std::vector<std::shared_ptr<ViewController>>{
          std::make_shared<ViewController>("first"), pushed});
  ASSERT_TRUE(root->present(navigation, false));
  EXPECT_EQ(GXLog::topViewController(root), pushed);
  auto sheet = std::make_shared<ViewController>("sheet");
  ASSERT_TRUE(pushed->present(sheet, false));
  EXPECT_EQ(GXLog::topViewController(root), sheet);
  navigation->setViewControllers({});
  EXPECT_EQ(GXLog::topViewController(root), nullptr);
}

TEST_F(LogExportTest, MailChecksFailAtOnceOnTheCallingThread) {
  GXLogInfo("something");
  Outcome noRoot;
  // With no root view controller the failure comes back synchronously, before any loop is pumped.
  GXLog::sharedInstance().emailLog("ops@example.com", LogQuery(), nullptr, noRoot.success(),
                                   noRoot.failure());
  EXPECT_EQ(noRoot.failure0(), "ROOT_VIEW_CONTROLLER_NOT_FOUND");

  MailComposer::setCanSendMailForTesting(false);
  auto root = std::make_shared<ViewController>();
  Outcome noMail;
  GXLog::sharedInstance().emailLog("ops@example.com", LogQuery(), root, noMail.success(),
                                   noMail.failure());
  EXPECT_EQ(noMail.failure0(), "CANNOT_SEND_MAIL");
  // Nothing was queued and nothing is shown.
  gx::GXQueue::sharedInstance().waitBackgroundIdle();
  loop().runUntilIdle();
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(noRoot.successes + noMail.successes, 0);
}

TEST_F(LogExportTest, MailIsPresentedFromTheTopOfTheNavigationStack) {
  GXLogInfo("Tracking {}", "started");
  GXLogWarn("Low accuracy");
  const std::string logText = expectedLogText();
  ASSERT_NE(logText.find("Tracking started"), std::string::npos);

  auto root = std::make_shared<ViewController>("root");
  auto top = std::make_shared<ViewController>("top");
  auto navigation =
      std::make_shared<NavigationController>(std::vector<std::shared_ptr<ViewController>>{top});
  ASSERT_TRUE(root->present(navigation, false));

  Outcome outcome;
  GXLog::sharedInstance().emailLog("ops@example.com", LogQuery(), root, outcome.success(),
                                   outcome.failure());
  // The composer is presented on the top of the navigation stack, not on root; the body is JSON
  // carrying the configured logLevel of 3.
  wait(outcome);
  EXPECT_EQ(outcome.successes, 1);
  auto composer = std::dynamic_pointer_cast<MailComposer>(top->presentedViewController());
  ASSERT_TRUE(composer);
  EXPECT_TRUE(composer->wasPresentedAnimated());
  EXPECT_EQ(composer->subject(), "Trail Keep log");
  EXPECT_EQ(composer->toRecipients(), std::vector<std::string>{"ops@example.com"});
  EXPECT_FALSE(composer->isBodyHTML());
  auto body = platform::Dictionary::parse(composer->messageBody());
  EXPECT_EQ(body["logLevel"], 3);
  ASSERT_EQ(composer->attachments().size(), 1u);
  const auto& attachment = composer->attachments()[0];
  EXPECT_EQ(attachment.mimeType, "application/gzip");
  EXPECT_EQ(attachment.fileName, "trailkeep.log.gz");
  auto attached = gunzip(attachment.data);
  ASSERT_TRUE(attached);
  // The attachment need only start with the log text read earlier, since lines logged after that
  // read may follow it.
  EXPECT_EQ(attached->substr(0, logText.size()), logText);

  // The user sends: the log facade dismisses the composer.
  composer->send();
  EXPECT_EQ(top->presentedViewController(), nullptr);
  ASSERT_TRUE(composer->sentFile());
  EXPECT_TRUE(std::filesystem::exists(*composer->sentFile()));
}

// A setting holding bytes that are not UTF-8 still gives a mail body.
TEST_F(LogExportTest, MailBodyWithTextThatIsNotUtf8) {
  // The invalid byte reaches the body as the UTF-8 replacement character, so the body still parses
  // as JSON.
  gx::GXConfig::sharedInstance().updateWithDictionary(
      {{"httpRootProperty", std::string("loc\xff")}});
  auto root = std::make_shared<ViewController>("root");
  Outcome outcome;
  GXLog::sharedInstance().emailLog("ops@example.com", LogQuery(), root, outcome.success(),
                                   outcome.failure());
  wait(outcome);
  EXPECT_EQ(outcome.successes, 1);
  auto composer = std::dynamic_pointer_cast<MailComposer>(root->presentedViewController());
  ASSERT_TRUE(composer);
  auto body = platform::Dictionary::parse(composer->messageBody());
  EXPECT_EQ(body["httpRootProperty"], "loc\xef\xbf\xbd");
}

// A navigation controller with no controllers is on top, so the export fails with
// TOP_VIEW_CONTROLLER_NOT_FOUND after going through the queue.
TEST_F(LogExportTest, MailWithAnEmptyNavigationStackOnTopFails) {
  auto root = std::make_shared<ViewController>();
  ASSERT_TRUE(root->present(std::make_shared<NavigationController>(), false));
  Outcome outcome;
  GXLog::sharedInstance().emailLog("ops@example.com", LogQuery(), root, outcome.success(),
                                   outcome.failure());
  wait(outcome);
  EXPECT_EQ(outcome.failure0(), "TOP_VIEW_CONTROLLER_NOT_FOUND");
  EXPECT_EQ(outcome.successes, 0);
}

TEST_F(LogExportTest, UploadSendsTheExactMultipartBody) {
  testsupport::LocalHttpServer server;
  server.setDefaultReply({200});
  GXLogInfo("upload me {}", 1);
  const std::string logText = expectedLogText();

  Outcome outcome;
  GXLog::sharedInstance().uploadLog(server.url("/logs"), LogQuery(), outcome.success(),
                                    outcome.failure());
  wait(outcome);
  EXPECT_EQ(outcome.successes, 1);
  ASSERT_EQ(server.requestCount(), 1u);
  auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/logs");
  EXPECT_EQ(request.headers.valueOr("Content-Type"),
            "multipart/form-data; boundary=trailkeep-multipart-boundary");
  // Content-Length must match the body actually received.
  EXPECT_EQ(request.headers.valueOr("Content-Length"), std::to_string(request.body.size()));

  const std::string& body = request.body;
  // The expected layout: the configuration JSON as the state part, the four device facts as
  // fields, then the gzip file part; the tail is the closing boundary.
  const std::string head =
      "--trailkeep-multipart-boundary\r\n"
      "Content-Disposition: form-data; name=state\r\n\r\n" +
      gx::GXConfig::sharedInstance().toJson() +
      "\r\n"
      "--trailkeep-multipart-boundary\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\nTestPhone 9\r\n"
      "--trailkeep-multipart-boundary\r\n"
      "Content-Disposition: form-data; name=\"platform\"\r\n\r\nLinux\r\n"
      "--trailkeep-multipart-boundary\r\n"
      "Content-Disposition: form-data; name=\"manufacturer\"\r\n\r\nApple\r\n"
      "--trailkeep-multipart-boundary\r\n"
      "Content-Disposition: form-data; name=\"version\"\r\n\r\n6.1.0\r\n"
      "--trailkeep-multipart-boundary\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"trailkeep.log.gz\"\r\n"
      "Content-Type: application/gzip\r\n\r\n";
  const std::string tail = "\r\n--trailkeep-multipart-boundary--\r\n";
  ASSERT_GT(body.size(), head.size() + tail.size());
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  // The bytes between head and tail are the whole gzip attachment, and they must unpack to the
  // log.
  auto log = gunzip(bytesOf(body.substr(head.size(), body.size() - head.size() - tail.size())));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->substr(0, logText.size()), logText);
}

TEST_F(LogExportTest, UploadStatusDecidesTheOutcome) {
  testsupport::LocalHttpServer server;
  struct Case {
    int status;
    const char* failure;
  };
  // Only 200, 201 and 204 succeed; any other status, other 2xx ones included, fails with the
  // status number as its text.
  const Case cases[] = {{200, nullptr}, {201, nullptr}, {204, nullptr}, {202, "202"},
                        {203, "203"},   {302, "302"},   {400, "400"},   {500, "500"}};
  for (const auto& c : cases) {
    server.queueReply({c.status});
    Outcome outcome;
    GXLog::sharedInstance().uploadLog(server.url("/"), LogQuery(), outcome.success(),
                                      outcome.failure());
    wait(outcome);
    if (c.failure) {
      EXPECT_EQ(outcome.failure0(), c.failure) << c.status;
      EXPECT_EQ(outcome.successes, 0);
    } else {
      EXPECT_EQ(outcome.successes, 1) << c.status;
    }
  }
}

TEST_F(LogExportTest, UploadWithoutAnyReplyFailsAsZero) {
  // None of these gets an HTTP reply: a closed port, two non-HTTP schemes and an unparsable URL;
  // each fails with "0".
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort()) + "/",
      "ftp://127.0.0.1/logs",
      "file:///etc/passwd",
      "not a url",
  };
  for (const auto& url : urls) {
    Outcome outcome;
    GXLog::sharedInstance().uploadLog(url, LogQuery(), outcome.success(), outcome.failure());
    wait(outcome);
    EXPECT_EQ(outcome.failure0(), "0") << url;
  }
}

// An export whose log is read after termination began (queued behind other
// long work) fails with the cut and hands nothing out: no post, no mail.
TEST_F(LogExportTest, AnExportReadAfterTerminationBeganIsCut) {
  testsupport::LocalHttpServer server;
  GXLogInfo("before termination");
  auto root = std::make_shared<ViewController>("root");
  std::promise<void> release;
  auto released = release.get_future().share();
  // The long task holds up to 60 s, so both exports are queued behind it and read the log only
  // after termination begins.
  gx::GXQueue::sharedInstance().runLongWork(
      [released] { released.wait_for(std::chrono::seconds(60)); });
  Outcome upload;
  GXLog::sharedInstance().uploadLog(server.url("/logs"), LogQuery(), upload.success(),
                                    upload.failure());
  Outcome mail;
  GXLog::sharedInstance().emailLog("ops@example.com", LogQuery(), root, mail.success(),
                                   mail.failure());
  // Committing and closing the database logger begins termination while both exports still wait,
  // so when released they read and fail with kReadCut.
  ASSERT_TRUE(GXLog::sharedInstance().dbLogger()->commitAndCloseWithin(60));
  release.set_value();
  wait(upload);
  wait(mail);
  EXPECT_EQ(upload.failure0(), GXLog::kReadCut);
  EXPECT_EQ(mail.failure0(), GXLog::kReadCut);
  EXPECT_EQ(upload.successes + mail.successes, 0);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // One asked for afterwards reads the whole log again.
  Outcome later;
  // An export asked for after that reads the log again and succeeds.
  GXLog::sharedInstance().uploadLog(server.url("/logs"), LogQuery(), later.success(),
                                    later.failure());
  wait(later);
  EXPECT_EQ(later.successes, 1);
}

TEST_F(LogExportTest, UploadDuringASaveShipsTheLogNotTheBusyText) {
  testsupport::LocalHttpServer server;
  auto database = GXLog::sharedInstance().dbLogger();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  // The observer holds only the first save open; exchange makes that choice once even if saves run
  // on different threads.
  database->setSaveObserverForTesting([&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });
  GXLogInfo("in the middle of a save");
  GXLog::sharedInstance().commit();
  entered.get_future().wait();
  // While the save is held, getLog answers with the busy text; the upload started next must wait
  // for the save and ship the real log.
  EXPECT_EQ(GXLog::sharedInstance().getLog(LogQuery()), gx::GXDBLogger::kBusyText);

  Outcome outcome;
  GXLog::sharedInstance().uploadLog(server.url("/"), LogQuery(), outcome.success(),
                                    outcome.failure());
  release.set_value();
  wait(outcome);
  ASSERT_EQ(server.requestCount(), 1u);
  const std::string body = server.requests()[0].body;
  const std::string marker = "Content-Type: application/gzip\r\n\r\n";
  size_t at = body.find(marker) + marker.size();
  // 36 is the length of the closing boundary line that ends the body, the tail checked in
  // UploadSendsTheExactMultipartBody.
  auto log = gunzip(bytesOf(body.substr(at, body.size() - at - 36)));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("in the middle of a save"), std::string::npos);
  EXPECT_EQ(log->find("busy"), std::string::npos);
  // Clears the observer, since its lambda refers to this test's locals, which are gone after it
  // returns.
  database->setSaveObserverForTesting(nullptr);
}

}  // namespace
