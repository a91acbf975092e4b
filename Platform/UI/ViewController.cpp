/*
 * Maintains a chain of presentations in which each controller owns at most one presented
 * controller and refers to its presenter weakly. `present` links the pair at once and defers
 * `didAppear` and the completion to a later main-loop turn, while `dismiss` unlinks a controller
 * together with everything above it.
 */
#include "Platform/UI/ViewController.hpp"

#include <utility>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace platform {

ViewController::ViewController(std::string title) : title_(std::move(title)) {}

ViewController::~ViewController() = default;

bool ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!controller || controller.get() == this || presented_ ||
      controller->presentingViewController()) {
    return false;
  }
  controller->presenting_ = weak_from_this();
  controller->presentedAnimated_ = animated;
  presented_ = controller;
  // Like the platform, the presented state is visible at once and the
  // appearance (and the completion) follow once the transition has run.
  std::weak_ptr<ViewController> shown = controller;
  MainLoop::shared().post([shown, completion = std::move(completion)] {
    // A controller that was dismissed or dropped before this turn skips `didAppear`; the
    // completion runs either way.
    if (auto controller = shown.lock(); controller && controller->presentingViewController()) {
      controller->didAppear();
    }
    if (completion) {
      completion();
    }
  });
  return true;
}

void ViewController::dismiss(bool /*animated*/, std::function<void()> completion) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::shared_ptr<ViewController> target = presented_;
  std::shared_ptr<ViewController> presenter = shared_from_this();
  if (!target) {
    presenter = presentingViewController();
    // Dismissing from the presented side: with A presenting B, B.dismiss() finds no `presented_`,
    // so A becomes the presenter and B the target.
    target = presenter ? shared_from_this() : nullptr;
  }
  if (target) {
    // Everything shown over the dismissed controller goes with it.
    presenter->presented_.reset();
    for (auto controller = target; controller;) {
      // Moving `presented_` out drops each link on the way up, so controllers above the target are
      // released unless held elsewhere.
      auto above = std::move(controller->presented_);
      controller->presenting_.reset();
      controller = std::move(above);
    }
  }
  if (completion) {
    MainLoop::shared().post(std::move(completion));
  }
}

}  // namespace platform
