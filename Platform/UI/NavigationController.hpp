#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/ViewController.hpp"

namespace platform {

// A controller that shows a stack of controllers, the last one on top. It
// owns the controllers of its stack. Main thread only.
class NavigationController : public ViewController {
 public:
  explicit NavigationController(std::vector<std::shared_ptr<ViewController>> stack = {},
                                std::string title = "");

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> stack);

  // The last controller of the stack, or none when the stack is empty.
  std::shared_ptr<ViewController> topViewController() const;

  // Ignores an empty controller.
  void push(std::shared_ptr<ViewController> controller, bool animated);
  // Takes the top controller off unless it is the only one; answers it, or none.
  std::shared_ptr<ViewController> pop(bool animated);

 private:
  std::vector<std::shared_ptr<ViewController>> stack_;
};

}  // namespace platform
