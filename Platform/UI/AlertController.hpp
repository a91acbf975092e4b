#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/UI/ViewController.hpp"

namespace platform {

// An alert: a title, a message and buttons, shown by presenting it from a
// view controller. A tap on a button dismisses the alert and then runs the
// button's handler, as on the device; tests tap with `tapActionForTesting`.
// Main thread only.
class AlertController : public ViewController {
 public:
  enum class Style { Alert, ActionSheet };

  struct Action {
    enum class Style { Default, Cancel, Destructive };
    std::string title;
    Style style = Style::Default;
    // May be empty: the button then only dismisses.
    std::function<void()> handler;
  };

  AlertController(std::string title, std::string message, Style style = Style::Alert);

  const std::string& message() const { return message_; }
  Style style() const { return style_; }

  void addAction(Action action);
  const std::vector<Action>& actions() const { return actions_; }

  // Taps the first button titled `title`: dismisses the alert, then runs the
  // button's handler. Answers false, doing nothing, when the alert is not
  // presented or has no such button.
  bool tapActionForTesting(const std::string& title);

 private:
  const std::string message_;
  const Style style_;
  std::vector<Action> actions_;
};

}  // namespace platform
