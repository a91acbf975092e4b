#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/UI/ViewController.hpp"

namespace platform {

// The mail composer: a screen, presented from a view controller, that holds
// a message for the user to send. This device has no mail account; "sending"
// writes the message, attachments included, as one RFC 5322 file (MIME
// multipart, CRLF lines) into the outbox folder, from where a mail client or
// the developer can take it. Unless switched off, the stand-in user sends as
// soon as the composer appears; tests switch that off and finish it
// themselves. The delegate, which must outlive the composer, hears how it
// ended. Main thread only, apart from the static settings (any thread).
class MailComposer : public ViewController {
 public:
  enum class Result { Cancelled, Saved, Sent, Failed };

  struct Attachment {
    std::vector<uint8_t> data;
    std::string mimeType;
    std::string fileName;
  };

  // Hears how a composer ended; it usually dismisses the composer.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Called on the main thread; `error` is set when the result is Failed.
    virtual void mailComposeControllerDidFinish(MailComposer& composer, Result result,
                                                const std::optional<Error>& error) = 0;
  };

  MailComposer();

  // Whether mail can be sent: true while an outbox folder is in use, unless a
  // test says otherwise.
  static bool canSendMail();
  static void setCanSendMailForTesting(std::optional<bool> canSend);
  // The folder sent messages go to; by default "Outbox" under the app's root
  // folder. Empty turns sending off.
  static void setOutboxDirectory(std::optional<std::filesystem::path> folder);
  static std::optional<std::filesystem::path> outboxDirectory() EXCLUDES(settingsMutex_);
  // Whether the composer sends by itself once presented (default true).
  static void setSendsOnAppearance(bool sends);

  void setDelegate(Delegate* delegate) { delegate_ = delegate; }
  void setSubject(std::string subject) { subject_ = std::move(subject); }
  void setToRecipients(std::vector<std::string> recipients) { recipients_ = std::move(recipients); }
  void setMessageBody(std::string body, bool isHTML);
  void addAttachmentData(std::vector<uint8_t> data, std::string mimeType, std::string fileName);

  const std::string& subject() const { return subject_; }
  const std::vector<std::string>& toRecipients() const { return recipients_; }
  const std::string& messageBody() const { return body_; }
  bool isBodyHTML() const { return bodyIsHTML_; }
  const std::vector<Attachment>& attachments() const { return attachments_; }
  // Where `send` wrote the message, once it did.
  const std::optional<std::filesystem::path>& sentFile() const { return sentFile_; }

  // The message as it is written to the outbox. Header fields never carry a
  // line break taken from the caller's text.
  std::string rfc5322Message() const;

  // What the user's Send does: writes the message into the outbox (file mode
  // 0600, by atomic rename) and finishes with Sent, or with Failed and an
  // error when there is no outbox or the file cannot be written.
  void send();
  // Finishes as if the user had chosen `result`; tests use it.
  void finishForTesting(Result result, std::optional<Error> error = std::nullopt);

 protected:
  void didAppear() override;

 private:
  void finish(Result result, std::optional<Error> error);

  static platform::Mutex settingsMutex_;
  static std::optional<bool> canSendOverride_ GUARDED_BY(settingsMutex_);
  static bool outboxSet_ GUARDED_BY(settingsMutex_);
  static std::optional<std::filesystem::path> outbox_ GUARDED_BY(settingsMutex_);
  static bool sendsOnAppearance_ GUARDED_BY(settingsMutex_);

  Delegate* delegate_ = nullptr;
  std::string subject_;
  std::vector<std::string> recipients_;
  std::string body_;
  bool bodyIsHTML_ = false;
  std::vector<Attachment> attachments_;
  std::optional<std::filesystem::path> sentFile_;
  bool finished_ = false;
};

}  // namespace platform
