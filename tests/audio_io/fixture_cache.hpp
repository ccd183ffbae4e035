#pragma once
// Generated fixtures are made once per build folder and shared by every test process (ctest
// runs each test case in its own process): a folder under the build tree, made under a file
// lock and remade whenever the generator's text changes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace audio_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder `name` in the cache, made by `make(folder)` unless a folder made from the same
// `generator` file is already there.
inline std::filesystem::path cached_fixture(const std::string& name, const std::filesystem::path& generator,
                                            const std::function<void(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(MURLIN_BINARY_DIR) / "fixture-cache";
  fs::create_directories(root);
  const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) throw std::runtime_error("cannot open the fixture lock for " + name);
  ::flock(lock, LOCK_EX);
  const fs::path dir = root / name;
  const fs::path stamp = root / (name + ".stamp");
  const std::string key = std::to_string(std::hash<std::string>{}(read_text(generator)));
  try {
    if (!(fs::is_directory(dir) && fs::exists(stamp) && read_text(stamp) == key)) {
      fs::remove(stamp);
      fs::remove_all(dir);
      make(dir);
      std::ofstream(stamp, std::ios::binary) << key;
    }
  } catch (...) {
    ::flock(lock, LOCK_UN);
    ::close(lock);
    throw;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return dir;
}

// Runs a fixture script of tests/fixtures into the cache.
inline std::filesystem::path cached_script_fixture(const std::string& name, const std::string& script) {
  const std::filesystem::path path = std::filesystem::path(MURLIN_FIXTURES_DIR) / script;
  return cached_fixture(name, path, [&](const std::filesystem::path& dir) {
    const std::string cmd = "bash '" + path.string() + "' '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture script failed: " + script);
  });
}

}  // namespace audio_test
