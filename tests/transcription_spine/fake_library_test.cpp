// The error-safe layer and the recogniser creation against a fake sherpa-onnx library: every
// failure becomes the right text, and every native object is destroyed exactly once.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_io/wav_writer.hpp"
#include "engine/allocation_failure.hpp"
#include "fake_sherpa.hpp"
#include "murlin_native/safe_wrappers.h"
#include "support/temp_dir.hpp"
#include "transcription/models/models.hpp"
#include "transcription/recognizer.hpp"
#include "transcription/safe_sherpa.hpp"
#include "transcription/transcribe.hpp"
#include "transcription/vad_chunker/vad_chunker.hpp"

// Lets a test make the wrappers' no-throw text allocation fail.
bool g_fail_nothrow_array_new = false;

// Otherwise the usual array allocation, so that delete[] gets memory from new[].
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // Stays in force for each no-throw array allocation until the flag is cleared, so a test keeps
  // it set only around the call it examines.
  if (g_fail_nothrow_array_new) return nullptr;
  try {
    // This overload is noexcept, so the exception of the ordinary form has to be turned into a
    // null pointer.
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

using fake_sherpa::Mode;
using fake_sherpa::Op;
using transcription::safe_sherpa::SafeOfflineRecognizer;
using transcription::safe_sherpa::SafeSileroVad;
using transcription::safe_sherpa::SileroVadSettings;

// Starts each test from a reset fake and checks at the end that nothing was destroyed twice.
// Objects local to a test body are already gone by TearDown, so their destructors are covered too.
class FakeLibrary : public ::testing::Test {
 protected:
  void SetUp() override { fake_sherpa::reset(); }
  void TearDown() override { EXPECT_EQ(fake_sherpa::bad_destroys(), 0) << "a native object was destroyed twice"; }

  // A zeroed configuration is enough for the fake. The returned object owns the handle and
  // accounts for the one live object that many tests expect while it is in scope.
  static SafeOfflineRecognizer make_recognizer() {
    char* error = nullptr;
    SherpaOnnxOfflineRecognizerConfig config{};
    auto* handle = murlin_create_offline_recognizer_safe(&config, &error);
    EXPECT_NE(handle, nullptr);
    return SafeOfflineRecognizer(handle);
  }

  // Provider, thread count and debug flag are left out on purpose, so that the detector test can
  // check their defaults.
  static SileroVadSettings vad_settings() {
    SileroVadSettings s;
    s.model = "/models/silero_vad.onnx";
    s.min_silence_duration = 0.25f;
    s.min_speech_duration = 0.1f;
    s.max_speech_duration = 15.0f;
    s.threshold = 0.5f;
    s.sample_rate = 16000;
    s.window_size = 512;
    return s;
  }
};

// How a failing native call is reported, for every call transcribe makes.
struct TranscribeFailure {
  Op op;
  Mode mode;
  // What the fake throws in ThrowText mode; the cases for the other modes leave it empty.
  std::string thrown;
  std::string expected;
};

TEST_F(FakeLibrary, TranscribeTurnsEveryNativeFailureIntoTextAndFreesTheStream) {
  const std::string stream_fb = "Failed to create Sherpa offline stream";
  const std::string feed_fb = "Failed to feed audio into Sherpa recognizer";
  const std::string decode_fb = "Failed to decode audio with Sherpa recognizer";
  const std::string result_fb = "Failed to retrieve Sherpa transcription result";
  // An exception text with visible characters is passed on unchanged, outer spaces included. An
  // empty text or a non-standard exception becomes "Unknown native Sherpa exception". A blank text
  // or a null return gives the fallback of the step that failed, which is why each step has its
  // own. A byte that is not valid UTF-8 is replaced by U+FFFD, so the error is always valid text.
  const std::vector<TranscribeFailure> cases = {
      {Op::CreateStream, Mode::ThrowText, "out of memory", "out of memory"},
      {Op::CreateStream, Mode::ThrowText, "", "Unknown native Sherpa exception"},
      {Op::CreateStream, Mode::ThrowText, "   ", stream_fb},
      {Op::CreateStream, Mode::ThrowNonStandard, "", "Unknown native Sherpa exception"},
      {Op::CreateStream, Mode::ReturnNull, "", stream_fb},
      {Op::AcceptWaveform, Mode::ThrowText, "  bad rate  ", "  bad rate  "},
      {Op::AcceptWaveform, Mode::ThrowText, "", "Unknown native Sherpa exception"},
      {Op::AcceptWaveform, Mode::ThrowText, " \t\n", feed_fb},
      {Op::AcceptWaveform, Mode::ThrowNonStandard, "", "Unknown native Sherpa exception"},
      {Op::Decode, Mode::ThrowText, "onnx failure", "onnx failure"},
      {Op::Decode, Mode::ThrowText, "\xE3\x80\x80", decode_fb},  // ideographic space only
      {Op::Decode, Mode::ThrowNonStandard, "", "Unknown native Sherpa exception"},
      {Op::GetResult, Mode::ThrowText, "no result", "no result"},
      {Op::GetResult, Mode::ThrowText, "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {Op::GetResult, Mode::ReturnNull, "", result_fb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fake_sherpa::reset();
    {
      auto recognizer = make_recognizer();
      // Armed only after the recogniser exists, so that the failure lands in transcribe and not in
      // its creation.
      fake_sherpa::set(c.op, c.mode, c.thrown);
      const std::vector<float> samples(160, 0.1f);
      auto text = recognizer.transcribe(16000, samples);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), c.expected);
      // Checked while the recogniser is still alive: the stream must be gone when transcribe
      // returns, not later with its owner.
      EXPECT_EQ(fake_sherpa::live_objects(), 1) << "only the recogniser may remain";
      // The recogniser stays usable after a failure.
      fake_sherpa::set(c.op, Mode::Ok);
      EXPECT_EQ(recognizer.transcribe(16000, samples).value_or("<error>"), "hello");
    }
    // The recogniser has left the inner scope, so nothing at all may remain.
    EXPECT_EQ(fake_sherpa::live_objects(), 0);
    EXPECT_EQ(fake_sherpa::bad_destroys(), 0);
  }
}

// Outer spaces survive because this layer does not trim. A null text inside a result counts as an
// empty transcript, unlike a null result, which is an error.
TEST_F(FakeLibrary, TranscribeReturnsTheTextAsGivenAndANullTextAsEmpty) {
  auto recognizer = make_recognizer();
  fake_sherpa::set_result_text("  two words ");
  EXPECT_EQ(recognizer.transcribe(16000, std::vector<float>(10)).value(), "  two words ");
  fake_sherpa::set_result_text(std::nullopt);
  EXPECT_EQ(recognizer.transcribe(16000, std::vector<float>(10)).value(), "");

  // Empty audio is not special: a stream is made, fed zero samples and decoded.
  fake_sherpa::set_result_text("x");
  // Taken as a base because the two calls above have already decoded.
  const int decodes = fake_sherpa::calls(Op::Decode);
  EXPECT_EQ(recognizer.transcribe(16000, std::vector<float>{}).value(), "x");
  EXPECT_EQ(fake_sherpa::last_accept_count(), 0);
  EXPECT_EQ(fake_sherpa::last_accept_rate(), 16000);
  EXPECT_EQ(fake_sherpa::calls(Op::Decode), decodes + 1);
  EXPECT_EQ(fake_sherpa::live_objects(), 1);
}

TEST_F(FakeLibrary, SampleCountsBeyondTheCInterfaceAreRefusedBeforeTheLibrary) {
  // Address space only; the fake never reads the samples.
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  // One float more than an int32_t can count: 2147483648 of them, or 8 GiB of addresses. PROT_NONE
  // makes any read of a sample crash the test, and MAP_NORESERVE keeps the mapping from claiming
  // memory.
  const std::size_t bytes = (limit + 1) * sizeof(float);
  void* memory = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const std::span<const float> huge(static_cast<const float*>(memory), limit + 1);
  {
    auto recognizer = make_recognizer();
    // The largest count that fits must still go through, so the limit itself is allowed and only
    // one more is refused.
    EXPECT_TRUE(recognizer.transcribe(16000, huge.first(limit)).has_value());
    EXPECT_EQ(fake_sherpa::last_accept_count(), std::numeric_limits<int32_t>::max());

    const int feeds = fake_sherpa::calls(Op::AcceptWaveform);
    auto refused = recognizer.transcribe(16000, huge);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Audio chunk is too large for Sherpa");
    // An unchanged count shows that the refusal came before the library was fed; a count cut down
    // to 32 bits would have reached it.
    EXPECT_EQ(fake_sherpa::calls(Op::AcceptWaveform), feeds);
    EXPECT_EQ(fake_sherpa::live_objects(), 1) << "the stream of a refused call is destroyed";

    auto vad = SafeSileroVad::create(vad_settings(), 5.0f);
    ASSERT_TRUE(vad.has_value());
    auto vad_refused = vad->accept_waveform(huge);
    ASSERT_FALSE(vad_refused.has_value());
    EXPECT_EQ(vad_refused.error(), "VAD audio chunk is too large for Sherpa");
    // The detector has its own check and its own text, and here too the library must not be
    // called.
    EXPECT_EQ(fake_sherpa::calls(Op::VadAccept), 0);
  }
  // Unmapped only after the recogniser and detector are gone, as the span points into this memory.
  munmap(memory, bytes);
  EXPECT_EQ(fake_sherpa::live_objects(), 0);
}

TEST_F(FakeLibrary, WrappersWithoutAnErrorPointerStillCatchEverything) {
  fake_sherpa::set(Op::CreateRecognizer, Mode::ThrowText, "boom");
  SherpaOnnxOfflineRecognizerConfig config{};
  // Without an error pointer the text is dropped, but the return value still tells of the failure:
  // null from a creating call, 0 from the others.
  EXPECT_EQ(murlin_create_offline_recognizer_safe(&config, nullptr), nullptr);
  fake_sherpa::set(Op::Decode, Mode::ThrowNonStandard);
  EXPECT_EQ(murlin_decode_offline_stream_safe(nullptr, nullptr, nullptr), 0);
  fake_sherpa::set(Op::VadFlush, Mode::ThrowText, "x");
  EXPECT_EQ(murlin_vad_flush_safe(nullptr, nullptr), 0);

  // A stale pointer in `error` is cleared on success.
  char* error = reinterpret_cast<char*>(0x1);
  fake_sherpa::set(Op::VadPop, Mode::Ok);
  // Success returns 1 and must overwrite the pointer without reading or freeing what it held;
  // address 1 would crash on either.
  EXPECT_EQ(murlin_vad_pop_safe(nullptr, &error), 1);
  EXPECT_EQ(error, nullptr);
  murlin_free_error_message(nullptr);

}

// With no memory for a copy of the thrown text, the wrapper can report only that the call failed,
// so the caller's fallback has to stand in for the lost message.
TEST_F(FakeLibrary, ATextThatCannotBeCopiedGivesTheFallback) {
  auto recognizer = make_recognizer();
  fake_sherpa::set(Op::CreateStream, Mode::ThrowText, "lost for lack of memory");
  g_fail_nothrow_array_new = true;
  auto text = recognizer.transcribe(16000, std::vector<float>(4));
  // Cleared before the assertions, so that gtest's own allocations are not affected.
  g_fail_nothrow_array_new = false;
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Failed to create Sherpa offline stream");
}

TEST_F(FakeLibrary, TakeErrorMessageKeepsTextsWithContentAndFallsBackOnBlankOnes) {
  using transcription::safe_sherpa::take_error_message;
  // Each text is a fresh new[] array because take_error_message takes it over, as it does with
  // texts from the wrappers; a string literal could not be freed.
  const auto native = [](const char* text) {
    char* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return copy;
  };
  EXPECT_EQ(take_error_message(nullptr, "fallback"), "fallback");
  EXPECT_EQ(take_error_message(native("   "), "fallback"), "fallback");
  // A no-break space in UTF-8 followed by a tab: blank is judged by Unicode white space, not only
  // by ASCII.
  EXPECT_EQ(take_error_message(native("\xC2\xA0\t"), "fallback"), "fallback");
  EXPECT_EQ(take_error_message(native(" a b "), "fallback"), " a b ");
  // A lone first byte of a two-byte sequence. It turns into the replacement character, which
  // counts as content, so the fallback is not used.
  EXPECT_EQ(take_error_message(native("\xC3"), "fallback"), "\xEF\xBF\xBD");
}

TEST_F(FakeLibrary, DetectorPassesItsSettingsAndDefaults) {
  {
    // 7.5 differs from the 5.0 used in the other tests, so a fixed buffer length would be noticed.
    auto vad = SafeSileroVad::create(vad_settings(), 7.5f);
    ASSERT_TRUE(vad.has_value()) << vad.error();
    const auto seen = fake_sherpa::last_vad_config();
    EXPECT_EQ(seen.model, "/models/silero_vad.onnx");
    EXPECT_EQ(seen.provider, "cpu");
    EXPECT_EQ(seen.num_threads, 1);
    EXPECT_EQ(seen.debug, 0);
    EXPECT_FLOAT_EQ(seen.threshold, 0.5f);
    EXPECT_FLOAT_EQ(seen.min_silence_duration, 0.25f);
    EXPECT_FLOAT_EQ(seen.min_speech_duration, 0.1f);
    EXPECT_FLOAT_EQ(seen.max_speech_duration, 15.0f);
    EXPECT_EQ(seen.window_size, 512);
    EXPECT_EQ(seen.sample_rate, 16000);
    EXPECT_FLOAT_EQ(seen.buffer_seconds, 7.5f);
    // nullopt stands for a pointer left null, as opposed to an empty string.
    EXPECT_EQ(seen.ten_vad_model, std::nullopt);

    auto settings = vad_settings();
    settings.provider = "cuda";
    settings.num_threads = 3;
    settings.debug = true;
    auto other = SafeSileroVad::create(settings, 1.0f);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(fake_sherpa::last_vad_config().provider, "cuda");
    EXPECT_EQ(fake_sherpa::last_vad_config().num_threads, 3);
    EXPECT_EQ(fake_sherpa::last_vad_config().debug, 1);

    // Moving hands over ownership; nothing is destroyed twice.
    SafeSileroVad moved = std::move(*other);
    *vad = std::move(moved);
    // Two detectors were created. The move assignment must destroy the one that vad held and keep
    // the other, which leaves one alive although three objects are in scope.
    EXPECT_EQ(fake_sherpa::live_objects(), 1);
  }
  EXPECT_EQ(fake_sherpa::live_objects(), 0);

  auto settings = vad_settings();
  // The length is given because a plain literal would end at the NUL. As a C string the path would
  // be cut to "bad" without notice, so create has to refuse it before the library sees it.
  settings.model = std::string("bad\0path", 8);
  const int creates = fake_sherpa::calls(Op::CreateVad);
  auto refused = SafeSileroVad::create(settings, 5.0f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Sherpa config contained an unexpected NUL byte");
  EXPECT_EQ(fake_sherpa::calls(Op::CreateVad), creates);
}

struct VadFailure {
  Op op;
  Mode mode;
  std::string thrown;
  std::string expected;
};

TEST_F(FakeLibrary, DetectorCallsReportFailuresAndReleaseEverything) {
  // The same rules as for transcribe apply: visible text is kept, an empty or non-standard
  // exception gets the common text, and a blank text or null return gets the fallback of the call.
  const std::vector<VadFailure> cases = {
      {Op::CreateVad, Mode::ReturnNull, "", "Sherpa VAD initialisation failed"},
      {Op::CreateVad, Mode::ThrowText, "no model", "no model"},
      {Op::VadAccept, Mode::ThrowText, " ", "Sherpa VAD accept_waveform failed"},
      {Op::VadAccept, Mode::ThrowNonStandard, "", "Unknown native Sherpa exception"},
      {Op::VadFront, Mode::ReturnNull, "", "Sherpa VAD front() failed"},
      {Op::VadFront, Mode::ThrowText, "empty queue", "empty queue"},
      {Op::VadPop, Mode::ThrowText, "", "Unknown native Sherpa exception"},
      {Op::VadPop, Mode::ThrowText, "\n", "Sherpa VAD pop() failed"},
      {Op::VadFlush, Mode::ThrowText, "\n", "Sherpa VAD flush() failed"},
      {Op::VadFlush, Mode::ThrowText, "flush broke", "flush broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fake_sherpa::reset();
    // Armed before create, because creation is itself among the failing calls; the other
    // operations fail only once they are reached.
    fake_sherpa::set(c.op, c.mode, c.thrown);
    {
      auto vad = SafeSileroVad::create(vad_settings(), 5.0f);
      std::string error;
      // Only the two CreateVad cases end here. In the others creation succeeds, and the one call
      // named by the case is made.
      if (!vad) {
        error = vad.error();
      } else if (c.op == Op::VadAccept) {
        error = vad->accept_waveform(std::vector<float>(512)).error();
      } else if (c.op == Op::VadFront) {
        error = vad->front().error();
      } else if (c.op == Op::VadPop) {
        error = vad->pop().error();
      } else {
        error = vad->flush().error();
      }
      EXPECT_EQ(error, c.expected);
    }
    // Checked after the detector has left its scope, so both a leaked detector and a leaked
    // segment would show.
    EXPECT_EQ(fake_sherpa::live_objects(), 0);
    EXPECT_EQ(fake_sherpa::bad_destroys(), 0);
  }
}

// The fake reports emptiness as 0 or 1, which is_empty turns into a bool; front returns a segment
// that owns its samples.
TEST_F(FakeLibrary, FrontCopiesTheSegmentAndDestroysTheNativeOne) {
  auto vad = SafeSileroVad::create(vad_settings(), 5.0f);
  ASSERT_TRUE(vad.has_value());
  fake_sherpa::set_vad_empty(0);
  EXPECT_FALSE(vad->is_empty());
  fake_sherpa::set_vad_empty(1);
  EXPECT_TRUE(vad->is_empty());

  fake_sherpa::set_segment(4800, {0.25f, -0.5f, 1.0f});
  auto segment = vad->front();
  ASSERT_TRUE(segment.has_value()) << segment.error();
  EXPECT_EQ(segment->start, 4800);
  EXPECT_EQ(segment->samples, (std::vector<float>{0.25f, -0.5f, 1.0f}));
  // The native segment is already destroyed while segment is still in use, so its samples must be
  // a copy and not a view.
  EXPECT_EQ(fake_sherpa::live_objects(), 1) << "only the detector remains";
  EXPECT_TRUE(vad->pop().has_value());
  EXPECT_TRUE(vad->flush().has_value());
}

// ---- recogniser creation against the fake library ----

class FakeCreation : public FakeLibrary {
 protected:
  void SetUp() override {
    // The override hides the base version, so the reset of the fake has to be asked for
    // explicitly.
    FakeLibrary::SetUp();
    model_ = home_.path() / ".quenby" / "models" / std::string(transcription::models::kModelDirName);
    std::filesystem::create_directories(model_);
    // Recogniser creation fails when the models are missing, so all four files are put in place.
    // One byte in each is enough here.
    for (const char* name : {"tokens.txt", "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}) {
      std::ofstream(model_ / name) << "x";
    }
  }
  // The order of these members matters: home_env_ reads the path of home_, so the folder has to
  // exist first. They are destroyed in reverse, so HOME is restored before the folder is removed.
  testing_support::TempDir home_{"murlin-fake-home"};
  testing_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing_support::ScopedEnv dev_env_{"QUENBY_DEV", nullptr};
  std::filesystem::path model_;
};

TEST_F(FakeCreation, FillsTheNativeConfigurationAsTheModelNeeds) {
  // A fixed count makes the expected value independent of the machine's processors.
  testing_support::ScopedEnv threads("QUENBY_NUM_THREADS", "3");
  auto created = transcription::create_sherpa_recognizer();
  ASSERT_TRUE(created.has_value()) << created.error();
  const auto seen = fake_sherpa::last_recognizer_config();
  EXPECT_EQ(seen.sample_rate, 16000);
  EXPECT_EQ(seen.feature_dim, 80);
  EXPECT_EQ(seen.encoder, (model_ / "encoder.int8.onnx").string());
  EXPECT_EQ(seen.decoder, (model_ / "decoder.int8.onnx").string());
  EXPECT_EQ(seen.joiner, (model_ / "joiner.int8.onnx").string());
  EXPECT_EQ(seen.tokens, (model_ / "tokens.txt").string());
  EXPECT_EQ(seen.num_threads, 3);
  EXPECT_EQ(seen.debug, 0);
  EXPECT_EQ(seen.provider, "cpu");
  EXPECT_EQ(seen.model_type, "nemo_transducer");
  EXPECT_EQ(seen.modeling_unit, "");  // empty, not null
  EXPECT_EQ(seen.bpe_vocab, "");
  EXPECT_EQ(seen.hotwords_file, "");
  EXPECT_EQ(seen.decoding_method, "greedy_search");
  EXPECT_EQ(seen.max_active_paths, 0);
  EXPECT_EQ(seen.hotwords_score, 0.0f);
  EXPECT_EQ(seen.blank_penalty, 0.0f);
  // The options not in use must stay null, which the fake shows as nullopt, unlike the empty
  // strings above.
  EXPECT_EQ(seen.rule_fsts, std::nullopt);
  EXPECT_EQ(seen.rule_fars, std::nullopt);
  EXPECT_EQ(seen.lm_model, std::nullopt);
  EXPECT_EQ(seen.paraformer, std::nullopt);
  EXPECT_EQ(seen.whisper_encoder, std::nullopt);

  for (const char* value : {"0", "-2"}) {
    // Hides the outer "3" for one round. Zero and negative counts must reach the library as they
    // are, neither clamped nor replaced by the default.
    testing_support::ScopedEnv odd("QUENBY_NUM_THREADS", value);
    ASSERT_TRUE(transcription::create_sherpa_recognizer().has_value());
    EXPECT_EQ(fake_sherpa::last_recognizer_config().num_threads, std::stoi(value));
  }
}

// The detector runs one 32 ms window at a time, where more threads only spin: one thread unless
// QUENBY_NUM_THREADS asks for a count, which then applies to the recogniser and the detector
// alike. The recogniser otherwise takes every processor offered.
TEST_F(FakeCreation, DetectorRunsOnOneThreadUnlessTheCountIsSet) {
  // The detector's model lies beside the recogniser's folder, not inside it, so SetUp has not
  // created it.
  std::ofstream(model_.parent_path() / "silero_vad.onnx") << "x";
  struct Case {
    const char* value;
    int32_t recognizer;
    int32_t detector;
  };
  const int32_t processors = transcription::available_parallelism();
  // "four" is rejected and must behave like an unset variable: all processors for the recogniser,
  // one thread for the detector. "3" applies to both.
  const Case cases[] = {{nullptr, processors, 1}, {"four", processors, 1}, {"3", 3, 3}, {"1", 1, 1}};
  const std::vector<float> samples(1600, 0.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testing_support::ScopedEnv threads("QUENBY_NUM_THREADS", c.value);
    ASSERT_TRUE(transcription::create_sherpa_recognizer().has_value());
    EXPECT_EQ(fake_sherpa::last_recognizer_config().num_threads, c.recognizer);
    const auto config = transcription::TranscriptionConfig::from_env();
    auto live = transcription::vad_chunker::VadChunker::create(16000, config);
    ASSERT_TRUE(live.has_value()) << live.error();
    // Read before the whole-file call, since the fake keeps only the last configuration and a
    // later detector would hide this one.
    EXPECT_EQ(fake_sherpa::last_vad_config().num_threads, c.detector) << "live";
    auto whole = transcription::vad_chunker::detect_speech_segments(samples, 16000, config);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(fake_sherpa::last_vad_config().num_threads, c.detector) << "whole file";
  }
}

TEST_F(FakeCreation, LibraryFailuresArePrefixedAndLeaveNothingBehind) {
  // The prefix goes before whatever text the safe layer settled on, so the rules for empty, blank
  // and non-standard exceptions show through behind it.
  const std::vector<std::pair<std::pair<Mode, std::string>, std::string>> cases = {
      {{Mode::ThrowText, "Cannot load encoder"}, "Failed to create Sherpa recognizer: Cannot load encoder"},
      {{Mode::ThrowText, ""}, "Failed to create Sherpa recognizer: Unknown native Sherpa exception"},
      {{Mode::ThrowNonStandard, ""}, "Failed to create Sherpa recognizer: Unknown native Sherpa exception"},
      {{Mode::ThrowText, "  "}, "Failed to create Sherpa recognizer: SherpaOnnxCreateOfflineRecognizer failed"},
      {{Mode::ReturnNull, ""}, "Failed to create Sherpa recognizer: SherpaOnnxCreateOfflineRecognizer failed"},
  };
  for (const auto& [behaviour, expected] : cases) {
    fake_sherpa::set(Op::CreateRecognizer, behaviour.first, behaviour.second);
    auto created = transcription::create_sherpa_recognizer();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), expected);
  }
  EXPECT_EQ(fake_sherpa::live_objects(), 0);
}

TEST_F(FakeCreation, MissingModelsFailBeforeTheLibraryIsCalled) {
  // Undoes the work of SetUp, leaving a home without a model folder.
  std::filesystem::remove_all(model_);
  auto created = transcription::create_sherpa_recognizer();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "MODELS_NEED_DOWNLOAD");
  // The missing files must be noticed by our own check, not by a failing library call.
  EXPECT_EQ(fake_sherpa::calls(Op::CreateRecognizer), 0);
}

TEST_F(FakeCreation, AHolderLeftByAnExceptionPoisonsTheRecognizer) {
  auto created = transcription::create_sherpa_recognizer();
  ASSERT_TRUE(created.has_value()) << created.error();
  // A second reference to the same recogniser beside the one in created; both have to be dropped
  // before it can be destroyed.
  transcription::SharedRecognizer shared = *created;
  {
    auto guard = shared->lock();
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_FALSE(shared->is_poisoned()) << "a normal release does not poison";
  try {
    auto guard = shared->lock();
    ASSERT_TRUE(guard.has_value());
    // The guard is destroyed while the exception unwinds the stack, and that is what marks the
    // lock. The normal release above ran the same destructor with no exception under way.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared->is_poisoned());
  // Asked twice because the mark is lasting: a refused lock must not clear it for the next caller.
  for (int i = 0; i < 2; ++i) {
    auto again = shared->lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Sherpa recognizer lock poisoned");
  }
  shared.reset();
  // Assigning an error drops the last reference. The native recogniser must be destroyed even
  // though its lock is poisoned.
  created = std::unexpected(std::string("released"));
  EXPECT_EQ(fake_sherpa::live_objects(), 0);
}

// Every allocation of a recognition made to fail in turn (the texts copied from the library,
// merged into the transcript, the error texts, and all around them): the answer is the
// transcript or an error, never a wrong text, and the recognition after it works, so the
// recogniser's lock was never left marked as abandoned.
TEST_F(FakeCreation, RunningOutOfMemoryAnywhereInARecognitionLeavesTheRecognizerUsable) {
  std::ofstream(home_.path() / ".quenby" / "models" / "silero_vad.onnx") << "x";
  const std::string piece_text(300, 'a');  // long enough that every copy of it allocates
  // The spaces around the text must be gone from the final transcript, which is compared with
  // piece_text alone.
  fake_sherpa::set_result_text(" " + piece_text + " ");
  const std::vector<float> samples(16000, 0.0f);
  const auto wav = home_.path() / "dictation.wav";
  audio_test::write_file(wav, audio_test::wav_bytes({}, audio_test::pcm16(std::vector<std::int16_t>(16000, 0))));
  const transcription::audio_io::CancelCheck never = [] { return false; };
  // Obtained before any allocation is made to fail, so that its creation is not part of the runs
  // below and the test can look at the lock the recognitions use.
  auto shared = transcription::get_sherpa_recognizer();
  ASSERT_TRUE(shared.has_value()) << shared.error();

  const struct {
    const char* name;
    std::function<Result<std::string>()> recognise;
  } cases[] = {
      {"import", [&] { return transcription::transcribe_samples_in_chunks_with_cancel(samples, never); }},
      {"whole file", [&] { return transcription::transcribe_audio(wav); }},
  };
  for (const auto& c : cases) {
    std::size_t failures = 0;
    // No upper bound is needed: the loop ends at the first run with fewer than nth allocations. A
    // recognition that makes 40 would fail in rounds 1 to 40 and finish untouched in round 41.
    for (std::size_t nth = 1;; ++nth) {
      // The placeholder is built before the failing starts, so its own allocation is not counted.
      Result<std::string> answer = std::unexpected(std::string("not run"));
      bool failed = false;
      {
        // The inner braces confine the failure to the recognition; failed() has to be read before
        // this object goes away.
        audio_test::FailNthAllocation fail(nth);
        try {
          answer = c.recognise();
        } catch (const std::bad_alloc&) {
          // A bad_alloc that escapes is accepted like a returned error; what matters is the state
          // of the recogniser afterwards.
          answer = std::unexpected(std::string("thrown"));
        }
        failed = fail.failed();
      }
      // A failed allocation may be absorbed on the way, and an answer is then allowed, but only
      // the complete text and not a shortened one.
      if (answer) {
        EXPECT_EQ(*answer, piece_text) << c.name << ", allocation " << nth;
      }
      if (!failed) {
        // Nothing failed in this round, so an error here would have another cause.
        EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
        break;
      }
      ++failures;
      EXPECT_FALSE((*shared)->is_poisoned()) << c.name << ", allocation " << nth << " failed: " << answer.error();
      // The next recognition runs with normal allocation and must succeed at once, without a new
      // recogniser being made.
      auto again = c.recognise();
      ASSERT_TRUE(again.has_value()) << c.name << ", after allocation " << nth << " failed: " << again.error();
      EXPECT_EQ(*again, piece_text);
    }
    // Guards against the test passing for the wrong reason, such as failures that never reach the
    // recognition.
    EXPECT_GT(failures, 10u) << c.name;
  }
  // The shared recogniser outlives this test's own reference, so one object is expected where the
  // other tests expect none.
  EXPECT_EQ(fake_sherpa::live_objects(), 1) << "only the recogniser is left";
}

}  // namespace
