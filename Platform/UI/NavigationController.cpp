/*
 * Keeps an ordered stack of shared controllers with the top last, changed only on the main thread.
 * Null entries never enter the stack, so `topViewController` answers none only when the stack is
 * empty.
 */
#include "Platform/UI/NavigationController.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/ThreadCheck.hpp"

namespace platform {

NavigationController::NavigationController(std::vector<std::shared_ptr<ViewController>> stack,
                                           std::string title)
    : ViewController(std::move(title)) {
  setViewControllers(std::move(stack));
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> stack) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Null entries are dropped; for example, {a, nullptr, b} becomes {a, b}.
  std::erase(stack, nullptr);
  stack_ = std::move(stack);
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return stack_.empty() ? nullptr : stack_.back();
}

void NavigationController::push(std::shared_ptr<ViewController> controller, bool /*animated*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (controller) {
    stack_.push_back(std::move(controller));
  }
}

std::shared_ptr<ViewController> NavigationController::pop(bool /*animated*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The root stays: an empty or one-controller stack answers none and is left unchanged.
  if (stack_.size() < 2) {
    return nullptr;
  }
  auto top = stack_.back();
  stack_.pop_back();
  return top;
}

}  // namespace platform
