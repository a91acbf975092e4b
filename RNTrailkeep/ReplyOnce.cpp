/*
 * Implements the one-answer guard: both callbacks share one atomic flag, and whichever of
 * `succeed` or `fail` first flips it is the only one whose callback runs.
 */
#include "RNTrailkeep/ReplyOnce.hpp"

#include <utility>

namespace gx {

ReplyOnce::ReplyOnce(rn::RCTResponseSenderBlock success, rn::RCTResponseSenderBlock failure)
    : success_(std::move(success)),
      failure_(std::move(failure)),
      answered_(std::make_shared<std::atomic<bool>>(false)) {}

bool ReplyOnce::succeed(const platform::Dictionary& arguments) const {
  // `exchange` returns the old value, so of two racing callers exactly one sees false and answers.
  if (answered_->exchange(true)) {
    return false;
  }
  success_(arguments);
  return true;
}

bool ReplyOnce::fail(const platform::Dictionary& arguments) const {
  if (answered_->exchange(true)) {
    return false;
  }
  failure_(arguments);
  return true;
}

platform::Dictionary oneArgument(platform::Dictionary value) {
  return platform::Dictionary::array({std::move(value)});
}

}  // namespace gx
