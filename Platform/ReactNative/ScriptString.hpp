#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

namespace rn {

// Owns one script-engine string (a JSStringRef) and converts between it and
// UTF-8. Invalid UTF-8 becomes U+FFFD rather than an empty string, and NUL
// bytes are kept, so a damaged bundle still fails loudly instead of running as
// nothing. Usable from any thread; the string belongs to no context.
class ScriptString {
 public:
  explicit ScriptString(const std::string& utf8);
  // Takes over a string the engine created (a "Copy" or "Create" result).
  static ScriptString adopt(JSStringRef string);
  ~ScriptString();
  ScriptString(ScriptString&& other) noexcept;
  ScriptString& operator=(ScriptString&& other) noexcept;
  ScriptString(const ScriptString&) = delete;
  ScriptString& operator=(const ScriptString&) = delete;

  JSStringRef ref() const { return string_; }
  std::string str() const { return toUTF8(string_); }

  // The UTF-8 form of any engine string; empty for a null one. Lone surrogates
  // become U+FFFD.
  static std::string toUTF8(JSStringRef string);

 private:
  explicit ScriptString(JSStringRef adopted) : string_(adopted) {}

  JSStringRef string_ = nullptr;
};

}  // namespace rn
