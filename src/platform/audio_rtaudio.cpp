/*
 * Records audio from PulseAudio through RtAudio and hands captured buffers and errors to the
 * caller's callbacks. The host's methods open a fresh RtAudio object, take one device listing and
 * drop it again; a stream is merely checked when built and opens its own object in play(). Three
 * threads meet in the shared StreamCore: the audio thread delivers samples, a reporter thread
 * passes on error texts, and a detached helper stops and closes the stream. RtAudio's errors find
 * their core through a thread-local pointer, which must be set on a thread before RtAudio raises
 * an error there.
 */
#include "platform/audio_rtaudio.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <rtaudio/RtAudio.h>

#include "logging/logger.hpp"
#include "runtime/channel.hpp"

namespace platform {
namespace {

using murlin::SampleFormat;

// 10 ms per buffer: a whole number of 16 kHz samples for the common rates (48000, 44100,
// 32000, ...), so per-buffer resampling to 16 kHz never drops or repeats a sample at a buffer
// edge. (Zero would make RtAudio spin.)
unsigned int buffer_frames_for(std::uint32_t sample_rate) { return std::max(64U, sample_rate / 100U); }

// Formats we ask RtAudio for, best first.
constexpr std::array<std::pair<SampleFormat, RtAudioFormat>, 5> kFormatPreference{{
    {SampleFormat::F32, RTAUDIO_FLOAT32},
    {SampleFormat::I16, RTAUDIO_SINT16},
    {SampleFormat::I32, RTAUDIO_SINT32},
    {SampleFormat::F64, RTAUDIO_FLOAT64},
    {SampleFormat::I8, RTAUDIO_SINT8},
}};

std::optional<RtAudioFormat> to_rtaudio(SampleFormat format) {
  for (const auto& [ours, theirs] : kFormatPreference) {
    if (ours == format) return theirs;
  }
  return std::nullopt;
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RtAudioError& e) {
    return e.getMessage();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown audio error";
  }
}

Result<std::unique_ptr<RtAudio>> open_api() {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  // RtAudio falls back to another API when asked for one it was not built with, so the check comes
  // before construction.
  if (std::find(apis.begin(), apis.end(), RtAudio::LINUX_PULSE) == apis.end()) {
    return fail("PulseAudio support is not available in this RtAudio build");
  }
  try {
    auto api = std::make_unique<RtAudio>(RtAudio::LINUX_PULSE);
    api->showWarnings(false);
    return api;
  } catch (...) {
    return fail("Failed to open the PulseAudio interface: {}", exception_text(std::current_exception()));
  }
}

// The id is stored because it can differ from the position in the list: with ids 0, 1 and 2 and
// device 1 not probed, the list holds ids 0 and 2.
struct ListedDevice {
  unsigned int id = 0;
  RtAudio::DeviceInfo info;
};

// Device ids are positions in a list rebuilt on every enumeration, so callers look devices up
// by name right before using them.
Result<std::vector<ListedDevice>> list_devices(RtAudio& api) {
  try {
    std::vector<ListedDevice> out;
    const unsigned int count = api.getDeviceCount();
    for (unsigned int id = 0; id < count; ++id) {
      RtAudio::DeviceInfo info = api.getDeviceInfo(id);
      if (!info.probed) continue;
      out.push_back({id, std::move(info)});
    }
    return out;
  } catch (...) {
    return fail(exception_text(std::current_exception()));
  }
}

Result<ListedDevice> find_device(RtAudio& api, const std::string& name) {
  auto listed = list_devices(api);
  if (!listed) return std::unexpected(listed.error());
  for (auto& device : *listed) {
    if (device.info.name == name) return std::move(device);
  }
  return fail("Input device '{}' is no longer available", name);
}

// State shared between a stream object, RtAudio's audio thread and the thread that stops it.
struct StreamCore {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 1;

  std::mutex callback_mutex;  // held while the data callback runs; destruction waits on it
  // Guarded by callback_mutex, like on_data. Cleared on destruction, so that an abandoned stream
  // that still calls back delivers nothing.
  bool active = true;
  murlin::InputDataCallback on_data;

  // Set by an error on the running stream and not cleared again; the next audio callback then ends
  // the stream.
  std::atomic<bool> failed{false};
  // Silences on_error: for a while during the cleanup of a failed play(), for good in the
  // destructor.
  std::atomic<bool> closing{false};

  // Errors raised by our own control calls (open/start), read back on the same thread.
  std::atomic<bool> in_control{false};
  std::mutex control_mutex;
  std::string control_error;

  void set_control_error(const std::string& text) {
    std::lock_guard lock(control_mutex);
    if (control_error.empty()) control_error = text;
  }
  std::string take_control_error() {
    std::lock_guard lock(control_mutex);
    return std::exchange(control_error, {});
  }

  // Errors from the audio thread are handed to a reporter thread, never handled in place.
  runtime::UnboundedChannel<std::string> errors;
};

thread_local StreamCore* current_core = nullptr;

// RtAudio's error callback carries no user data: the stream is the one whose audio thread
// (or control call) is running on this thread.
void on_rtaudio_error(RtAudioError::Type type, const std::string& text) {
  StreamCore* core = current_core;
  if (core == nullptr) {
    logging::get("murlin::audio")->warn("Audio layer reported an error outside a stream: {}", text);
    return;
  }
  if (core->closing.load()) return;
  // Errors during a control call are kept in the core, where play() picks them up as its result,
  // instead of going to on_error.
  if (core->in_control.load()) {
    core->set_control_error(text);
    return;
  }
  (void)type;
  // Any error on the running stream is fatal for it: a dead server otherwise makes RtAudio
  // repeat the last buffer forever.
  core->failed.store(true);
  core->errors.send(text);
}

// Runs on RtAudio's audio thread. Returning 0 keeps the stream going; returning 2 tells RtAudio to
// abort it at once.
int on_rtaudio_input(void* /*output*/, void* input, unsigned int frames, double /*time*/,
                     RtAudioStreamStatus status, void* user) {
  auto* core = static_cast<StreamCore*>(user);
  current_core = core;
  if (core->failed.load()) return 2;
  // Lost audio is reported but does not mark the stream as failed, so recording goes on.
  if ((status & RTAUDIO_INPUT_OVERFLOW) != 0) {
    core->errors.send("Input overflow: captured audio was lost");
  }
  if (input == nullptr) return 0;
  std::lock_guard lock(core->callback_mutex);
  if (!core->active || !core->on_data) return 0;
  // The sample count covers all channels: 480 frames of stereo are 960 samples.
  core->on_data(murlin::InputBuffer{core->format, input,
                                    static_cast<std::size_t>(frames) * core->channels});
  return 0;
}

// Marks the current thread as making control calls for one core, and drops any stale error text
// first. Scopes must not be nested on a thread, as the end of the inner one clears the pointer and
// the flag.
class ControlScope {
 public:
  explicit ControlScope(StreamCore& core) : core_(core) {
    current_core = &core_;
    core_.in_control.store(true);
    (void)core_.take_control_error();
  }
  ~ControlScope() {
    core_.in_control.store(false);
    current_core = nullptr;
  }
  ControlScope(const ControlScope&) = delete;
  ControlScope& operator=(const ControlScope&) = delete;

 private:
  StreamCore& core_;
};

// Stops and closes a stream on a helper thread; returns false when that took longer than limit
// (the helper then keeps the stream and finishes in the background).
bool stop_within(std::shared_ptr<RtAudio> api, std::shared_ptr<StreamCore> core,
                 std::chrono::milliseconds limit) {
  // Shared, because a caller that gives up waiting leaves while the helper still has to fulfil the
  // promise.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([api = std::move(api), core = std::move(core), done]() mutable {
    {
      ControlScope scope(*core);
      try {
        if (api->isStreamRunning()) api->stopStream();
      } catch (...) {
      }
      // A separate try, so that a failed stop does not skip the close.
      try {
        if (api->isStreamOpen()) api->closeStream();
      } catch (...) {
      }
    }
    // The RtAudio object goes before the signal, so a true result means that its destruction is
    // over too.
    api.reset();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

class RtAudioInputStream final : public murlin::InputStream {
 public:
  RtAudioInputStream(std::string device_name, murlin::InputConfig config,
                     murlin::InputDataCallback on_data, murlin::StreamErrorCallback on_error,
                     std::chrono::milliseconds stop_limit)
      : device_name_(std::move(device_name)), config_(config), stop_limit_(stop_limit),
        core_(std::make_shared<StreamCore>()) {
    core_->format = config.format;
    core_->channels = config.channels;
    core_->on_data = std::move(on_data);
    // The thread holds its own reference to the core and leaves the loop when the destructor
    // closes the channel. on_error runs here, so it must not destroy the stream: the join would
    // wait for its own thread.
    reporter_ = std::thread([core = core_, on_error = std::move(on_error)] {
      while (auto text = core->errors.recv()) {
        if (on_error && !core->closing.load()) on_error(*text);
      }
    });
  }

  // Stops the audio first, within the limit, then detaches the callbacks, so that nothing reaches
  // the caller afterwards even if the helper is still at work. Taking the lock waits for a data
  // callback in progress.
  ~RtAudioInputStream() override {
    if (api_ && !stop_within(std::move(api_), core_, stop_limit_)) {
      logging::get("murlin::audio")
          ->warn("Audio stream did not stop within {} ms; abandoning it", stop_limit_.count());
    }
    core_->closing.store(true);
    // Filled under the lock but emptied after it, so that destructors of objects captured by the
    // callback do not run with the mutex held.
    murlin::InputDataCallback released;
    {
      std::lock_guard lock(core_->callback_mutex);
      core_->active = false;
      released = std::move(core_->on_data);
    }
    released = nullptr;
    core_->errors.close();
    if (reporter_.joinable()) reporter_.join();
  }

  // Connects anew and looks the device up again, as it may have gone since the stream was built.
  // On failure api_ stays null, so play() can be called again.
  Status play() override {
    if (api_) return fail("stream is already playing");
    auto api = open_api();
    if (!api) return std::unexpected(api.error());
    auto device = find_device(**api, device_name_);
    if (!device) return std::unexpected(device.error());
    const auto format = to_rtaudio(config_.format);
    if (!format) return fail("sample format not available");

    RtAudio::StreamParameters params;
    params.deviceId = device->id;
    params.nChannels = config_.channels;
    params.firstChannel = 0;
    RtAudio::StreamOptions options;
    options.streamName = "Murlin";
    // 48000 Hz gives 480 frames and 8000 Hz gives 80, while 4000 Hz is raised from 40 to the floor
    // of 64.
    unsigned int frames = buffer_frames_for(config_.sample_rate);

    std::shared_ptr<RtAudio> shared(std::move(*api));
    std::string error;
    {
      ControlScope scope(*core_);
      try {
        shared->openStream(nullptr, &params, *format, config_.sample_rate, &frames,
                           &on_rtaudio_input, core_.get(), &options, &on_rtaudio_error);
        // RtAudio may report a problem through the callback without throwing, so the stored text
        // is checked before starting and again afterwards.
        error = core_->take_control_error();
        if (error.empty() && shared->isStreamOpen()) shared->startStream();
      } catch (...) {
        error = exception_text(std::current_exception());
      }
      if (error.empty()) error = core_->take_control_error();
      if (error.empty() && !shared->isStreamRunning()) error = "the stream did not start";
    }
    if (!error.empty()) {
      core_->closing.store(true);
      stop_within(std::move(shared), core_, stop_limit_);
      core_->closing.store(false);
      return fail(error);
    }
    // Kept once the stream runs: a non-null api_ makes play() refuse a second call and tells the
    // destructor that there is a stream to stop.
    api_ = std::move(shared);
    return {};
  }

 private:
  std::string device_name_;
  murlin::InputConfig config_;
  std::chrono::milliseconds stop_limit_;
  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<RtAudio> api_;
  std::thread reporter_;
};

}  // namespace

RtAudioHost::RtAudioHost(std::chrono::milliseconds stop_limit) : stop_limit_(stop_limit) {}

// A failed connection or listing gives the same empty result as a server without a default input.
std::optional<murlin::InputDevice> RtAudioHost::default_input_device() {
  auto api = open_api();
  if (!api) return std::nullopt;
  auto listed = list_devices(**api);
  if (!listed) return std::nullopt;
  for (const auto& device : *listed) {
    if (device.info.isDefaultInput && device.info.inputChannels > 0) {
      return murlin::InputDevice{device.info.name, device.info.inputChannels};
    }
  }
  return std::nullopt;
}

// Channels are not filtered here: a device without inputs is listed with a count of 0, and
// build_input_stream() refuses it.
Result<std::vector<murlin::InputDevice>> RtAudioHost::devices() {
  auto api = open_api();
  if (!api) return std::unexpected(api.error());
  auto listed = list_devices(**api);
  if (!listed) return std::unexpected(listed.error());
  std::vector<murlin::InputDevice> out;
  for (const auto& device : *listed) {
    out.push_back({device.info.name, device.info.inputChannels});
  }
  return out;
}

Result<murlin::InputConfig> RtAudioHost::default_input_config(const murlin::InputDevice& device) {
  auto api = open_api();
  if (!api) return std::unexpected(api.error());
  auto found = find_device(**api, device.name);
  if (!found) return std::unexpected(found.error());
  const auto& info = found->info;
  if (info.inputChannels == 0) return fail("Device '{}' has no input channels", info.name);

  murlin::InputConfig config;
  config.channels = static_cast<std::uint16_t>(std::min(info.inputChannels, 2U));
  config.sample_rate = info.preferredSampleRate;
  // Without a preferred rate, 48000 is taken if listed, else the last entry: a list of 22050 and
  // 44100 gives 44100.
  if (config.sample_rate == 0 && !info.sampleRates.empty()) {
    const auto& rates = info.sampleRates;
    config.sample_rate =
        std::find(rates.begin(), rates.end(), 48000U) != rates.end() ? 48000U : rates.back();
  }
  if (config.sample_rate == 0) return fail("Device '{}' reports no sample rate", info.name);

  config.format = SampleFormat::F32;  // RtAudio converts when the device lists none we prefer
  // The order of the preference table decides: a device listing both I16 and I32 records as I16.
  for (const auto& [ours, theirs] : kFormatPreference) {
    if ((info.nativeFormats & theirs) != 0) {
      config.format = ours;
      break;
    }
  }
  return config;
}

Result<std::unique_ptr<murlin::InputStream>> RtAudioHost::build_input_stream(
    const murlin::InputDevice& device, const murlin::InputConfig& config,
    murlin::InputDataCallback on_data, murlin::StreamErrorCallback on_error) {
  // Bad settings are refused before connecting. Zero channels would otherwise pass the channel
  // count check further down.
  if (!to_rtaudio(config.format)) return fail("sample format not available");
  if (config.channels == 0 || config.sample_rate == 0) return fail("invalid stream configuration");
  auto api = open_api();
  if (!api) return std::unexpected(api.error());
  auto found = find_device(**api, device.name);
  if (!found) return std::unexpected(found.error());
  if (found->info.inputChannels < config.channels) {
    return fail("Device '{}' has only {} input channels", device.name, found->info.inputChannels);
  }
  return std::make_unique<RtAudioInputStream>(device.name, config, std::move(on_data),
                                              std::move(on_error), stop_limit_);
}

}  // namespace platform
