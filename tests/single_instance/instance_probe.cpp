// Claims the test application's single instance and reports what happened on standard output:
// "primary", "handed over" or "unguarded: <why>". A primary then prints "launch: <args>" for
// every later launch until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto instance = platform::SingleInstance::claim("io.murlin.InstanceTest", args, "/work/dir");
  switch (instance->role()) {
    case platform::SingleInstance::Role::handed_over:
      std::printf("handed over\n");
      return 0;
    case platform::SingleInstance::Role::unguarded:
      std::printf("unguarded: %s\n", instance->problem().c_str());
      return 0;
    case platform::SingleInstance::Role::primary: break;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  instance->listen([](platform::SecondLaunch launch) {
    std::string line = "launch:";
    for (const auto& a : launch.args) line += " " + a;
    line += " in " + launch.working_folder + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
  });
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
