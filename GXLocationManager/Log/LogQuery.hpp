#pragma once

#include "GXLocationManager/Log/SQLQuery.hpp"

namespace gx {

// A query over the engine log: table "logs", ordered and bounded by
// "timestamp". A value type.
class LogQuery : public SQLQuery {
 public:
  LogQuery();
  // See `SQLQuery(const Dictionary&)`.
  explicit LogQuery(const platform::Dictionary& dictionary);
};

}  // namespace gx
