#include "VelmoraApp/MainApp.hpp"

int main(int argc, char** argv) {
  return velmora::MainApp::main(argc, argv);
}
