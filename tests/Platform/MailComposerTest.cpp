/*
 * Tests a mail composer that does not send anything: it writes the message as an .eml file into a
 * configurable outbox folder and reports the outcome to a delegate once. The fixture roots the
 * standard folders and the outbox in temporary folders and turns on sending as soon as the
 * composer appears. It also clears any forced canSendMail answer, and TearDown restores the static
 * settings. The tests cover presentation driving the send through the main loop, manual finishing
 * when auto-send is off, cleaning of header text, and failure when no usable outbox exists.
 */
#include "Platform/UI/MailComposer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Paths.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {
namespace TRAILKEEP_UNITY_ID {

using platform::MailComposer;

// Records each finish callback and then dismisses the composer, as a real delegate would. The
// first test checks that dismissal through the root's presented controller.
struct RecordingDelegate : MailComposer::Delegate {
  int calls = 0;
  std::optional<MailComposer::Result> result;
  std::optional<platform::Error> error;
  void mailComposeControllerDidFinish(MailComposer& composer, MailComposer::Result r,
                                      const std::optional<platform::Error>& e) override {
    ++calls;
    result = r;
    error = e;
    composer.dismiss(true);
  }
};

class MailComposerTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::Paths::shared().useRoot(home.path());
    MailComposer::setOutboxDirectory(outbox.path());
    MailComposer::setSendsOnAppearance(true);
    // nullopt drops any forced answer, so canSendMail goes back to checking the outbox.
    MailComposer::setCanSendMailForTesting(std::nullopt);
  }
  void TearDown() override {
    MailComposer::setOutboxDirectory(std::nullopt);
    MailComposer::setSendsOnAppearance(true);
    platform::Paths::shared().useSystemRoot();
    VirtualTimeTest::TearDown();
  }

  // Each call makes a new composer bound to the fixture delegate, with one recipient, a subject, a
  // two-line plain body and a four-byte gzip attachment.
  std::shared_ptr<MailComposer> composer() {
    auto mail = std::make_shared<MailComposer>();
    mail->setDelegate(&delegate);
    mail->setSubject("Trail Keep log");
    mail->setToRecipients({"ops@example.com"});
    mail->setMessageBody("line one\nline two", false);
    mail->addAttachmentData({0x1f, 0x8b, 0x00, 0xff}, "application/gzip", "trailkeep.log.gz");
    return mail;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testsupport::TempDir home;
  testsupport::TempDir outbox;
  RecordingDelegate delegate;
};

TEST_F(MailComposerTest, PresentedComposerSendsIntoTheOutboxAndFinishesOnce) {
  auto root = std::make_shared<platform::ViewController>();
  auto mail = composer();
  // Presenting alone does not send; the send is queued for the loop to run after the composer
  // appears.
  ASSERT_TRUE(root->present(mail, true));
  EXPECT_EQ(delegate.calls, 0) << "sending waits for the composer to appear";
  loop().runUntilIdle();
  ASSERT_EQ(delegate.calls, 1);
  EXPECT_EQ(delegate.result, MailComposer::Result::Sent);
  EXPECT_EQ(root->presentedViewController(), nullptr) << "the delegate dismissed it";
  ASSERT_TRUE(mail->sentFile());
  EXPECT_EQ(mail->sentFile()->parent_path(), outbox.path());
  EXPECT_EQ(mail->sentFile()->extension(), ".eml");
  struct stat info {};
  ASSERT_EQ(::stat(mail->sentFile()->c_str(), &info), 0);
  // The saved message is readable and writable only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string message = read(*mail->sentFile());
  EXPECT_NE(message.find("To: ops@example.com\r\n"), std::string::npos);
  EXPECT_NE(message.find("Subject: Trail Keep log\r\n"), std::string::npos);
  EXPECT_NE(message.find("Date: Wed, 16 Dec 2026 08:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(message.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  // base64 of "line one\nline two" and of the four attachment bytes.
  EXPECT_NE(message.find("bGluZSBvbmUKbGluZSB0d28=\r\n"), std::string::npos);
  EXPECT_NE(message.find("Content-Type: application/gzip; name=\"trailkeep.log.gz\"\r\n"),
            std::string::npos);
  EXPECT_NE(message.find("Content-Disposition: attachment; filename=\"trailkeep.log.gz\"\r\n"),
            std::string::npos);
  EXPECT_NE(message.find("H4sA/w==\r\n"), std::string::npos);
  // The message ends with the closing MIME boundary marker.
  EXPECT_EQ(message.substr(message.size() - 4), "--\r\n");

  // A second finish is ignored, so the delegate is told only once.
  mail->finishForTesting(MailComposer::Result::Cancelled);
  EXPECT_EQ(delegate.calls, 1);
}

TEST_F(MailComposerTest, TestsFinishTheComposerThemselvesWhenAutoSendIsOff) {
  // With auto-send off, appearing does nothing and the test must finish the composer itself.
  MailComposer::setSendsOnAppearance(false);
  auto root = std::make_shared<platform::ViewController>();
  auto mail = composer();
  ASSERT_TRUE(root->present(mail, true));
  loop().runUntilIdle();
  EXPECT_EQ(delegate.calls, 0);
  EXPECT_EQ(root->presentedViewController(), mail);
  mail->finishForTesting(MailComposer::Result::Cancelled);
  EXPECT_EQ(delegate.result, MailComposer::Result::Cancelled);
  // A cancelled composer writes nothing into the outbox.
  EXPECT_FALSE(mail->sentFile());
  EXPECT_TRUE(std::filesystem::is_empty(outbox.path()));
}

TEST_F(MailComposerTest, HeaderFieldsCannotBeSplitByTheCallersText) {
  auto mail = composer();
  mail->setSubject("Log\r\nBcc: victim@example.com");
  mail->setToRecipients({"a@example.com\nX-Injected: 1", "b@example.com"});
  // Built without being presented, so the message text can be inspected directly.
  std::string message = mail->rfc5322Message();
  EXPECT_EQ(message.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(message.find("\nX-Injected"), std::string::npos);
  // A line break inside a recipient becomes a single space, and the text stays inside the To
  // field.
  EXPECT_NE(message.find("To: a@example.com X-Injected: 1, b@example.com\r\n"), std::string::npos);
  // A non-ASCII subject is written as an RFC 2047 encoded word in UTF-8 and base64.
  mail->setSubject("Fahrtenbuch \xc3\xbc");
  EXPECT_NE(mail->rfc5322Message().find("Subject: =?UTF-8?B?RmFocnRlbmJ1Y2ggw7w=?=\r\n"),
            std::string::npos);
}

TEST_F(MailComposerTest, CanSendMailFollowsTheOutboxAndFailsWithoutOne) {
  // With the fixture's outbox set and no forced answer, sending is possible.
  EXPECT_TRUE(MailComposer::canSendMail());
  MailComposer::setCanSendMailForTesting(false);
  EXPECT_FALSE(MailComposer::canSendMail());
  MailComposer::setCanSendMailForTesting(std::nullopt);
  MailComposer::setOutboxDirectory(std::nullopt);
  // No outbox and no override make canSendMail false.
  EXPECT_FALSE(MailComposer::canSendMail());
  auto mail = composer();
  // Calling send() anyway finishes with Failed and passes an error to the delegate.
  mail->send();
  EXPECT_EQ(delegate.result, MailComposer::Result::Failed);
  ASSERT_TRUE(delegate.error);
  EXPECT_EQ(delegate.error->domain, "MailComposer");

  // An outbox path that is a file cannot take messages.
  MailComposer::setOutboxDirectory(home.path() / "file");
  std::ofstream(home.path() / "file") << "x";
  RecordingDelegate second;
  auto other = composer();
  other->setDelegate(&second);
  other->send();
  EXPECT_EQ(second.result, MailComposer::Result::Failed);
}

}  // namespace TRAILKEEP_UNITY_ID
}  // namespace
