/*
 * Turns a composer's subject, recipients, body and attachments into one MIME multipart message and
 * writes it as an .eml file into an outbox folder. `send` reads the folder from static settings
 * that every composer shares under `settingsMutex_`, builds the text with `rfc5322Message`, writes
 * it through a temporary file and a rename, and then reports through `finish`, which reaches the
 * delegate at most once. `didAppear` calls `send` when sending on appearance is on, so presenting
 * a composer is enough to deliver it.
 */
#include "Platform/UI/MailComposer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace platform {

namespace {

constexpr char kCrlf[] = "\r\n";
constexpr char kMailDomain[] = "MailComposer";

// Standard base64 over 3-byte groups, where a short last group gets '=' padding; for example, 4
// input bytes give 8 characters ending in "==". With `wrapLines`, a CRLF follows every 19 groups
// (76 characters) and also ends a short last line, while empty input gives an empty string.
std::string base64(const uint8_t* data, size_t size, bool wrapLines) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4 + size / 57 * 2 + 2);
  size_t column = 0;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t chunk = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) {
      chunk |= static_cast<uint32_t>(data[i + 1]) << 8;
    }
    if (i + 2 < size) {
      chunk |= data[i + 2];
    }
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    column += 4;
    // 76 characters per line, the MIME limit.
    if (wrapLines && column == 76) {
      out += kCrlf;
      column = 0;
    }
  }
  if (wrapLines && column > 0) {
    out += kCrlf;
  }
  return out;
}

std::string base64(const std::string& text, bool wrapLines) {
  return base64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), wrapLines);
}

// A caller's text in a header field: a line break would start a header of the
// caller's making, so CR, LF and NUL become blanks.
std::string headerSafe(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return text;
}

// Any control byte, and any byte above 0x7e (UTF-8 included), makes the text need encoding.
bool isPlainAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

// Free text for a header: as it is when plain ASCII, else an RFC 2047
// encoded word.
std::string headerText(const std::string& text) {
  std::string safe = headerSafe(text);
  if (isPlainAscii(safe)) {
    return safe;
  }
  // Example: the subject "Café" (5 UTF-8 bytes) becomes "=?UTF-8?B?" followed by the unwrapped
  // base64 of those bytes and then "?=".
  return "=?UTF-8?B?" + base64(safe, false) + "?=";
}

// A file name inside a quoted MIME parameter.
std::string quotedParameter(const std::string& text) {
  std::string out;
  // Line breaks are blanked first, then each quote and backslash gets a backslash so the name
  // cannot close the quoted string; for example, a"b becomes a\"b.
  for (char c : headerSafe(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string rfc5322Date(double unixSeconds) {
  // Flooring drops fractions. gmtime_r fills the UTC fields that the tables index, where tm_wday 0
  // is Sunday and tm_mon 0 is January, and the fixed English names and +0000 keep the text
  // independent of locale and device zone.
  time_t seconds = static_cast<time_t>(std::floor(unixSeconds));
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string fileStamp(double unixSeconds) {
  time_t seconds = static_cast<time_t>(std::floor(unixSeconds));
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  // Zero-padded UTC year, month and day, then a dash, then hour, minute and second, so outbox file
  // names sort in time order.
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

// Writes `path` plus ".part" with mode 0600, flushes it with fsync, and then renames it over
// `path`, so the outbox shows either no file or the whole message. On any failure the temporary
// file is removed and the answer is false; a short write continues from where it stopped.
bool writePrivateFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::path temporary = path;
  temporary += ".part";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

platform::Mutex MailComposer::settingsMutex_;
std::optional<bool> MailComposer::canSendOverride_;
// `outboxSet_` separates an explicit choice, including an empty one that turns sending off, from
// never set, which means the default folder.
bool MailComposer::outboxSet_ = false;
std::optional<std::filesystem::path> MailComposer::outbox_;
bool MailComposer::sendsOnAppearance_ = true;

MailComposer::MailComposer() : ViewController("MailComposer") {}

// A test override wins; otherwise, with no setting, `outboxDirectory` always answers a folder. The
// inner scope releases the lock first because `outboxDirectory` locks the same mutex.
bool MailComposer::canSendMail() {
  {
    platform::MutexLock lock(settingsMutex_);
    if (canSendOverride_) {
      return *canSendOverride_;
    }
  }
  return outboxDirectory().has_value();
}

void MailComposer::setCanSendMailForTesting(std::optional<bool> canSend) {
  platform::MutexLock lock(settingsMutex_);
  canSendOverride_ = canSend;
}

void MailComposer::setOutboxDirectory(std::optional<std::filesystem::path> folder) {
  platform::MutexLock lock(settingsMutex_);
  outboxSet_ = true;
  outbox_ = std::move(folder);
}

std::optional<std::filesystem::path> MailComposer::outboxDirectory() {
  platform::MutexLock lock(settingsMutex_);
  if (outboxSet_) {
    return outbox_;
  }
  return Paths::shared().root() / "Outbox";
}

void MailComposer::setSendsOnAppearance(bool sends) {
  platform::MutexLock lock(settingsMutex_);
  sendsOnAppearance_ = sends;
}

void MailComposer::setMessageBody(std::string body, bool isHTML) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  body_ = std::move(body);
  bodyIsHTML_ = isHTML;
}

void MailComposer::addAttachmentData(std::vector<uint8_t> data, std::string mimeType,
                                     std::string fileName) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  attachments_.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
}

std::string MailComposer::rfc5322Message() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Base64 lines never contain '-', so a line made of "--" and this boundary cannot occur inside a
  // part.
  const std::string boundary = "=_" + Uuid::make();
  std::string to;
  for (const auto& recipient : recipients_) {
    if (!to.empty()) {
      to += ", ";
    }
    // Each address loses its line breaks, so a recipient cannot add header lines.
    to += headerSafe(recipient);
  }
  std::string message;
  message += "Date: " + rfc5322Date(Clock::shared().now()) + kCrlf;
  message += "From: Trailkeep <outbox@localhost>";
  message += kCrlf;
  message += "To: " + to + kCrlf;
  message += "Subject: " + headerText(subject_) + kCrlf;
  message += "Message-ID: <" + Uuid::make() + "@localhost>" + kCrlf;
  message += "MIME-Version: 1.0";
  message += kCrlf;
  message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + kCrlf;
  message += kCrlf;
  message += "--" + boundary + kCrlf;
  message += std::string("Content-Type: ") + (bodyIsHTML_ ? "text/html" : "text/plain") +
             "; charset=UTF-8" + kCrlf;
  message += "Content-Transfer-Encoding: base64";
  message += kCrlf;
  message += kCrlf;
  // Body and attachments are always wrapped base64, so any bytes pass intact and each part ends in
  // CRLF before the next delimiter.
  message += base64(body_, true);
  for (const auto& attachment : attachments_) {
    const std::string name = quotedParameter(attachment.fileName);
    message += "--" + boundary + kCrlf;
    message +=
        "Content-Type: " + headerSafe(attachment.mimeType) + "; name=\"" + name + "\"" + kCrlf;
    message += "Content-Disposition: attachment; filename=\"" + name + "\"" + kCrlf;
    message += "Content-Transfer-Encoding: base64";
    message += kCrlf;
    message += kCrlf;
    message += base64(attachment.data.data(), attachment.data.size(), true);
  }
  message += "--" + boundary + "--" + kCrlf;
  return message;
}

void MailComposer::send() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  auto folder = outboxDirectory();
  if (!folder) {
    finish(Result::Failed, Error{kMailDomain, 1, "No outbox folder", Dictionary::object()});
    return;
  }
  std::error_code error;
  // Creates missing parent folders, then restricts the folder to its owner. Either failure stays
  // in `error` and is reported together with a failed write.
  std::filesystem::create_directories(*folder, error);
  if (!error) {
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  // The UUID keeps two messages sent in the same second from sharing a name.
  auto path = *folder / (fileStamp(Clock::shared().now()) + "-" + Uuid::make() + ".eml");
  if (error || !writePrivateFile(path, rfc5322Message())) {
    finish(Result::Failed,
           Error{kMailDomain, 2, "Cannot write to the outbox", {{"path", folder->string()}}});
    return;
  }
  sentFile_ = path;
  finish(Result::Sent, std::nullopt);
}

void MailComposer::finishForTesting(Result result, std::optional<Error> error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  finish(result, std::move(error));
}

void MailComposer::didAppear() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The setting is copied under the lock and `send` runs after the lock is released, because
  // `send` reaches `outboxDirectory`, which takes the same mutex.
  bool sends = false;
  {
    platform::MutexLock lock(settingsMutex_);
    sends = sendsOnAppearance_;
  }
  if (sends) {
    send();
  }
}

// Reaches the delegate at most once. With no delegate the composer still counts as finished, so
// any later result is dropped.
void MailComposer::finish(Result result, std::optional<Error> error) {
  // A composer ends once, whatever the user taps afterwards.
  if (finished_) {
    return;
  }
  finished_ = true;
  if (delegate_) {
    // The delegate may dismiss, and so drop, this composer.
    auto keepAlive = shared_from_this();
    delegate_->mailComposeControllerDidFinish(*this, result, error);
  }
}

}  // namespace platform
