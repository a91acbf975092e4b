#pragma once

namespace velmora {

// The process entry of the app: hands the process to the platform's
// application main with the app's delegate class.
class MainApp {
 public:
  MainApp() = delete;

  // Runs the application main with the process's arguments, the default
  // application class and "AppDelegate"; answers its exit status. Main thread.
  static int main(int argc, char** argv);
};

}  // namespace velmora
