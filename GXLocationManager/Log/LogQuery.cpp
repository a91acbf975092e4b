/*
 * Binds the engine log's table and timestamp columns before the dictionary is read.
 */
#include "GXLocationManager/Log/LogQuery.hpp"

namespace gx {

LogQuery::LogQuery() : SQLQuery("logs", "timestamp", "timestamp") {}

LogQuery::LogQuery(const platform::Dictionary& dictionary) : LogQuery() {
  readDictionary(dictionary);
}

}  // namespace gx
