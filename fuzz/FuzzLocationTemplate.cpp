// A location template as the script sets it, rendered for a location and a
// geofence record; the outcome is JSON or a reported error, never a crash.
#include <cstdint>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Location/GXTemplate.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  environment.resetConfiguration();
  const std::string text = fuzzsupport::FuzzEnvironment::text(data, size);
  auto& config = gx::GXConfig::sharedInstance();
  config.updateWithDictionary({{"locationTemplate", text},
                               {"geofenceTemplate", text},
                               {"extras", {{"note", "quote \" and \\ and \n"}}}});
  platform::LocationFix fix;
  fix.latitude = 52.52;
  fix.longitude = 13.405;
  fix.horizontalAccuracy = 5;
  fix.speed = 3.5;
  fix.timestamp = platform::Clock::shared().now();
  gx::GXLocation location(fix, 0, platform::Dictionary{{"trip", text}});
  platform::Error error;
  (void)location.toJson(&error);
  auto geofence = gx::GXLocation::forGeofence(
      fix, {{"identifier", text}, {"action", "ENTER"}, {"timestamp", "2026-12-16T08:00:00.000Z"}});
  (void)geofence->toJson(&error);

  // Markers of the input's own choosing, split at its first NUL.
  const size_t split = text.find('\0');
  if (split != std::string::npos) {
    gx::GXTemplate custom(text.substr(0, split / 2), text.substr(split / 2, split - split / 2));
    (void)custom.scan(text.substr(split + 1), location.locationTemplateData(), &error);
    (void)custom.fill(text.substr(split + 1), "v");
  }
  environment.settle();
  return 0;
}
