#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {
class TerminationSignals;
}

namespace rn {

// What drives a run of the app between its launch and its termination, for a
// host that brings its own device (a replayed drive on the simulated device):
// its command-line options, its set-up before launch, the turns of the main
// loop, and its last words after termination. The application main owns it
// for the run and calls it on the main thread.
class HostRunner {
 public:
  // One command-line option: its name, where its value is written when it
  // is given (a member of the runner), and its line of help.
  struct Option {
    std::string name;
    std::variant<std::string*, double*, uint64_t*> value;
    std::string description;
  };
  // The runner's options, described apart from any parser, so that only the
  // application main reads the parser's header.
  struct Options {
    std::vector<Option> options;
    // Printed for --version; no such flag when empty.
    std::string version;
    // The help's last words.
    std::string footer;
  };

  virtual ~HostRunner() = default;

  // The options the runner adds to the application main's.
  virtual Options options() = 0;
  // The options are parsed; nothing has launched yet. Answers 0, or an exit
  // status after printing one line that says what is wrong. A wait here
  // ends early when `signals` asks to terminate.
  virtual int prepare(platform::TerminationSignals& signals) = 0;
  // The app has launched. Drives the main loop until the run is over, until
  // `runFor` seconds have passed on the clock it runs on, or until `signals`
  // asks to terminate, whichever comes first.
  virtual void run(std::optional<double> runFor, platform::TerminationSignals& signals) = 0;
  // The app's terminate sequence has run, whether the run ended or a signal
  // cut it short: what the app set off before it ended may finish here.
  virtual void terminated() {}
  // The app has terminated; its delegate is still held. Answers the exit
  // status of the process.
  virtual int finish() = 0;
};

}  // namespace rn
