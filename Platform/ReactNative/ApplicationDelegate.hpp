#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"

namespace rn {

class HostApplication;
class Window;

// What the application tells its delegate: launch, opened URLs and push
// notification registration and delivery. The application owns its delegate;
// every operation runs on the main thread. The defaults do nothing and answer
// true for launch, false for an opened URL.
class ApplicationDelegate {
 public:
  // Keys of the options handed with an opened URL.
  static constexpr const char* kOpenURLSourceApplicationKey = "sourceApplication";
  static constexpr const char* kOpenURLAnnotationKey = "annotation";

  // How a background notification's fetch ended; handed to its completion handler.
  enum class BackgroundFetchResult { NewData, NoData, Failed };
  using FetchCompletionHandler = std::function<void(BackgroundFetchResult)>;

  virtual ~ApplicationDelegate() = default;

  // The process finished launching; `launchOptions` may be absent.
  virtual bool application(HostApplication& application,
                           const std::optional<platform::Dictionary>& launchOptions);
  // A URL was opened in the app; `options` is an empty dictionary when the
  // opener gave none. Answers whether the app took it.
  virtual bool application(HostApplication& application, const std::string& url,
                           const platform::Dictionary& options);
  // Registration for remote notifications succeeded with this device token.
  virtual void application(HostApplication& application, const std::vector<uint8_t>& deviceToken);
  // Registration for remote notifications failed.
  virtual void application(HostApplication& application, const platform::Error& error);
  // A background remote notification arrived; whoever takes it must call
  // `completionHandler` once.
  virtual void application(HostApplication& application, const platform::Dictionary& userInfo,
                           FetchCompletionHandler completionHandler);

  // The delegate's window, or none before it built one.
  virtual std::shared_ptr<Window> window() const { return nullptr; }
};

}  // namespace rn
