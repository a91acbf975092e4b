/*
 * Defines the presenter interface's virtual destructor out of line, defaulted.
 */
#include "GXLocationManager/Location/LocationAuthorizationPresenter.hpp"

namespace gx {

LocationAuthorizationPresenter::~LocationAuthorizationPresenter() = default;

}  // namespace gx
