#include "GXLocationManager/Util/GXEnabledChangeEvent.hpp"
