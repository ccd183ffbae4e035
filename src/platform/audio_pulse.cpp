#include "platform/audio_pulse.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <pulse/pulseaudio.h>

#include "logging/logger.hpp"
#include "runtime/channel.hpp"

namespace platform {
namespace {

using murlin::SampleFormat;
using Clock = std::chrono::steady_clock;

// 50 ms per fragment and per delivered buffer: the server works for the stream 20 times a
// second (10 ms fragments held the source, or PipeWire's whole graph, at 10 ms and cost the
// server about three times what a recorder at its default latency costs), and the level check
// still sees 20 buffers a second. The worker resamples the stream as one, whatever the buffer
// size.
std::uint32_t buffer_frames_for(std::uint32_t sample_rate) { return std::max(64U, sample_rate / 20U); }

// The format a recording asks for: the source's own where the recording path takes it, so
// that its samples arrive unchanged; 32-bit float for every other format (the server converts).
SampleFormat recorded_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;
  }
}

std::optional<pa_sample_format_t> to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    default: return std::nullopt;
  }
}

std::string error_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct ConnectFailure {
  bool no_server = false;  // nothing listens where a server would be
  std::string text;
};

// One connection to the sound server: a context served by a main loop on a thread of its own.
// libpulse is called with the loop locked (LoopLock), and never from the loop's thread except in
// its callbacks. Every wait for the server ends at a deadline.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, ConnectFailure> open(murlin::Deadline deadline) {
    std::unique_ptr<Connection> connection(new Connection());
    if (connection->context_ == nullptr) return std::unexpected(ConnectFailure{false, "Failed to create a sound server client"});
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      return std::unexpected(ConnectFailure{false, "Failed to start the sound server client"});
    }
    LoopLock lock(connection->loop_);
    pa_context* context = connection->context_;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return std::unexpected(connection->connect_failure());
    }
    const bool settled = connection->wait_until(deadline, [context] {
      const auto state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(ConnectFailure{false, "Failed to connect to the sound server: no answer in time"});
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return std::unexpected(connection->connect_failure());
    return connection;
  }

  ~Connection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // With the loop locked: waits until done() holds (true) or the deadline has passed (false).
  // Callbacks that change what done() reads signal the loop.
  template <class Done>
  bool wait_until(murlin::Deadline deadline, Done done) {
    while (!done()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
      pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros),
                                                   &Connection::on_timer, loop_);
      pa_threaded_mainloop_wait(loop_);
      if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    }
    return true;
  }

 private:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_set_name(loop_, "murlin-audio");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Murlin");
    if (context_ != nullptr) pa_context_set_state_callback(context_, &Connection::on_state, loop_);
  }

  ConnectFailure connect_failure() const {
    const int code = pa_context_errno(context_);
    return {code == PA_ERR_CONNECTIONREFUSED, std::string("Failed to connect to the sound server: ") + pa_strerror(code)};
  }

  static void on_state(pa_context* /*context*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void on_timer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*when*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Source {
  std::string name;         // the server's identifier: devices are sources of this name
  std::string description;  // what the source is called; several may share one
  pa_sample_spec native{};  // its own format, rate and channel count
  pa_channel_map positions{};
};

struct ServerState {
  std::optional<std::string> default_source;  // none when the server has no default source
  std::vector<Source> sources;                // in the server's order
};

// The default source and every source, asked for together.
Result<ServerState> read_server(Connection& connection, murlin::Deadline deadline) {
  struct Query {
    pa_threaded_mainloop* loop;
    ServerState state;
    bool server_answered = false;
    bool sources_answered = false;
    std::string error;
  } query{connection.loop(), {}, false, false, {}};

  LoopLock lock(connection.loop());
  pa_context* context = connection.context();
  pa_operation* server = pa_context_get_server_info(
      context,
      [](pa_context* /*context*/, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        // The default source's name, like the default sink's, is null when there is none.
        if (info != nullptr && info->default_source_name != nullptr) q->state.default_source = info->default_source_name;
        q->server_answered = true;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query);
  pa_operation* sources = pa_context_get_source_info_list(
      context,
      [](pa_context* c, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol < 0 && q->error.empty()) q->error = error_text(c);
        if (eol != 0) {
          q->sources_answered = true;
          pa_threaded_mainloop_signal(q->loop, 0);
          return;
        }
        if (info == nullptr || info->name == nullptr) return;
        q->state.sources.push_back({info->name, info->description != nullptr ? info->description : info->name,
                                    info->sample_spec, info->channel_map});
      },
      &query);

  const bool answered = server != nullptr && sources != nullptr &&
                        connection.wait_until(deadline, [&] {
                          return (query.server_answered && query.sources_answered) || !connection.ready();
                        });
  std::string failure;
  if (server == nullptr || sources == nullptr) {
    failure = error_text(context);
  } else if (!answered) {
    failure = "no answer in time";
  } else if (!query.server_answered || !query.sources_answered) {
    failure = error_text(context);
  } else if (!query.error.empty()) {
    failure = query.error;
  }
  for (pa_operation* operation : {server, sources}) {
    if (operation == nullptr) continue;
    // A cancelled query never calls back into `query` again.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (!failure.empty()) return fail("Failed to list the sound server's sources: {}", failure);
  return std::move(query.state);
}

// The server's state, from a connection of its own. A server that is not running has no
// devices: the same as one without sources.
Result<ServerState> server_state(murlin::Deadline deadline) {
  auto connection = Connection::open(deadline);
  if (!connection) {
    if (connection.error().no_server) {
      logging::get("murlin::audio")->warn("No input devices: {}", connection.error().text);
      return ServerState{};
    }
    return fail(connection.error().text);
  }
  return read_server(**connection, deadline);
}

const Source* find_source(const ServerState& state, const std::string& name) {
  const auto found = std::find_if(state.sources.begin(), state.sources.end(),
                                  [&](const Source& source) { return source.name == name; });
  return found == state.sources.end() ? nullptr : &*found;
}

// Texts name a device by its description, what the user knows it by.
std::string no_longer_available(const std::string& description) {
  return fmt::format("Input device '{}' is no longer available", description);
}

// At most two channels (a recording keeps the source's first one or two), the source's own rate,
// and its own sample format where the recording path takes it.
Result<murlin::InputConfig> config_of(const Source& source) {
  if (source.native.channels == 0) return fail("Device '{}' has no input channels", source.description);
  if (source.native.rate == 0) return fail("Device '{}' reports no sample rate", source.description);
  return murlin::InputConfig{static_cast<std::uint16_t>(std::min<unsigned>(source.native.channels, 2U)),
                             source.native.rate, recorded_format(source.native.format)};
}

murlin::InputDevice device_of(const Source& source) {
  return {source.name, source.native.channels, source.description, config_of(source)};
}

// State shared between a stream object, the loop's thread (which runs the data callback) and the
// thread that tears the stream down.
struct StreamCore {
  std::string device_name;  // the source's name
  std::string description;
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 1;
  std::size_t sample_bytes = 4;
  std::size_t buffer_bytes = 0;
  pa_threaded_mainloop* loop = nullptr;

  // Captured bytes not yet making up a whole buffer; used on the loop's thread only.
  std::vector<std::uint8_t> pending;

  std::mutex callback_mutex;  // held while the data callback runs; destruction waits on it
  bool active = true;
  murlin::InputDataCallback on_data;

  std::atomic<bool> running{false};  // connected; failures from here on are the stream's errors
  std::atomic<bool> failed{false};
  std::atomic<bool> closing{false};

  // Errors from the loop's thread are handed to a reporter thread, never handled in place.
  runtime::UnboundedChannel<std::string> errors;

  void report(std::string text) {
    if (!closing.load()) errors.send(std::move(text));
  }
  // The stream is over: nothing more is delivered and the reason is reported once.
  void report_fatal(std::string text) {
    if (closing.load() || failed.exchange(true)) return;
    errors.send(std::move(text));
  }

  void deliver(const std::uint8_t* data, std::size_t bytes) {
    std::lock_guard lock(callback_mutex);
    if (!active || !on_data) return;
    on_data(murlin::InputBuffer{format, data, bytes / sample_bytes});
  }

  // Hands on whole buffers of buffer_bytes; a rest waits for the next bytes.
  void take(const std::uint8_t* data, std::size_t bytes) {
    pending.insert(pending.end(), data, data + bytes);
    std::size_t offset = 0;
    while (pending.size() - offset >= buffer_bytes) {
      deliver(pending.data() + offset, buffer_bytes);
      offset += buffer_bytes;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }
};

void on_stream_read(pa_stream* stream, std::size_t /*bytes*/, void* user) {
  auto* core = static_cast<StreamCore*>(user);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) {
      core->report_fatal(fmt::format("Failed to read captured audio: {}", error_text(pa_stream_get_context(stream))));
      return;
    }
    if (bytes == 0) return;
    if (data == nullptr) {
      core->report("Input overflow: captured audio was lost");  // a hole: the server dropped audio
    } else if (!core->failed.load()) {
      core->take(static_cast<const std::uint8_t*>(data), bytes);
    }
    pa_stream_drop(stream);
  }
}

void on_stream_state(pa_stream* stream, void* user) {
  auto* core = static_cast<StreamCore*>(user);
  pa_threaded_mainloop_signal(core->loop, 0);
  const auto state = pa_stream_get_state(stream);
  if (PA_STREAM_IS_GOOD(state) || !core->running.load()) return;
  pa_context* context = pa_stream_get_context(stream);
  if (pa_context_get_state(context) == PA_CONTEXT_READY) {
    // The server ended the stream while the connection lives on: its source went away.
    core->report_fatal(no_longer_available(core->description));
  } else {
    core->report_fatal(fmt::format("Lost the connection to the sound server: {}", error_text(context)));
  }
}

// A connected stream with its connection; destroying it disconnects both (no wait for the server).
struct Capture {
  std::unique_ptr<Connection> connection;
  pa_stream* stream = nullptr;

  explicit Capture(std::unique_ptr<Connection> opened) : connection(std::move(opened)) {}
  ~Capture() {
    if (stream != nullptr) {
      LoopLock lock(connection->loop());
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    connection.reset();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

// Tears a capture down on a helper thread; returns false when that took longer than limit
// (the helper then finishes in the background, keeping what the callbacks use).
bool stop_within(std::unique_ptr<Capture> capture, std::shared_ptr<StreamCore> core, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([capture = std::move(capture), core = std::move(core), done]() mutable {
    capture.reset();
    core.reset();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

class PulseInputStream final : public murlin::InputStream {
 public:
  PulseInputStream(const murlin::InputDevice& device, murlin::InputConfig config, murlin::InputDataCallback on_data,
                   murlin::StreamErrorCallback on_error, std::chrono::milliseconds stop_limit)
      : config_(config), stop_limit_(stop_limit), core_(std::make_shared<StreamCore>()) {
    core_->device_name = device.name;
    core_->description = device.description;
    core_->format = config.format;
    core_->channels = config.channels;
    core_->sample_bytes = pa_sample_size_of_format(*to_pulse(config.format));
    core_->buffer_bytes = buffer_frames_for(config.sample_rate) * config.channels * core_->sample_bytes;
    core_->on_data = std::move(on_data);
    reporter_ = std::thread([core = core_, on_error = std::move(on_error)] {
      while (auto text = core->errors.recv()) {
        if (on_error && !core->closing.load()) on_error(*text);
      }
    });
  }

  ~PulseInputStream() override {
    core_->closing.store(true);
    if (capture_ && !stop_within(std::move(capture_), core_, stop_limit_)) {
      logging::get("murlin::audio")->warn("Audio stream did not stop within {} ms; abandoning it", stop_limit_.count());
    }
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

  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  Status play(murlin::Deadline deadline) override {
    if (capture_) return fail("stream is already playing");
    auto connection = Connection::open(deadline);
    if (!connection) return fail(connection.error().text);
    auto state = read_server(**connection, deadline);
    if (!state) return std::unexpected(state.error());
    const Source* source = find_source(*state, core_->device_name);
    if (source == nullptr) return fail(no_longer_available(core_->description));
    if (source->native.channels < config_.channels) {
      return fail("Device '{}' has only {} input channels", core_->description, source->native.channels);
    }

    auto capture = std::make_unique<Capture>(std::move(*connection));
    auto connected = connect(*capture, *source, deadline);
    if (!connected) {
      stop_within(std::move(capture), core_, stop_limit_);
      return connected;
    }
    capture_ = std::move(capture);
    return {};
  }

 private:
  Status connect(Capture& capture, const Source& source, murlin::Deadline deadline) {
    Connection& connection = *capture.connection;
    LoopLock lock(connection.loop());
    pa_context* context = connection.context();
    const pa_sample_spec sample_format{*to_pulse(config_.format), config_.sample_rate, static_cast<std::uint8_t>(config_.channels)};
    // The source's own first positions (aux0 and aux1 of a "pro audio" interface, the front pair
    // of a surround one): with no remixing asked for, the server hands over exactly those
    // channels. Positions the stream does not name would be mixed into silence or a down-mix.
    pa_channel_map map;
    pa_channel_map_init(&map);
    map.channels = static_cast<std::uint8_t>(config_.channels);
    for (unsigned i = 0; i < map.channels; ++i) map.map[i] = source.positions.map[i];
    if (!pa_channel_map_valid(&map) && pa_channel_map_init_auto(&map, config_.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return fail("invalid stream configuration");
    }
    if (!pa_sample_spec_valid(&sample_format)) return fail("invalid stream configuration");
    capture.stream = pa_stream_new(context, "Murlin", &sample_format, &map);
    if (capture.stream == nullptr) return fail("Failed to create the input stream: {}", error_text(context));
    core_->loop = connection.loop();
    pa_stream_set_state_callback(capture.stream, &on_stream_state, core_.get());
    pa_stream_set_read_callback(capture.stream, &on_stream_read, core_.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(core_->buffer_bytes);
    // The source runs at the fragment's latency (ADJUST_LATENCY), not at the server's longest
    // one. Never moved to another source: the loss of this one is reported instead.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMIX_CHANNELS);
    pa_stream* stream = capture.stream;
    if (pa_stream_connect_record(stream, source.name.c_str(), &attr, flags) < 0) {
      return fail("Failed to connect the input stream: {}", error_text(context));
    }
    const bool settled = connection.wait_until(deadline, [stream] {
      const auto state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return fail("Failed to connect the input stream: no answer in time");
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      return fail("Failed to connect the input stream: {}", error_text(context));
    }
    core_->running.store(true);
    return {};
  }

  murlin::InputConfig config_;
  std::chrono::milliseconds stop_limit_;
  std::shared_ptr<StreamCore> core_;
  std::unique_ptr<Capture> capture_;
  std::thread reporter_;
};

}  // namespace

PulseAudioHost::PulseAudioHost(std::chrono::milliseconds stop_limit) : stop_limit_(stop_limit) {}

Result<murlin::InputDevices> PulseAudioHost::input_devices(murlin::Deadline deadline) {
  auto state = server_state(deadline);
  if (!state) return std::unexpected(state.error());
  murlin::InputDevices out;
  for (const auto& source : state->sources) {
    out.devices.push_back(device_of(source));
    if (source.name == state->default_source) out.default_device = out.devices.back();
  }
  return out;
}

Result<std::unique_ptr<murlin::InputStream>> PulseAudioHost::build_input_stream(
    const murlin::InputDevice& device, const murlin::InputConfig& config, murlin::InputDataCallback on_data,
    murlin::StreamErrorCallback on_error) {
  if (!to_pulse(config.format)) return fail("sample format not available");
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0 ||
      config.sample_rate > PA_RATE_MAX) {
    return fail("invalid stream configuration");
  }
  if (device.input_channels < config.channels) {
    return fail("Device '{}' has only {} input channels", device.description, device.input_channels);
  }
  return std::make_unique<PulseInputStream>(device, config, std::move(on_data), std::move(on_error), stop_limit_);
}

}  // namespace platform
