// The real sherpa-onnx library with the tiny tone-alphabet model in a temporary home folder.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tone_audio.hpp"
#include "transcription/models/models.hpp"
#include "transcription/recognizer.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Builds the tone model under the temporary HOME before every test body, so the lookup through
// HOME finds a model there.
class RealRecognizer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::make_tone_model(home_.path() / ".quenby" / "models" /
                                     std::string(transcription::models::kModelDirName));
  }
  TempDir home_{"murlin-spine-home"};
  // Members initialise in declaration order, so home_ must stay above this line, which reads its
  // path; destruction runs in reverse.
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv dev_env_{"QUENBY_DEV", nullptr};
  ScopedEnv threads_env_{"QUENBY_NUM_THREADS", "1"};
};

TEST_F(RealRecognizer, DecodesToneTextsExactlyThroughTheSharedRecognizer) {
  // Holds only if nothing earlier in the same process has made the recognizer ready.
  EXPECT_FALSE(transcription::is_sherpa_ready());
  auto shared = transcription::get_sherpa_recognizer();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_TRUE(transcription::is_sherpa_ready());

  auto guard = (*shared)->lock();
  ASSERT_TRUE(guard.has_value()) << guard.error();
  // One guard covers both passes, so the second text also shows that the first decode leaves
  // nothing behind in the recognizer.
  for (const std::string text : {"murlin", "abc def"}) {
    const auto samples = testing_support::tone_samples(text);
    auto decoded = (*guard)->transcribe(16000, samples);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, text);
  }
}

TEST_F(RealRecognizer, EmptyAudioDecodesToEmptyText) {
  auto shared = transcription::get_sherpa_recognizer();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  auto guard = (*shared)->lock();
  ASSERT_TRUE(guard.has_value());
  auto decoded = (*guard)->transcribe(16000, std::vector<float>{});
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, "");
}

TEST_F(RealRecognizer, ConcurrentFirstUsersShareOneRecognizer) {
  // Sized before any thread starts and never resized, so the captured references stay valid and
  // each thread writes its own element without a lock.
  std::vector<transcription::SharedRecognizer> got(6);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&slot] {
      auto shared = transcription::get_sherpa_recognizer();
      // A failed call leaves the slot null, which the main thread reports after the joins.
      if (shared) slot = *shared;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_NE(r, nullptr);
    // Compares addresses, so equal but separate recognizers would fail.
    EXPECT_EQ(r.get(), got.front().get());
  }
}

}  // namespace
