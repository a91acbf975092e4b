#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

class RPCEngine;

// One remote command from the server: a name and an optional argument, run
// against the engine (`RPCEngine`), the configuration, the log or the
// location store. The outcome only reaches the log; the command answers by
// calling its completion exactly once, whatever happened, which lets the
// queue go on. Made and run by `RPC`; `execute` on the main thread.
class RPCAction {
 public:
  using Completion = std::function<void()>;

  // Sound played when the server bans the device.
  static constexpr uint32_t kBanSound = 1073;

  // `command` = element 0, `args` = element 1 when there is one. A value that
  // is not an array, or an empty one, gives a command without a name.
  explicit RPCAction(const platform::Dictionary& array);

  // Runs the command and calls `completion` when it is done: before
  // returning for most, later for the geofence, log upload and odometer
  // commands (on whatever thread their operation answers).
  void execute(Completion completion);

  // The geofence an "addGeofence" object describes, or none for a value that
  // is not an object, a JSON null in a required member, a member of the
  // wrong kind (a non-text identifier, a coordinate, radius or delay that is
  // no number, a flag that is neither a boolean nor a number, extras that
  // are no object) or an unusable vertex list.
  static std::shared_ptr<GXGeofence> buildGeofence(const platform::Dictionary& dictionary);

  // "⚡-[RPCAction command:%@ args:%@]".
  std::string description() const;
  const platform::Dictionary& command() const { return command_; }
  const std::optional<platform::Dictionary>& args() const { return args_; }

  // The host named in the title of the ban alert: the engine maker's test
  // server, set by the app's build. Safe from any thread.
  static void setTestServerHost(std::string host);
  static std::string testServerHost();

 private:
  // Number: a number and never a boolean. Flag: a boolean, or a number read
  // as one.
  enum class ArgType { String, Number, Flag, Object, Array };

  // Whether `args` is of `type`; otherwise logs the "expected argument of
  // type" error line.
  bool ensureArgs(ArgType type) const;
  // The argument read by kind: none, with the line of `ensureArgs`, when it
  // is absent or of another kind. Handlers read the argument only through
  // these, so a server's value of the wrong kind refuses its command instead
  // of throwing.
  std::optional<std::string> stringArg() const;
  std::optional<double> numberArg() const;
  std::optional<bool> flagArg() const;
  const platform::Dictionary* objectArg() const;
  const platform::Dictionary* arrayArg() const;
  // Whether the argument is missing or the JSON null.
  bool argIsAbsent() const;
  void complete();
  // The installed engine; none, after logging so and completing, without one.
  std::shared_ptr<RPCEngine> engineOrComplete();
  // For an engine operation that answers later: completes after logging the
  // failure's message.
  std::function<void(const std::string& message)> completeLoggingFailure() const;
  // The argument's identifiers, or none (after the error line) when it holds
  // something else; an absent argument is the empty list.
  std::optional<std::vector<std::string>> identifiersArg() const;

  // Runs an engine operation that takes nothing (logged when no engine is
  // installed), then completes.
  void callEngine(void (RPCEngine::*operation)());
  void start();
  void startGeofences();
  void stop();
  void startSchedule();
  void stopSchedule();
  void setConfig();
  void setOdometer();
  void changePace();
  void addGeofence();
  void addGeofences();
  void removeGeofence();
  void removeGeofences();
  void uploadLog();
  void ban();

  platform::Dictionary command_;
  std::optional<platform::Dictionary> args_;
  Completion callback_;
};

}  // namespace gx
