// Tuning values from the environment, and the once-filled recogniser slot.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "transcription/config.hpp"
#include "transcription/recognizer.hpp"

namespace {

using testing_support::ScopedEnv;
using transcription::TranscriptionConfig;

// The variables cleared before each Environment test. One that the tests rely on but that is
// absent here would let the caller's own setting change the expected defaults.
const char* const kVariables[] = {"QUENBY_MAX_CHUNK_SECS", "QUENBY_MIN_SILENCE_SECS", "QUENBY_MIN_SPEECH_SECS",
                                  "QUENBY_VAD_THRESHOLD",  "QUENBY_VAD_BUFFER_SECS",  "QUENBY_NUM_THREADS"};

class Environment : public ::testing::Test {
 protected:
  // Filled while the fixture is constructed, so the variables are unset before the test body runs.
  // ScopedEnv can be neither copied nor moved, hence the pointers. A ScopedEnv inside a test dies
  // before these, so it puts back the unset state first and the caller's values return last.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> out;
    for (const char* name : kVariables) out.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    return out;
  }();
};

// The processors the system lets this thread run on.
cpu_set_t processors_offered() {
  cpu_set_t offered;
  CPU_ZERO(&offered);
  // Process id 0 means the calling thread.
  EXPECT_EQ(sched_getaffinity(0, sizeof offered, &offered), 0);
  return offered;
}

// Every default. The thread count is the number of processors the system offers the process, not
// the number the machine has: pinned to one processor (and to two, where there are two), that is it.
TEST_F(Environment, DefaultsWhenNothingIsSet) {
  const auto config = TranscriptionConfig::from_env();
  EXPECT_EQ(config.max_chunk_secs, 15.0f);
  EXPECT_EQ(config.min_silence_secs, 0.25f);
  EXPECT_EQ(config.min_speech_secs, 0.1f);
  EXPECT_EQ(config.vad_threshold, 0.5f);
  EXPECT_EQ(config.vad_buffer_secs, 5.0f);
  // 15 seconds at 16000 samples a second.
  EXPECT_EQ(config.chunk_length_samples(), 240000u);

  const cpu_set_t offered = processors_offered();
  EXPECT_EQ(config.num_threads, CPU_COUNT(&offered));
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &offered)) processors.push_back(cpu);
  }
  // The processors are taken from the offered set, not simply numbered 0 and 1, since a container
  // may not allow those. With a single processor offered, only the first round runs.
  for (std::size_t count = 1; count <= std::min<std::size_t>(2, processors.size()); ++count) {
    SCOPED_TRACE(count);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(processors[i], &pinned);
    ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
    // Read while pinned but compared after the full set is back, so a mismatch does not leave the
    // rest of the run on fewer processors.
    const auto threads = TranscriptionConfig::from_env().num_threads;
    ASSERT_EQ(sched_setaffinity(0, sizeof offered, &offered), 0);
    EXPECT_EQ(threads, static_cast<int32_t>(count));
  }
}

struct ThreadsCase {
  const char* value;
  std::optional<int32_t> expected;  // nullopt: the processor-count default
};

TEST_F(Environment, ThreadCountParsing) {
  // The whole text must be a decimal int32 with an optional sign; spaces, other bases, separators
  // and fractions give the default. 2147483647 is the largest value that fits, and one more falls
  // back instead of being clamped. Zero and negative counts are kept as they are.
  const ThreadsCase cases[] = {
      {"0", 0},          {"-2", -2},       {"+4", 4},           {"4", 4},
      {"4 ", {}},        {" 4", {}},       {"four", {}},        {"", {}},
      {"+", {}},         {"0x10", {}},     {"1_000", {}},       {"2147483647", 2147483647},
      {"2147483648", {}}, {"-2147483648", std::numeric_limits<int32_t>::min()}, {"4.0", {}}, {"\xFF", {}},
  };
  const cpu_set_t offered = processors_offered();
  const int32_t fallback = CPU_COUNT(&offered);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("QUENBY_NUM_THREADS", c.value);
    const auto config = TranscriptionConfig::from_env();
    EXPECT_EQ(config.num_threads, c.expected.value_or(fallback));
    // A rejected text counts as not set, so "four" gives false here just as an unset variable
    // does, while "0" gives true.
    EXPECT_EQ(config.num_threads_set, c.expected.has_value());
  }
}

struct FloatCase {
  const char* value;
  std::optional<float> expected;  // nullopt: the default (0.5); NaN compares as NaN
};

TEST_F(Environment, FloatParsing) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Numbers beyond the range of a float are not errors: 1e40 becomes infinity and 1e-50 becomes 0.
  // Text left over after a number, as in "0.3 " or "1e", rejects the whole value, and so does a
  // hexadecimal form.
  const FloatCase cases[] = {
      {"nan", nan},     {"NaN", nan},      {"inf", inf},    {"-Infinity", -inf}, {"INF", inf},
      {"1e-1", 0.1f},   {"0.1", 0.1f},     {"+2.5", 2.5f},  {"1.", 1.0f},        {".5", 0.5f},
      {"-3", -3.0f},    {"0", 0.0f},       {"1E2", 100.0f}, {"1e40", inf},       {"1e-50", 0.0f},
      {" 0.3", {}},     {"0.3 ", {}},      {"", {}},        {".", {}},           {"1e", {}},
      {"0x1p3", {}},    {"1_000.0", {}},   {"1,5", {}},     {"abc", {}},         {"infinit", {}},
      {"nan(1)", {}},   {"\xFF", {}},      {"++1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("QUENBY_VAD_THRESHOLD", c.value);
    const float got = TranscriptionConfig::from_env().vad_threshold;
    const float want = c.expected.value_or(0.5f);
    // NaN is unequal even to itself, so an ordinary comparison could not pass.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// The values all differ from one another, and the float ones from their defaults, so a variable
// wired to the wrong field shows up. The -1 also shows that a negative buffer length is passed on
// unchanged.
TEST_F(Environment, EachVariableFeedsItsField) {
  ScopedEnv a("QUENBY_MAX_CHUNK_SECS", "1.5");
  ScopedEnv b("QUENBY_MIN_SILENCE_SECS", "0.4");
  ScopedEnv c("QUENBY_MIN_SPEECH_SECS", "0.2");
  ScopedEnv d("QUENBY_VAD_THRESHOLD", "0.75");
  ScopedEnv e("QUENBY_VAD_BUFFER_SECS", "-1");
  ScopedEnv f("QUENBY_NUM_THREADS", "7");
  const auto config = TranscriptionConfig::from_env();
  EXPECT_EQ(config.max_chunk_secs, 1.5f);
  EXPECT_EQ(config.min_silence_secs, 0.4f);
  EXPECT_EQ(config.min_speech_secs, 0.2f);
  EXPECT_EQ(config.vad_threshold, 0.75f);
  EXPECT_EQ(config.vad_buffer_secs, -1.0f);
  EXPECT_EQ(config.num_threads, 7);
  EXPECT_EQ(config.chunk_length_samples(), 24000u);
}

TEST(ChunkLength, RoundedAndAtLeastOne) {
  // At 16000 samples a second, 0.0001 s is 1.6 samples and rounds to 2, while 0.00001 s is 0.16
  // and is raised to the minimum of 1. Zero, negative and NaN lengths also give 1, and infinity
  // gives the largest size_t.
  const std::pair<float, std::size_t> cases[] = {
      {15.0f, 240000}, {1.5f, 24000}, {0.0f, 1}, {-3.0f, 1}, {0.00001f, 1}, {0.0001f, 2},
      {std::numeric_limits<float>::quiet_NaN(), 1}, {std::numeric_limits<float>::infinity(), SIZE_MAX}};
  for (const auto& [secs, samples] : cases) {
    TranscriptionConfig config;
    config.max_chunk_secs = secs;
    EXPECT_EQ(config.chunk_length_samples(), samples) << secs;
  }
}

// ---- the once-filled slot ----

using Slot = transcription::RetryingOnceSlot<int>;

// Sixteen threads wait for one flag so that their calls overlap, and the 50 ms creation keeps the
// slot empty while the others arrive. The creation must run once and its value reach all of them.
TEST(RecognizerSlot, ManyThreadsAskingAtOnceCreateOnce) {
  Slot slot;
  std::atomic<int> creations{0};
  std::atomic<bool> go{false};
  std::vector<int> got(16, 0);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector never grows, so the references stay
  // valid without a lock.
  for (auto& value : got) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto result = slot.get_or_init([&]() -> Result<int> {
        ++creations;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 42;
      });
      value = result.value_or(-1);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations.load(), 1);
  EXPECT_EQ(got, std::vector<int>(16, 42));
  EXPECT_TRUE(slot.is_filled());
}

// A returned error and a thrown exception must both come back as an error result and leave the
// slot empty, so the third call creates again.
TEST(RecognizerSlot, FailedCreationLeavesItEmptyForTheNextCaller) {
  Slot slot;
  int creations = 0;
  auto first = slot.get_or_init([&]() -> Result<int> {
    ++creations;
    return fail("MODELS_NEED_DOWNLOAD");
  });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "MODELS_NEED_DOWNLOAD");
  EXPECT_FALSE(slot.is_filled());

  auto thrown = slot.get_or_init([&]() -> Result<int> {
    ++creations;
    throw std::runtime_error("creation threw");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "creation threw");
  EXPECT_FALSE(slot.is_filled());

  EXPECT_EQ(slot.get_or_init([&]() -> Result<int> { return ++creations; }).value(), 3);
  // Running the creation again would give 4; the 3 shows that the stored value is returned and the
  // function is not called.
  EXPECT_EQ(slot.get_or_init([&]() -> Result<int> { return ++creations; }).value(), 3) << "filled is final";
  EXPECT_EQ(creations, 3);
}

// Attempts one and two fail and the third fills the slot. Each failure goes to the caller that ran
// it, so of eight callers two see an error and six get 7.
TEST(RecognizerSlot, WaitersRetryOneAtATimeAfterAFailure) {
  Slot slot;
  std::atomic<int> running{0}, most_running{0}, creations{0};
  std::atomic<bool> go{false};
  std::vector<std::optional<Result<int>>> results(8);
  std::vector<std::thread> threads;
  for (auto& out : results) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      out = slot.get_or_init([&]() -> Result<int> {
        const int now = ++running;
        int seen = most_running.load();
        // Raises most_running to now unless a higher value is already there; a failed exchange
        // reloads seen, and the loop decides again.
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        // Keeps each creation open long enough for a second one, if it were allowed, to overlap
        // and push most_running to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int attempt = ++creations;
        // Counted down before returning, while this creation still holds the others back, so the
        // next one starts from zero.
        --running;
        if (attempt <= 2) return fail("attempt {} failed", attempt);
        return 7;
      });
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(most_running.load(), 1);
  EXPECT_EQ(creations.load(), 3);
  int failures = 0;
  for (const auto& r : results) {
    if (r->has_value()) EXPECT_EQ(**r, 7);
    else ++failures;
  }
  EXPECT_EQ(failures, 2) << "only the callers whose own creation failed see an error";
}

TEST(RecognizerSlot, NotFilledWhileACreationRuns) {
  Slot slot;
  std::atomic<bool> inside{false}, release{false};
  std::thread creator([&] {
    (void)slot.get_or_init([&]() -> Result<int> {
      // The two flags pin the creation in place: inside tells the main thread that it has begun,
      // release lets it finish.
      inside = true;
      while (!release.load()) std::this_thread::yield();
      return 1;
    });
  });
  while (!inside.load()) std::this_thread::yield();
  // is_filled must answer without waiting for the creation. If it waited, the test would hang, as
  // release is set only afterwards.
  EXPECT_FALSE(slot.is_filled());
  release = true;
  creator.join();
  EXPECT_TRUE(slot.is_filled());
}

}  // namespace
