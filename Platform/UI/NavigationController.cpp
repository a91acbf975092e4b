#include "Platform/UI/NavigationController.hpp"

#include <algorithm>
#include <utility>

namespace platform {

NavigationController::NavigationController(std::vector<std::shared_ptr<ViewController>> stack,
                                           std::string title)
    : ViewController(std::move(title)) {
  setViewControllers(std::move(stack));
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> stack) {
  std::erase(stack, nullptr);
  stack_ = std::move(stack);
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  return stack_.empty() ? nullptr : stack_.back();
}

void NavigationController::push(std::shared_ptr<ViewController> controller, bool /*animated*/) {
  if (controller) {
    stack_.push_back(std::move(controller));
  }
}

std::shared_ptr<ViewController> NavigationController::pop(bool /*animated*/) {
  if (stack_.size() < 2) {
    return nullptr;
  }
  auto top = stack_.back();
  stack_.pop_back();
  return top;
}

}  // namespace platform
