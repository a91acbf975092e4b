#include "GXLocationManager/Util/RPC.hpp"

#include <memory>
#include <vector>

#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"

namespace gx {
namespace {

std::mutex& instanceMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

RPC*& instanceSlot() {
  static RPC* instance = nullptr;
  return instance;
}

// Queues a test reset stopped sharing. They stay allocated, and owned from
// here, because a command still answering may reach the one it came from.
std::vector<std::unique_ptr<RPC>>& retired() {
  static auto* all = new std::vector<std::unique_ptr<RPC>>();
  return *all;
}

// Whether a command answered inside its own `execute` call.
struct Turn {
  std::mutex mutex;
  bool inside = true;
  bool answered = false;
};

}  // namespace

RPC& RPC::sharedInstance() {
  std::lock_guard lock(instanceMutex());
  if (instanceSlot() == nullptr) {
    instanceSlot() = new RPC();
  }
  return *instanceSlot();
}

void RPC::resetForTesting() {
  std::lock_guard lock(instanceMutex());
  if (instanceSlot() != nullptr) {
    retired().emplace_back(instanceSlot());
    instanceSlot() = nullptr;
  }
}

std::string RPC::jsonKey() const {
  return "trail_keep";
}

size_t RPC::pendingCount() const {
  std::lock_guard lock(actionsMutex_);
  return actions_.size();
}

void RPC::run(const platform::Dictionary& value) {
  if (!value.is_array()) {
    GXLogError("[RPC Error] Actions must be in the form of an Array");
    return;
  }
  {
    std::lock_guard lock(actionsMutex_);
    if (!value.empty() && value[0].is_string()) {
      actions_.push_back(std::make_shared<RPCAction>(value));
    } else {
      for (const auto& element : value) {
        actions_.push_back(std::make_shared<RPCAction>(element));
      }
    }
  }
  std::lock_guard lock(isBusy_.mutex());
  if (!isBusy_.getValue()) {
    isBusy_.setValue(true);
    GXQueue::sharedInstance().runInMain([this] { execute(); });
  }
}

void RPC::execute() {
  for (;;) {
    std::shared_ptr<RPCAction> action;
    {
      std::lock_guard lock(actionsMutex_);
      if (actions_.empty()) {
        isBusy_.setValue(false);
        return;
      }
      action = std::move(actions_.front());
      actions_.pop_front();
    }
    auto turn = std::make_shared<Turn>();
    action->execute([this, turn] {
      {
        std::lock_guard lock(turn->mutex);
        if (turn->inside) {
          turn->answered = true;
          return;
        }
      }
      GXQueue::sharedInstance().runInMain([this] { execute(); });
    });
    std::lock_guard lock(turn->mutex);
    turn->inside = false;
    if (!turn->answered) {
      // The command answers later and resumes the queue from its completion.
      return;
    }
  }
}

}  // namespace gx
