// The reader of outside JSON on a server reply of 1 MiB and of 16 MiB (the
// HTTP client's cap): one object of many members, as a reply that grew
// without bound brings, beside a plain parse of the same bytes in the same
// run (the library's unordered value, whose objects are search trees).
// Target: within twice the plain parse. The insertion-ordered parser the
// engine used before took about 20 minutes for the 16 MiB reply.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReader.hpp"

namespace {

// An object of members of a reply's kinds (text, numbers, a small object)
// up to `bytes` long.
std::string replyOf(size_t bytes) {
  std::string text = "{\"success\":true";
  for (size_t i = 0; text.size() < bytes - 64; ++i) {
    const std::string n = std::to_string(i);
    text += ",\"k" + n + "\":";
    switch (i % 3) {
      case 0:
        text += "\"value " + n + "\"";
        break;
      case 1:
        text += n + ".25";
        break;
      default:
        text += "{\"id\":" + n + ",\"ok\":false}";
    }
  }
  return text + "}";
}

template <typename Parse>
void BM_ReadReply(benchmark::State& state, Parse parse) {
  const std::string text = replyOf(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto value = parse(text);
    if (!value.is_object()) {
      state.SkipWithError("the reply did not read");
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void replySizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(16)->ArgName("MiB")->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_ReadReply, engine_reader, [](const std::string& text) {
  return platform::JsonReader::read(text);
})->Apply(replySizes);
BENCHMARK_CAPTURE(BM_ReadReply, plain_json_baseline, [](const std::string& text) {
  return nlohmann::json::parse(text);
})->Apply(replySizes);

}  // namespace
