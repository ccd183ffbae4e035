#pragma once
// The speech engine's test environment: one home folder with the tone model and the Silero
// model, and one dictation, for the whole run (the shared recogniser lives as long as the
// process). Registered once per test program:
//   ::testing::AddGlobalTestEnvironment(new audio_test::Engine);
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "engine/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace audio_test {

// One home folder with both models and one dictation for the whole run (the shared recogniser
// lives as long as the process).
class Engine : public ::testing::Environment {
 public:
  static const Dictation& dictation() { return *dictation_; }
  static const std::filesystem::path& dir() { return dir_->path(); }
  static const std::filesystem::path& speech() { return speech_; }
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>("murlin-engine");
    home_ = std::make_unique<testing_support::ScopedEnv>("HOME", dir_->path().c_str());
    dev_ = std::make_unique<testing_support::ScopedEnv>("QUENBY_DEV", nullptr);
    threads_ = std::make_unique<testing_support::ScopedEnv>("QUENBY_NUM_THREADS", "1");
    install_models(dir_->path());
    speech_ = speech_fixtures();
    dictation_ = std::make_unique<Dictation>(make_dictation(speech_, {"murlin", "take a note"}, 2));
  }
  void TearDown() override {
    dictation_.reset();
    threads_.reset();
    dev_.reset();
    home_.reset();
    dir_.reset();
  }

 private:
  static inline std::unique_ptr<testing_support::TempDir> dir_;
  static inline std::unique_ptr<testing_support::ScopedEnv> home_, dev_, threads_;
  static inline std::unique_ptr<Dictation> dictation_;
  static inline std::filesystem::path speech_;
};

}  // namespace audio_test
