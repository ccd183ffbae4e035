// A dictation and an import through the command table, with a real microphone path: the
// audio is played into the session's PulseAudio null sink whose monitor is the default
// microphone. The text must reach the answer, the X clipboard and the history.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/dictation_commands.hpp"
#include "commands/dictation.hpp"
#include "commands/recording_state.hpp"
#include "commands/speech_engine.hpp"
#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"
#include "platform/audio_pulse.hpp"
#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

void write_wav(const fs::path& path, const std::vector<float>& samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto writer = commands::WavWriter::create(fd, 1, 16000);
  if (!writer) throw std::runtime_error(writer.error());
  std::vector<std::int16_t> pcm;
  for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
  (void)writer->write_samples(pcm);
  if (auto done = writer->finalize(); !done) throw std::runtime_error(done.error());
}

// Runs the main loop until `future` is ready.
template <class T>
T pump_until(std::future<T>& future) {
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return future.get();
}

// Runs a shell command off the main thread (the loop keeps serving the clipboard meanwhile).
std::string shell(const std::string& command) {
  auto result = std::async(std::launch::async, [command] {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    ::pclose(pipe);
    return out;
  });
  return pump_until(result);
}

class DictationDesktop : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("MURLIN_SESSION_DIR"), nullptr) << "run inside scripts/desktop-session";
    gtk_init(nullptr, nullptr);
    platform::mark_main_thread();
    dir_ = new testing_support::TempDir("murlin-dictation-desktop");
    const fs::path home = std::getenv("HOME");
    audio_test::install_models(home);
    auto dictation = audio_test::make_dictation(audio_test::speech_fixtures(), {"murlin", "take a note"}, 2);
    expected_ = new std::string(dictation.expected);
    write_wav(dir_->path() / "dictation.wav", dictation.samples);
  }
  static void TearDownTestSuite() {
    delete expected_;
    delete dir_;
  }

 protected:
  void SetUp() override {
    app_.emitter = events_;
    app_.clipboard = std::make_shared<platform::GtkClipboard>();
    auto store = history::HistoryStore::open(dir_->path() / "history.db");
    ASSERT_TRUE(store) << store.error();
    app_.history = std::make_shared<history::HistoryStore>(std::move(*store));
    app::register_dictation_commands(table_, app_);
  }

  Result<ordered_json> call(const std::string& name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
    auto future = promise->get_future();
    table_.dispatch_or_reject(name, args, [promise](Result<ordered_json> answer) { promise->set_value(std::move(answer)); });
    return pump_until(future);
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline std::string* expected_ = nullptr;
  std::shared_ptr<testing_support::RecordingEmitter> events_ = std::make_shared<testing_support::RecordingEmitter>();
  app::App app_;
  app::CommandTable table_;
};

TEST_F(DictationDesktop, MicrophoneDictationReachesAnswerClipboardAndHistory) {
  auto started = call("start_recording");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "Recording started");
  EXPECT_FALSE(commands::recording_is_idle());

  const auto wav = dir_->path() / "dictation.wav";
  ASSERT_EQ(shell("paplay '" + wav.string() + "' && echo played"), "played\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto text = call("stop_recording");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->get<std::string>(), *expected_);
  EXPECT_EQ(shell("xclip -o -selection clipboard"), *expected_);
  auto newest = app_.history->get_all(1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1U);
  EXPECT_EQ(newest->front().text, *expected_);
  EXPECT_EQ(newest->front().source, history::HistorySource::microphone());
  EXPECT_FALSE(events_->named("transcription-partial").empty());
  EXPECT_EQ(events_->named("history-updated").size(), 1U);
}

// Where the microphone happens to start differs from one dictation to the next; a four-word
// phrase must come out exact every time.
TEST_F(DictationDesktop, FourWordPhraseIsExactFiveTimesInARow) {
  const auto phrase = audio_test::make_dictation(audio_test::speech_fixtures(), {"take a new note"}, 1);
  const auto wav = dir_->path() / "phrase.wav";
  write_wav(wav, phrase.samples);
  for (int round = 1; round <= 5; ++round) {
    auto started = call("start_recording");
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(shell("paplay '" + wav.string() + "' && echo played"), "played\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto text = call("stop_recording");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->get<std::string>(), phrase.expected) << "dictation " << round;
  }
}

TEST_F(DictationDesktop, Mp3ImportReachesAnswerClipboardAndHistory) {
  const auto mp3 = dir_->path() / "dictation.mp3";
  ASSERT_EQ(shell("ffmpeg -v error -y -i '" + (dir_->path() / "dictation.wav").string() + "' -b:a 128k '" +
                  mp3.string() + "' && echo ok"),
            "ok\n");
  auto answer = call("transcribe_imported_audio", {{"path", mp3.string()}, {"options", {{"autoCopy", true}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["text"], *expected_);
  EXPECT_EQ((*answer)["copiedToClipboard"], true);
  EXPECT_EQ((*answer)["savedToHistory"], true);
  EXPECT_EQ((*answer)["sourceName"], "dictation.mp3");
  EXPECT_EQ(shell("xclip -o -selection clipboard"), *expected_);
  auto newest = app_.history->get_all(1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1U);
  EXPECT_EQ(newest->front().text, *expected_);
  EXPECT_EQ(newest->front().source.type_text(), "imported_file");
}

// A sound server that does not answer (stopped) holds the level check, which runs on the main
// thread, for one time limit at most: the device choice waits for the server once.
TEST_F(DictationDesktop, StoppedServerHoldsTheMicCheckForOneTimeLimitAtMost) {
  std::ifstream in(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "pulse" / "pid");
  pid_t server = 0;
  in >> server;
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  auto answer = call("start_mic_check");
  const auto took = std::chrono::steady_clock::now() - before;
  ::kill(server, SIGCONT);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to enumerate input devices: Failed to connect to the sound server: no answer in time");
  EXPECT_LT(took, commands::kAudioReplyLimit * 3 / 2);
}

TEST_F(DictationDesktop, MicCheckReportsLevelsOfThePlayedAudio) {
  ASSERT_TRUE(call("start_mic_check"));
  ASSERT_EQ(shell("paplay '" + (dir_->path() / "dictation.wav").string() + "' && echo played"), "played\n");
  ASSERT_TRUE(call("stop_mic_check"));
  const auto levels = events_->named("mic-level");
  ASSERT_GT(levels.size(), 20U);
  double loudest = 0;
  for (const auto& e : levels) loudest = std::max(loudest, e.payload["peak"].get<double>());
  EXPECT_GT(loudest, 0.1);
}

}  // namespace

namespace {

// What a recording wrote: the stop hands its finished file to the whole-file transcription when
// the live worker has no text, and this engine keeps the file's samples there.
struct RecordedFile {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

RecordedFile read_pcm_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
  RecordedFile out;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      out.channels = u16(at + 10);
      out.rate = u32(at + 12);
    } else if (id == "data") {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.samples.resize(count);
      std::memcpy(out.samples.data(), bytes.data() + at + 8, count * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

class FileKeepingEngine final : public commands::SpeechEngine {
 public:
  class NoText final : public commands::LiveTranscription {
   public:
    void send_audio(std::vector<float>, std::uint32_t) override {}
    std::optional<std::string> finish() override { return std::nullopt; }
  };
  Result<std::unique_ptr<commands::LiveTranscription>> start_live(std::uint32_t, std::shared_ptr<murlin::Emitter>) override {
    return std::make_unique<NoText>();
  }
  Result<std::string> transcribe_file(const fs::path& path) override {
    kept = read_pcm_wav(path);
    return std::string();
  }
  Result<commands::PreparedImport> resolve_import(const fs::path&, const commands::CancelCheck&) override {
    return fail("not used");
  }
  Result<commands::DecodedImport> decode_import(const fs::path&, const commands::CancelCheck&, std::uint64_t) override {
    return fail("not used");
  }
  Result<std::string> transcribe_samples(std::span<const float>, const commands::CancelCheck&) override {
    return fail("not used");
  }
  RecordedFile kept;
};

// A null sink of the session server whose monitor becomes the default source, and what is
// played into it (16-bit samples, so that what is recorded can be compared bit for bit).
struct SourceCase {
  const char* name;
  const char* sink;
  const char* description;  // none: the null sink's own, "Null Output"
  std::uint32_t rate;
  std::uint16_t channels;
  const char* channel_map;  // the sink's positions, also those played
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class RecordedSource : public ::testing::TestWithParam<SourceCase> {};

// Every source is recorded as it is: the default one, also when another has its description;
// its own first one or two channels, aux positions and a surround pair as much as a stereo pair,
// with no mixing by the server; and its 16-bit samples unchanged in the file.
TEST_P(RecordedSource, FileHoldsThePlayedSamplesOfItsFirstChannels) {
  const auto& c = GetParam();
  const std::string sink = c.sink;
  const std::string module = shell(fmt::format(
      "pactl load-module module-null-sink sink_name={} {} norewinds=1 format=s16le rate={} channels={} channel_map={}", sink,
      c.description ? fmt::format("sink_properties=device.description={}", c.description) : "", c.rate, c.channels,
      c.channel_map));
  ASSERT_FALSE(module.empty()) << sink;
  ASSERT_EQ(shell("pactl set-default-source " + sink + ".monitor && echo set"), "set\n");

  testing_support::TempDir dir("murlin-recorded-source");
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(-20000, 20000);
  const std::size_t frames = c.rate * 2 / 5;
  std::vector<std::int16_t> played(frames * c.channels);
  for (auto& sample : played) {
    do sample = static_cast<std::int16_t>(value(random)); while (sample == 0);
  }
  const auto raw = dir.path() / "played.raw";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * 2));

  auto engine = std::make_shared<FileKeepingEngine>();
  commands::DictationServices services{std::make_shared<platform::PulseAudioHost>(), engine, nullptr,
                                       std::make_shared<murlin::NullEmitter>(), dir.path()};
  auto started = commands::start_recording(services);
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shell(fmt::format("pacat --raw --device={} --format=s16le --rate={} --channels={} --channel-map={} < '{}' && echo played",
                              sink, c.rate, c.channels, c.channel_map, raw.string())),
            "played\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = commands::stop_recording(services);
  ASSERT_TRUE(stopped) << stopped.error();
  shell("pactl unload-module " + module);

  const RecordedFile& file = engine->kept;
  const std::uint16_t kept_channels = std::min<std::uint16_t>(c.channels, 2);
  ASSERT_EQ(file.channels, kept_channels);
  EXPECT_EQ(file.rate, c.rate);
  // The played audio starts with the first frame that is not silent.
  std::size_t first = 0;
  while (first < file.samples.size() && file.samples[first] == 0) ++first;
  first -= first % kept_channels;
  ASSERT_LT(first, file.samples.size()) << "nothing of the played audio was recorded";
  ASSERT_GE(file.samples.size() - first, frames * kept_channels) << "the played audio was cut short";
  std::size_t differing = 0;
  std::optional<std::size_t> first_difference;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::size_t channel = 0; channel < kept_channels; ++channel) {
      if (file.samples[first + frame * kept_channels + channel] == played[frame * c.channels + channel]) continue;
      ++differing;
      if (!first_difference) first_difference = frame * kept_channels + channel;
    }
  }
  EXPECT_EQ(differing, 0U) << "first at sample " << first_difference.value_or(0) << ": recorded "
                           << file.samples[first + first_difference.value_or(0)] << ", played "
                           << played[first_difference.value_or(0) / kept_channels * c.channels + first_difference.value_or(0) % kept_channels];
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordedSource,
    ::testing::Values(
        // Its monitor is described "Monitor of Null Output", as the session's own default one.
        SourceCase{"same_description_as_another", "second", nullptr, 16000, 1, "mono"},
        SourceCase{"aux_positions", "pro", "Interface", 48000, 4, "aux0,aux1,aux2,aux3"},
        SourceCase{"stereo", "usb", "Headset", 44100, 2, "front-left,front-right"},
        SourceCase{"surround", "surround", "Surround", 48000, 6,
                   "front-left,front-right,front-center,lfe,rear-left,rear-right"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The audio layer itself on the session's PulseAudio server.
struct Captured {
  std::mutex mutex;
  std::size_t samples = 0;
  std::set<std::size_t> buffer_sizes;
  std::vector<std::string> errors;
};

// A stream on the default input that counts what it captures and keeps every error.
auto capturing_stream(platform::PulseAudioHost& host, const murlin::InputDevice& device,
                      const murlin::InputConfig& config, const std::shared_ptr<Captured>& captured) {
  return host.build_input_stream(
      device, config,
      [captured](const murlin::InputBuffer& buffer) {
        std::lock_guard lock(captured->mutex);
        captured->samples += buffer.samples;
        captured->buffer_sizes.insert(buffer.samples);
      },
      [captured](const std::string& error) {
        std::lock_guard lock(captured->mutex);
        captured->errors.push_back(error);
      });
}

// A deadline for a server that answers.
murlin::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// A capturing stream on the default input, playing.
struct Playing {
  murlin::InputDevice device;
  std::shared_ptr<Captured> captured = std::make_shared<Captured>();
  std::unique_ptr<murlin::InputStream> stream;
};
Result<Playing> play_default_input(platform::PulseAudioHost& host) {
  Playing out;
  auto found = host.input_devices(soon());
  if (!found) return std::unexpected(found.error());
  if (!found->default_device) return fail("no default input");
  out.device = *found->default_device;
  if (!out.device.config) return std::unexpected(out.device.config.error());
  auto stream = capturing_stream(host, out.device, *out.device.config, out.captured);
  if (!stream) return std::unexpected(stream.error());
  out.stream = std::move(*stream);
  if (auto played = out.stream->play(soon()); !played) return std::unexpected(played.error());
  return out;
}

// After an error the stream delivers nothing more, and destroying it still returns quickly.
void expect_quiet_after_error(Playing& playing, const char* why) {
  std::size_t settled = 0;
  {
    std::lock_guard lock(playing.captured->mutex);
    settled = playing.captured->samples;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(playing.captured->mutex);
    EXPECT_EQ(playing.captured->samples, settled) << "the stream kept delivering after " << why;
  }
  const auto before = std::chrono::steady_clock::now();
  playing.stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

// The default device is the default source itself, named by its identifier and shown by its
// description, with the source's own rate and 16-bit format.
TEST(PulseAudioHost, DefaultMicrophoneIsTheDefaultSourceWithItsOwnFormat) {
  platform::PulseAudioHost host;
  auto found = host.input_devices(soon());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->default_device);
  const auto& device = *found->default_device;
  EXPECT_EQ(device.name, "testsink.monitor");
  EXPECT_EQ(device.description, "Monitor of Null Output");
  ASSERT_TRUE(device.config) << device.config.error();
  EXPECT_EQ(device.config->channels, 2);
  EXPECT_EQ(device.config->sample_rate, 48000U);
  EXPECT_EQ(device.config->format, murlin::SampleFormat::I16);
  EXPECT_GE(found->devices.size(), 2U);  // the monitor and the sine source at least
}

// Audio flows once played; after the stream is destroyed its callback never runs again and
// what it captured is released.
TEST(PulseAudioHost, DestroyingTheStreamStopsAndReleasesTheCallback) {
  platform::PulseAudioHost host;
  auto found = host.input_devices(soon());
  ASSERT_TRUE(found && found->default_device);
  const auto& device = *found->default_device;
  ASSERT_TRUE(device.config);
  const auto config = &*device.config;
  auto captured = std::make_shared<Captured>();
  auto stream = capturing_stream(host, device, *config, captured);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play(soon()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stream->reset();
  std::size_t after_stop = 0;
  {
    std::lock_guard lock(captured->mutex);
    after_stop = captured->samples;
    EXPECT_TRUE(captured->errors.empty());
  }
  // About half a second of audio at the device rate, in buffers of 50 ms.
  EXPECT_GT(after_stop, config->sample_rate * config->channels / 4);
  EXPECT_EQ(captured->buffer_sizes, std::set<std::size_t>{config->sample_rate / 20 * config->channels});
  EXPECT_EQ(captured.use_count(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(captured->mutex);
  EXPECT_EQ(captured->samples, after_stop);
}

// A device that goes away before the stream plays fails cleanly with the layer's text.
TEST(PulseAudioHost, UnknownDeviceIsRefused) {
  platform::PulseAudioHost host;
  auto stream = host.build_input_stream(murlin::InputDevice{"gone.monitor", 1, "No such microphone"},
                                        murlin::InputConfig{1, 16000, murlin::SampleFormat::I16}, nullptr, nullptr);
  ASSERT_TRUE(stream) << stream.error();
  auto played = (*stream)->play(soon());
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "Input device 'No such microphone' is no longer available");
}

// Runs a shell command quietly; its exit status.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Waits up to `limit` for `done` over what a stream captured.
template <class Done>
bool wait_for(const std::shared_ptr<Captured>& captured, std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(captured->mutex);
      if (done(*captured)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whatever devices the server has, the device choice answers and a chosen microphone records: a
// server without an output device (it then has no default sink), without any device, and with
// an output device only (whose monitor is the microphone).
TEST(PulseAudioHost, ServerWithoutOutputDeviceOrWithoutAnyDevice) {
  platform::PulseAudioHost host;
  struct Step {
    const char* what;
    const char* command;
    std::optional<std::string> microphone;
  };
  const Step steps[] = {
      {"microphone only", "pactl unload-module module-null-sink", "sinemic"},
      {"no device", "pactl unload-module module-sine-source", std::nullopt},
      {"output only", "pactl load-module module-null-sink sink_name=testsink norewinds=1 rate=48000", "testsink.monitor"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(run(step.command), 0) << step.command;
    auto chosen = commands::select_input_device_and_config(host, soon());
    auto found = host.input_devices(soon());
    ASSERT_TRUE(found) << found.error();
    if (!step.microphone) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), "No microphone input device available. Connect a microphone in the host OS and try again.");
      EXPECT_FALSE(found->default_device);
      EXPECT_TRUE(found->devices.empty());
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->first.name, *step.microphone);
    ASSERT_EQ(found->devices.size(), 1U);
    auto captured = std::make_shared<Captured>();
    auto stream = capturing_stream(host, chosen->first, chosen->second, captured);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play(soon()));
    EXPECT_TRUE(wait_for(captured, std::chrono::seconds(5), [](const Captured& c) { return c.samples > 0; }));
    stream->reset();
    EXPECT_TRUE(captured->errors.empty());
    // In buffers of 50 ms, also from a source that hands over seconds at a time (the sine source).
    EXPECT_EQ(captured->buffer_sizes, std::set<std::size_t>{chosen->second.sample_rate / 20 * chosen->second.channels});
  }
}

// A server that is not running has no devices, as one without any; a server that does not
// answer (stopped) fails the device choice at its deadline, waiting for the server once.
TEST(PulseAudioHost, ServerNotRunningOrNotAnswering) {
  const std::string no_microphone =
      "No microphone input device available. Connect a microphone in the host OS and try again.";
  const char* server = std::getenv("PULSE_SERVER");
  const std::optional<std::string> saved = server ? std::optional<std::string>(server) : std::nullopt;
  ::setenv("PULSE_SERVER", (fs::path(std::getenv("MURLIN_SESSION_DIR")) / "no-server").c_str(), 1);
  {
    platform::PulseAudioHost host;
    auto found = host.input_devices(soon());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->devices.empty());
    auto chosen = commands::select_input_device_and_config(host, soon());
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), no_microphone);
  }
  if (saved) {
    ::setenv("PULSE_SERVER", saved->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }

  std::ifstream in(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "pulse" / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  platform::PulseAudioHost host(std::chrono::milliseconds(300));
  const auto limit = std::chrono::milliseconds(1000);
  const auto before = std::chrono::steady_clock::now();
  auto chosen = commands::select_input_device_and_config(host, before + limit);
  const auto took = std::chrono::steady_clock::now() - before;
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "Failed to enumerate input devices: Failed to connect to the sound server: no answer in time");
  EXPECT_LT(took, limit * 3 / 2);
}

// The microphone going away under a running stream: the stream does not move to another source;
// it reports the device as no longer available and stops delivering.
TEST(PulseAudioHost, LostDeviceIsReportedAndTheStreamGoesQuiet) {
  platform::PulseAudioHost host(std::chrono::milliseconds(1000));
  auto playing = play_default_input(host);
  ASSERT_TRUE(playing) << playing.error();
  ASSERT_TRUE(wait_for(playing->captured, std::chrono::seconds(2), [](const Captured& c) { return c.samples > 0; }));
  ASSERT_EQ(run("pactl unload-module module-null-sink"), 0);

  ASSERT_TRUE(wait_for(playing->captured, std::chrono::seconds(2), [](const Captured& c) { return !c.errors.empty(); }));
  {
    std::lock_guard lock(playing->captured->mutex);
    EXPECT_EQ(playing->captured->errors,
              std::vector<std::string>{"Input device '" + playing->device.description + "' is no longer available"});
  }
  expect_quiet_after_error(*playing, "its device went away");
}

}  // namespace

namespace {

// The sound server dying under a running stream: the error reaches the error callback (not on
// the audio thread), the stream stops delivering instead of repeating its last buffer, and
// destroying it still returns. Runs last: it ends the session's server.
TEST(PulseAudioHostServerLoss, ErrorIsReportedAndTheStreamGoesQuiet) {
  platform::PulseAudioHost host(std::chrono::milliseconds(1000));
  auto playing = play_default_input(host);
  ASSERT_TRUE(playing) << playing.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const fs::path pid_file = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "pulse" / "pid";
  std::ifstream in(pid_file);
  pid_t server = 0;
  in >> server;
  ASSERT_GT(server, 0) << pid_file;
  ASSERT_EQ(::kill(server, SIGKILL), 0);

  ASSERT_TRUE(wait_for(playing->captured, std::chrono::seconds(2), [](const Captured& c) { return !c.errors.empty(); }));
  expect_quiet_after_error(*playing, "the server died");
}

}  // namespace
