/*
 * Builds the build-time settings dictionary once and serves it by reference or by single key. The
 * same dictionary is handed to the configuration package through a lambda registered during static
 * initialisation, so the package reads exactly what `env` returns.
 */
#include "VelmoraApp/BuildConfig.hpp"

#include "Platform/ReactNative/Packages/AppConfigModule.hpp"
#include "VelmoraApp/BuildConfigSettings.hpp"

namespace velmora {

const platform::Dictionary& BuildConfig::env() {
  // The dictionary is allocated on the heap and never freed, so the returned reference stays valid
  // even during static destruction. A function-local static is initialised once, even with
  // concurrent first calls.
  static const platform::Dictionary* dictionary = new platform::Dictionary{
      {"APP_IDENTIFIER", settings::kAppIdentifier},
      {"APP_LINK_PREFIX", settings::kAppLinkPrefix},
      {"APP_NAME", settings::kAppName},
      {"FACEBOOK_APP_ID", settings::kFacebookAppId},
      {"FACEBOOK_CLIENT_TOKEN", settings::kFacebookClientToken},
      {"KESTRIX_HOST", settings::kKestrixHost},
      {"KESTRIX_KEY", settings::kKestrixKey},
      {"GOOGLE_CLIENT_ID", settings::kGoogleClientId},
      {"GOOGLE_IOS_CLIENT_ID", settings::kGoogleIosClientId},
      {"GOOGLE_MAPS_API_KEY", settings::kGoogleMapsApiKey},
  };
  return *dictionary;
}

std::optional<std::string> BuildConfig::envFor(const std::string& key) {
  const auto& dictionary = env();
  auto found = dictionary.find(key);
  // An unknown key gives none; a known key whose value is an empty string still gives a value.
  if (found == dictionary.end()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

namespace {

// The configuration package finds the app's build-time configuration when the
// app is loaded, before any script runs.
const bool kHandedToConfigPackage =
    rn::AppConfigModule::setConfigSource([] { return BuildConfig::env(); });

}  // namespace

}  // namespace velmora
