// The odometer and the state flags change on every fix, and each change
// persists the configuration. This measures one persisted odometer increment
// beside the bare cost of writing the same archive bytes to a file; the
// increment should stay within twice the bare write.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

namespace {

// A configuration as an app would hold it: a server, headers, a schedule and
// tokens, so the archive has its real size.
gx::GXConfig& preparedConfig(const testsupport::TempDir& dir) {
  gx::GXLog::sharedInstance().setSystemLogEnabled(false);
  gx::GXLog::sharedInstance().setLogLevel(0);
  platform::MainLoop::shared().startAfresh();
  platform::UserDefaults::resetStandardForTesting(dir / "defaults.cbor");
  platform::Keychain::resetSharedForTesting(dir / "keychain.cbor");
  gx::GXConfig::resetForTesting();
  gx::GXConfig& config = gx::GXConfig::sharedInstance();
  config.updateWithDictionary(
      {{"url", "https://sync.example.test/api/locations"},
       {"headers", {{"X-Client", "bench"}, {"X-Device", "0123456789abcdef"}}},
       {"params", {{"device_id", "bench-device"}, {"company", "velmora"}}},
       {"extras", {{"route", 42}}},
       {"schedule", {"1-5 08:00-18:00", "6 10:00-14:00"}},
       {"authorization",
        {{"accessToken", "eyJhbGciOiJIUzI1NiJ9.payload.signature"},
         {"refreshToken", "refresh-0123456789"},
         {"refreshUrl", "https://sync.example.test/api/refresh"},
         {"refreshPayload", {{"refresh_token", "{refreshToken}"}}}}}});
  config.setEnabled(true);
  return config;
}

void BM_IncrementOdometerPersisted(benchmark::State& state) {
  testsupport::TempDir dir;
  gx::GXConfig& config = preparedConfig(dir);
  for (auto _ : state) {
    config.incrementOdometer(1.5);
  }
  benchmark::DoNotOptimize(config.odometer());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(config.archiveData().size()));
  platform::UserDefaults::resetStandardForTesting(std::nullopt);
  platform::Keychain::resetSharedForTesting(std::nullopt);
}
BENCHMARK(BM_IncrementOdometerPersisted);

// Baseline: the same archive bytes written to a file, nothing else.
void BM_BareArchiveWrite(benchmark::State& state) {
  testsupport::TempDir dir;
  gx::GXConfig& config = preparedConfig(dir);
  const std::vector<uint8_t> bytes = config.archiveData();
  const std::string path = (dir / "archive.bin").string();
  for (auto _ : state) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    if (!file) {
      state.SkipWithError("cannot open the archive file");
      break;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  platform::UserDefaults::resetStandardForTesting(std::nullopt);
  platform::Keychain::resetSharedForTesting(std::nullopt);
}
BENCHMARK(BM_BareArchiveWrite);

}  // namespace
