#pragma once

#include <atomic>
#include <memory>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTResponseSenderBlock.hpp"

namespace gx {

// The success and failure callbacks of one script call, of which exactly one
// is answered: the first answer wins and every later one, on either side, is
// dropped. Guards the script against an engine path that answers twice or
// both ways. A value: copies share the one answer. Safe from any thread.
class ReplyOnce {
 public:
  ReplyOnce(rn::RCTResponseSenderBlock success, rn::RCTResponseSenderBlock failure);

  // Answers with `arguments`, an array; false when already answered.
  bool succeed(const platform::Dictionary& arguments) const;
  bool fail(const platform::Dictionary& arguments) const;

 private:
  rn::RCTResponseSenderBlock success_;
  rn::RCTResponseSenderBlock failure_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

// The argument list of a script callback that is given `value` alone.
platform::Dictionary oneArgument(platform::Dictionary value);

}  // namespace gx
