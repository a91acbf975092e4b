#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// A screen of the app's interface, as far as the engine needs one: a
// controller may present one other controller over itself, which may present
// another, and so on. Controllers are shared objects: a presenter keeps what
// it presents alive, a presented controller knows its presenter only weakly.
// Nothing is drawn; the state is what a test (or the demo) looks at.
// Main thread only; completions run on a later turn of the main loop.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  explicit ViewController(std::string title = "");
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  const std::string& title() const { return title_; }

  // The controller shown over this one, or none.
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  // The controller this one is shown over, or none.
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  // Whether the latest presentation of this controller was animated.
  bool wasPresentedAnimated() const { return presentedAnimated_; }

  // Shows `controller` over this one. Answers false and changes nothing when
  // `controller` is empty or this controller, when this one already presents
  // another, or when `controller` is already presented elsewhere.
  bool present(std::shared_ptr<ViewController> controller, bool animated,
               std::function<void()> completion = {});

  // Dismisses the controller this one presents (with everything above it);
  // when this one presents nothing, dismisses this one from its presenter.
  // Does nothing when neither applies; `completion` still runs.
  void dismiss(bool animated, std::function<void()> completion = {});

 protected:
  // Called once the controller has been presented, on a later main-loop turn.
  virtual void didAppear() {}

 private:
  const std::string title_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  bool presentedAnimated_ = false;
};

}  // namespace platform
