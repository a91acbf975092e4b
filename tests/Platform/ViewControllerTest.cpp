/*
 * Tests the presentation model of view controllers on the virtual-time loop that VirtualTimeTest
 * supplies. present links the presenter and the presented controller both ways and runs its
 * completion only on a later turn of the loop; dismiss unlinks the whole chain above. A navigation
 * stack drops null entries and keeps its root, and a tap on an alert button dismisses the alert
 * before its handler runs. Sound and notification recorders are shared objects, so they are reset
 * before use, and a death test checks that UI calls abort when made off the main thread in builds
 * with thread checks.
 */
#include "Platform/UI/ViewController.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UI/AlertController.hpp"
#include "Platform/UI/LocalNotifications.hpp"
#include "Platform/UI/MailComposer.hpp"
#include "Platform/UI/NavigationController.hpp"
#include "Platform/UI/SystemSounds.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using platform::AlertController;
using platform::NavigationController;
using platform::ViewController;

class ViewControllerTest : public testsupport::VirtualTimeTest {};

TEST_F(ViewControllerTest, PresentLinksBothWaysAndCompletesOnALaterTurn) {
  auto root = std::make_shared<ViewController>("root");
  auto sheet = std::make_shared<ViewController>("sheet");
  bool completed = false;
  // present returns true at once, but the completion waits for the loop.
  ASSERT_TRUE(root->present(sheet, true, [&] { completed = true; }));
  EXPECT_EQ(root->presentedViewController(), sheet);
  EXPECT_EQ(sheet->presentingViewController(), root);
  EXPECT_TRUE(sheet->wasPresentedAnimated());
  EXPECT_FALSE(completed);
  loop().runUntilIdle();
  EXPECT_TRUE(completed);
}

TEST_F(ViewControllerTest, PresentRefusesWhatTheDeviceRefuses) {
  auto root = std::make_shared<ViewController>();
  auto first = std::make_shared<ViewController>();
  auto second = std::make_shared<ViewController>();
  auto other = std::make_shared<ViewController>();
  // A null controller and the controller itself are refused.
  EXPECT_FALSE(root->present(nullptr, false));
  EXPECT_FALSE(root->present(root, false));
  ASSERT_TRUE(root->present(first, false));
  // Already presenting, and already presented elsewhere.
  EXPECT_FALSE(root->present(second, false));
  EXPECT_FALSE(other->present(first, false));
  EXPECT_EQ(root->presentedViewController(), first);
  EXPECT_EQ(first->presentingViewController(), root);
}

TEST_F(ViewControllerTest, DismissTakesTheWholeChainAboveAndWorksFromEitherEnd) {
  auto root = std::make_shared<ViewController>();
  auto a = std::make_shared<ViewController>();
  auto b = std::make_shared<ViewController>();
  ASSERT_TRUE(root->present(a, false));
  ASSERT_TRUE(a->present(b, false));
  bool completed = false;
  // One call from root tears down both a and b; the links are cleared before the loop runs, and
  // the completion runs only after.
  root->dismiss(true, [&] { completed = true; });
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(a->presentingViewController(), nullptr);
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_EQ(b->presentingViewController(), nullptr);
  loop().runUntilIdle();
  EXPECT_TRUE(completed);

  // A presented controller dismisses itself from its presenter.
  ASSERT_TRUE(root->present(a, false));
  a->dismiss(false);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(a->presentingViewController(), nullptr);
  // Nothing to dismiss: harmless, the completion still runs.
  completed = false;
  root->dismiss(false, [&] { completed = true; });
  loop().runUntilIdle();
  EXPECT_TRUE(completed);
}

TEST_F(ViewControllerTest, NavigationStackKeepsItsRootAndIgnoresEmptyControllers) {
  auto first = std::make_shared<ViewController>("first");
  auto second = std::make_shared<ViewController>("second");
  // The null entry is dropped, leaving one controller.
  NavigationController navigation({first, nullptr});
  EXPECT_EQ(navigation.viewControllers().size(), 1u);
  // A null push is ignored, so second lands directly on first.
  navigation.push(nullptr, false);
  navigation.push(second, true);
  EXPECT_EQ(navigation.topViewController(), second);
  EXPECT_EQ(navigation.pop(true), second);
  // The root is never popped: pop answers nullptr and first stays on top.
  EXPECT_EQ(navigation.pop(true), nullptr);
  EXPECT_EQ(navigation.topViewController(), first);
  // Only replacing the whole list with an empty one leaves the stack without a top.
  navigation.setViewControllers({});
  EXPECT_EQ(navigation.topViewController(), nullptr);
}

TEST_F(ViewControllerTest, AlertTapDismissesThenRunsTheHandler) {
  auto root = std::make_shared<ViewController>();
  auto alert = std::make_shared<AlertController>("Title", "Message");
  std::vector<std::string> order;
  alert->addAction({"Later", AlertController::Action::Style::Cancel, nullptr});
  // The handler records whether root still presents anything at the moment it runs.
  alert->addAction({"OK", AlertController::Action::Style::Default, [&] {
                      order.push_back(root->presentedViewController() ? "shown" : "dismissed");
                    }});
  EXPECT_FALSE(alert->tapActionForTesting("OK")) << "not presented yet";
  ASSERT_TRUE(root->present(alert, true));
  // A title that no action carries is refused.
  EXPECT_FALSE(alert->tapActionForTesting("Nope"));
  EXPECT_TRUE(alert->tapActionForTesting("OK"));
  // The handler saw nothing presented, so the dismissal happened before it ran.
  EXPECT_EQ(order, std::vector<std::string>{"dismissed"});
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // A button without a handler only dismisses.
  ASSERT_TRUE(root->present(alert, true));
  EXPECT_TRUE(alert->tapActionForTesting("Later"));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(order.size(), 1u);
}

TEST_F(ViewControllerTest, SoundsAndNotificationsAreRecordedInOrder) {
  // Both recorders outlive each test, so they start from a reset; the final reset must leave the
  // played list empty.
  platform::SystemSounds::shared().resetForTesting();
  platform::LocalNotifications::shared().resetForTesting();
  platform::SystemSounds::shared().play(1104);
  platform::SystemSounds::shared().play(1005);
  platform::LocalNotifications::shared().schedule({"hello", now(), ""});
  EXPECT_EQ(platform::SystemSounds::shared().played(), (std::vector<uint32_t>{1104, 1005}));
  auto scheduled = platform::LocalNotifications::shared().scheduled();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].body, "hello");
  EXPECT_DOUBLE_EQ(scheduled[0].fireDate, now());
  platform::SystemSounds::shared().resetForTesting();
  EXPECT_TRUE(platform::SystemSounds::shared().played().empty());
}

// googletest runs suites whose names end in DeathTest before the others.
class ViewControllerDeathTest : public ViewControllerTest {};

// The interface belongs to main: a call from any other thread stops the
// process naming the operation, before it can touch the controller state.
TEST_F(ViewControllerDeathTest, MainOnlyOperationsAbortOffMain) {
#if !defined(TRAILKEEP_THREAD_CHECKS) || !TRAILKEEP_THREAD_CHECKS
  GTEST_SKIP() << "thread checks are off in this build";
#endif
  // The threadsafe style re-executes the test binary for each death check, which matters because
  // each case spawns a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto root = std::make_shared<ViewController>();
  auto alert = std::make_shared<AlertController>("Title", "Message");
  auto composer = std::make_shared<platform::MailComposer>();
  NavigationController navigation;
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  // Each case pairs the operation name expected in the abort message with a call that performs it.
  const std::vector<Case> cases = {
      {"ViewController::present", [&] { root->present(alert, false); }},
      {"ViewController::dismiss", [&] { root->dismiss(false); }},
      {"NavigationController::push", [&] { navigation.push(root, false); }},
      {"AlertController::addAction", [&] { alert->addAction({"OK"}); }},
      {"MailComposer::setMessageBody", [&] { composer->setMessageBody("body", false); }},
  };
  for (const auto& c : cases) {
    // The call runs on a fresh thread inside the death check; the pattern requires the operation's
    // name before the thread message.
    EXPECT_DEATH(std::thread(c.call).join(),
                 std::string(c.operation) + ".*runs on the main thread, called on another thread")
        << c.operation;
  }
  // On main the same calls go through.
  EXPECT_TRUE(root->present(alert, false));
}

}  // namespace
