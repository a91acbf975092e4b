/*
 * Parses a JSON array of timed scenario events into ScenarioEvent values, stopping at the first
 * bad one with an error that names the file and line. Because the JSON reader keeps no positions,
 * a separate text scan finds where each top-level element lies, and a Reader carries that span so
 * failures can point at the line of the offending key. A table maps each type name to its allowed
 * keys and a field reader. readEvent checks "at", "type" and unknown keys before that reader runs.
 * The finished list is stable-sorted by time.
 */
#include "Platform/Sim/ScenarioEvents.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Sim/ScenarioText.hpp"

namespace platform::sim {

namespace {

// Where each element of the top-level array starts and ends, found by a scan
// that skips strings; the JSON reader itself keeps no positions.
std::vector<std::pair<size_t, size_t>> elementSpans(const std::string& text) {
  // Example: for `[{"at":0}, 5]` the object gives span (1,8) when its '}' brings depth back to 1,
  // and the bare 5 gives (11,11); the outer '[' and ']' add none.
  std::vector<std::pair<size_t, size_t>> spans;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      // A top-level string records only its opening quote, which is enough to give its line.
      if (depth == 1) {
        start = i;
        spans.emplace_back(i, i);
      }
      inString = true;
    } else if (c == '{' || c == '[') {
      // Only an opening bracket at depth 1 starts an element; nested ones just deepen the count.
      if (depth == 1) {
        start = i;
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth == 1) {
        spans.emplace_back(start, i);
      }
    } else if (depth == 1 && c != ',' && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      // A bare number, true, false or null.
      size_t j = i;
      // The token ends before the next ',', ']' or newline, and `i` jumps past it so its
      // characters are not scanned again.
      while (j + 1 < text.size() && text[j + 1] != ',' && text[j + 1] != ']' &&
             text[j + 1] != '\n') {
        ++j;
      }
      spans.emplace_back(i, j);
      i = j;
    }
  }
  return spans;
}

struct Reader {
  const std::string& text;
  const std::string& name;
  Error& error;
  std::pair<size_t, size_t> span;

  // Example: in `{"type":"network","network":"lte"}` the first "network" is followed by ',' and is
  // skipped; the second is followed by ':' and gives the line.
  int lineOfKey(const std::string& key) const {
    // The key, not the same word as a value: the quoted word followed by ':'.
    std::string quoted = "\"" + key + "\"";
    size_t at = span.first;
    // Matches must begin inside the element's span; the search may still start past the end, in
    // which case the loop stops.
    while ((at = text.find(quoted, at)) != std::string::npos && at <= span.second) {
      size_t after = text.find_first_not_of(" \t\r\n", at + quoted.size());
      if (after != std::string::npos && text[after] == ':') {
        return ScenarioText::lineAt(text, static_cast<ptrdiff_t>(at));
      }
      at += quoted.size();
    }
    // With no key match, the message falls back to the line where the element begins.
    return ScenarioText::lineAt(text, static_cast<ptrdiff_t>(span.first));
  }
  // Always returns false so callers can `return reader.fail(...)`; an empty key points at the
  // event's first line.
  bool fail(const std::string& key, const std::string& message) const {
    int line = key.empty() ? ScenarioText::lineAt(text, static_cast<ptrdiff_t>(span.first))
                           : lineOfKey(key);
    error = ScenarioText::error(name, line, message);
    return false;
  }
  // An absent optional key leaves `target` untouched, so the caller's prior value serves as the
  // default.
  bool boolean(const Dictionary& event, const std::string& key, bool& target, bool required) const {
    if (!event.contains(key)) {
      return required ? fail("", "the event needs \"" + key + "\"") : true;
    }
    if (!event[key].is_boolean()) {
      return fail(key, "\"" + key + "\" must be true or false");
    }
    target = event[key].get<bool>();
    return true;
  }
  // The number under `key`, when it is one that `fits`.
  const Dictionary* number(const Dictionary& event, const std::string& key, bool (*fits)(double),
                           const std::string& what) const {
    if (!event.contains(key)) {
      fail("", "the event needs \"" + key + "\"");
      return nullptr;
    }
    const auto& value = event[key];
    if (!value.is_number() || !fits(value.get<double>())) {
      fail(key, "\"" + key + "\" must be " + what);
      return nullptr;
    }
    return &value;
  }
};

template <class T>
bool choose(const Reader& reader, const Dictionary& event, const std::string& key,
            const std::map<std::string, T>& choices, T& out, bool required) {
  // Absent and optional leaves `out` as it was; `out` is written only when the value is one of the
  // choices.
  if (!event.contains(key)) {
    if (required) {
      return reader.fail("", "the event needs \"" + key + "\"");
    }
    return true;
  }
  const auto& value = event[key];
  std::string list;
  // The map's keys come out sorted, so the message lists choices alphabetically, e.g. "cellular,
  // none, wifi" for "network".
  for (const auto& [word, unused] : choices) {
    list += (list.empty() ? "" : ", ") + word;
  }
  if (!value.is_string() || !choices.count(value.get<std::string>())) {
    return reader.fail(key, "\"" + key + "\" must be one of " + list);
  }
  out = choices.at(value.get<std::string>());
  return true;
}

using Type = ScenarioEvent::Type;

// Reads the fields of one type of event into `out`.
using FieldsReader = bool (*)(const Reader& reader, const Dictionary& event, ScenarioEvent& out);

bool noFields(const Reader&, const Dictionary&, ScenarioEvent&) {
  return true;
}

bool readRelaunch(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  // Set before reading so that a relaunch without "background" happens in the background.
  out.inBackground = true;
  return reader.boolean(event, "background", out.inBackground, false);
}

bool readNetwork(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  return choose(reader, event, "network",
                std::map<std::string, NetworkType>{{"none", NetworkType::None},
                                                   {"cellular", NetworkType::Cellular},
                                                   {"wifi", NetworkType::WiFi}},
                out.network, true);
}

bool readAuthorization(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  using S = LocationAuthorizationStatus;
  if (!choose(reader, event, "status",
              std::map<std::string, S>{{"notDetermined", S::NotDetermined},
                                       {"restricted", S::Restricted},
                                       {"denied", S::Denied},
                                       {"always", S::AuthorizedAlways},
                                       {"whenInUse", S::AuthorizedWhenInUse}},
              out.status, true)) {
    return false;
  }
  // Without "accuracy" the event's accuracy stays empty and applying it leaves the accuracy
  // authorization as it was; required is true here only because presence is already known.
  if (event.contains("accuracy")) {
    AccuracyAuthorization accuracy = AccuracyAuthorization::Full;
    if (!choose(
            reader, event, "accuracy",
            std::map<std::string, AccuracyAuthorization>{
                {"full", AccuracyAuthorization::Full}, {"reduced", AccuracyAuthorization::Reduced}},
            accuracy, true)) {
      return false;
    }
    out.accuracy = accuracy;
  }
  return true;
}

bool readActivity(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  std::string kind;
  if (!choose(reader, event, "activity",
              std::map<std::string, std::string>{{"stationary", "stationary"},
                                                 {"walking", "walking"},
                                                 {"running", "running"},
                                                 {"automotive", "automotive"},
                                                 {"cycling", "cycling"},
                                                 {"auto", "auto"}},
              kind, true)) {
    return false;
  }
  // Confidence is checked even for "auto", so a bad confidence is refused although "auto" does not
  // use it.
  MotionActivityConfidence confidence = MotionActivityConfidence::High;
  if (!choose(reader, event, "confidence",
              std::map<std::string, MotionActivityConfidence>{
                  {"low", MotionActivityConfidence::Low},
                  {"medium", MotionActivityConfidence::Medium},
                  {"high", MotionActivityConfidence::High}},
              confidence, false)) {
    return false;
  }
  // An empty activity means activity follows speed again.
  if (kind == "auto") {
    out.activity.reset();
    return true;
  }
  // Exactly one of the five flags ends up true, matching the chosen word.
  MotionActivity activity;
  activity.stationary = kind == "stationary";
  activity.walking = kind == "walking";
  activity.running = kind == "running";
  activity.automotive = kind == "automotive";
  activity.cycling = kind == "cycling";
  activity.confidence = confidence;
  out.activity = activity;
  return true;
}

bool readBattery(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  const Dictionary* level = reader.number(
      event, "level", [](double v) { return v >= 0 && v <= 1; }, "a number from 0 to 1");
  if (!level) {
    return false;
  }
  // Range is checked on the double; the level is then stored as a float.
  out.batteryLevel = level->get<float>();
  return choose(reader, event, "state",
                std::map<std::string, BatteryState>{{"unplugged", BatteryState::Unplugged},
                                                    {"charging", BatteryState::Charging},
                                                    {"full", BatteryState::Full}},
                out.batteryState, false);
}

bool readPowerSave(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  return reader.boolean(event, "enabled", out.enabled, true);
}

// An outage's "duration" or a stale fix's "age".
bool readSeconds(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  // The key depends on `out.type`, which readEvent sets before calling this reader, so that order
  // must hold.
  const Dictionary* value = reader.number(
      event, out.type == Type::Outage ? "duration" : "age",
      [](double v) { return std::isfinite(v) && v > 0; }, "seconds, more than 0");
  if (!value) {
    return false;
  }
  out.seconds = value->get<double>();
  return true;
}

bool readFixBatch(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  // The floor test refuses fractions: 2.5 fails, 3 passes.
  const Dictionary* count = reader.number(
      event, "count", [](double v) { return v >= 2 && v <= 1000 && v == std::floor(v); },
      "a whole number from 2 to 1000");
  if (!count) {
    return false;
  }
  out.count = count->get<int>();
  return true;
}

// Each type of event by its name: the keys it may have beside "at" and
// "type", and the reader of their values.
struct Kind {
  Type type;
  std::set<std::string> keys;
  FieldsReader read;
};

const std::map<std::string, Kind>& kinds() {
  // Built once on first use and never destroyed, so the reference stays valid for every later
  // caller.
  static const auto* table = new std::map<std::string, Kind>{
      {"background", {Type::Background, {}, noFields}},
      {"foreground", {Type::Foreground, {}, noFields}},
      {"suspend", {Type::Suspend, {}, noFields}},
      {"terminate", {Type::Terminate, {}, noFields}},
      {"reboot", {Type::Reboot, {}, noFields}},
      {"relaunch", {Type::Relaunch, {"background"}, readRelaunch}},
      {"network", {Type::Network, {"network"}, readNetwork}},
      {"authorization", {Type::Authorization, {"status", "accuracy"}, readAuthorization}},
      {"activity", {Type::Activity, {"activity", "confidence"}, readActivity}},
      {"battery", {Type::Battery, {"level", "state"}, readBattery}},
      {"powerSave", {Type::PowerSave, {"enabled"}, readPowerSave}},
      {"wakeUp", {Type::WakeUp, {}, noFields}},
      {"outage", {Type::Outage, {"duration"}, readSeconds}},
      {"staleFix", {Type::StaleFix, {"age"}, readSeconds}},
      {"fixBatch", {Type::FixBatch, {"count"}, readFixBatch}},
      {"invalidFix", {Type::InvalidFix, {}, noFields}}};
  return *table;
}

bool readEvent(const Reader& reader, const Dictionary& event, ScenarioEvent& out) {
  if (!event.is_object()) {
    return reader.fail("", "an event must be an object");
  }
  // "at" must be a finite number of 0 or more; the error points at "at" when present, otherwise at
  // the event's start.
  if (!event.contains("at") || !event["at"].is_number() ||
      !std::isfinite(event["at"].get<double>()) || event["at"].get<double>() < 0) {
    return reader.fail(event.contains("at") ? "at" : "",
                       "the event needs \"at\", seconds after the start (0 or more)");
  }
  out.at = event["at"].get<double>();
  // Rebuilt per event so `choose` can map a type name straight to its Kind and list every valid
  // name on failure.
  std::map<std::string, const Kind*> byName;
  for (const auto& [name, kind] : kinds()) {
    byName.emplace(name, &kind);
  }
  const Kind* kind = nullptr;
  if (!choose(reader, event, "type", byName, kind, true)) {
    return false;
  }
  out.type = kind->type;
  // Runs before the field reader, so `{"at":5,"type":"battery","levle":0.5}` reports that "levle"
  // does not belong, not that "level" is missing; `event["type"]` is known to be a string here.
  for (const auto& [key, value] : event.items()) {
    if (key != "at" && key != "type" && !kind->keys.count(key)) {
      return reader.fail(key, "\"" + key + "\" does not belong to a \"" +
                                  event["type"].get<std::string>() + "\" event");
    }
  }
  // The kind's reader fills the type-specific fields and reports their errors.
  return kind->read(reader, event, out);
}

}  // namespace

std::optional<ScenarioEvents> ScenarioEvents::load(const std::string& path, Error& error) {
  std::string text;
  if (!ScenarioText::readFile(path, text, error)) {
    return std::nullopt;
  }
  return parse(text, path, error);
}

std::optional<ScenarioEvents> ScenarioEvents::parse(const std::string& text,
                                                    const std::string& name, Error& error) {
  Dictionary document;
  try {
    document = Dictionary::parse(text);
  } catch (const Dictionary::parse_error& e) {
    std::string what = e.what();
    // Keeps only the text after the last ": " of the reader's message as the reason.
    auto colon = what.rfind(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    // The reader counts the byte after the one it could not take.
    error = ScenarioText::error(
        name, ScenarioText::lineAt(text, static_cast<ptrdiff_t>(e.byte == 0 ? 0 : e.byte - 1)),
        "not valid JSON: " + reason);
    return std::nullopt;
  } catch (const Dictionary::out_of_range& e) {
    // A number beyond the range of a double: the reader names it but not
    // where it stands, so the line is that of its first appearance.
    std::string what = e.what();
    // Keeps the text after the last "] " as the reason, or the whole message when there is none;
    // the quoted number in it is then looked up in the source.
    auto colon = what.rfind("] ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    ptrdiff_t at = 0;
    if (auto open = reason.find('\''), close = reason.rfind('\'');
        open != std::string::npos && close > open) {
      auto found = text.find(reason.substr(open + 1, close - open - 1));
      at = found == std::string::npos ? 0 : static_cast<ptrdiff_t>(found);
    }
    error = ScenarioText::error(name, ScenarioText::lineAt(text, at), "not valid JSON: " + reason);
    return std::nullopt;
  }
  if (!document.is_array()) {
    error = ScenarioText::error(name, 1, "the events must be a JSON array");
    return std::nullopt;
  }
  // Spans line up with the array's elements by index; an element with no span gets (0,0), the
  // start of the file.
  auto spans = elementSpans(text);
  ScenarioEvents list;
  for (size_t i = 0; i < document.size(); ++i) {
    Reader reader{text, name, error,
                  i < spans.size() ? spans[i] : std::make_pair<size_t, size_t>(0, 0)};
    ScenarioEvent event;
    // The line is taken before reading, so every event records where it begins.
    event.line = ScenarioText::lineAt(text, static_cast<ptrdiff_t>(reader.span.first));
    // One bad event discards the whole list.
    if (!readEvent(reader, document[i], event)) {
      return std::nullopt;
    }
    list.events_.push_back(event);
  }
  // Stable, so two events both at 10 s keep their order in the file.
  std::stable_sort(list.events_.begin(), list.events_.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at < b.at; });
  return list;
}

}  // namespace platform::sim
