/*
 * Keeps an alert's message, style and action list. tapActionForTesting acts only while the alert
 * is presented: it finds the first action with a matching title, dismisses the alert, then runs
 * that action's handler.
 */
#include "Platform/UI/AlertController.hpp"

#include <utility>

#include "Platform/Foundation/ThreadCheck.hpp"

namespace platform {

AlertController::AlertController(std::string title, std::string message, Style style)
    : ViewController(std::move(title)), message_(std::move(message)), style_(style) {}

void AlertController::addAction(Action action) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  actions_.push_back(std::move(action));
}

bool AlertController::tapActionForTesting(const std::string& title) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!presentingViewController()) {
    return false;
  }
  for (const auto& action : actions_) {
    if (action.title == title) {
      // The handler may drop the last reference to this alert.
      auto keepAlive = shared_from_this();
      // The copy keeps the handler alive while it runs, even if it changes actions_ or drops the
      // alert.
      auto handler = action.handler;
      dismiss(true);
      if (handler) {
        handler();
      }
      return true;
    }
  }
  return false;
}

}  // namespace platform
