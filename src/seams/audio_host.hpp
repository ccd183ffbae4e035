#pragma once
// The audio input layer: input devices with their default input configuration, and input
// streams whose data callback runs on the audio thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace murlin {

// Sample formats a device may deliver. Only I8, I16, I32, F32 and F64 are recorded;
// the others exist so a device reporting them can be refused with a clear message.
enum class SampleFormat { I8, I16, I24, I32, F32, F64, U8, U16 };

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

struct InputDevice {
  std::string name;  // the layer's identifier of the device: streams are opened on it
  std::uint32_t input_channels = 0;
  std::string description;  // what the device is called; several devices may share one
  // The configuration a recording on this device uses, or why it has none.
  Result<InputConfig> config = InputConfig{};
};

// The input devices as the layer saw them at one moment.
struct InputDevices {
  std::optional<InputDevice> default_device;  // none when the system has no default input
  std::vector<InputDevice> devices;           // every device in the layer's order, those without input too
};

// The moment by which a call that waits for the sound system gives up.
using Deadline = std::chrono::steady_clock::time_point;

// One interleaved buffer as delivered: `samples` counts values over all channels.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

// Runs on the audio thread for every captured buffer; must not block.
using InputDataCallback = std::function<void(const InputBuffer&)>;
// Receives stream errors (device lost, server gone, overflow); never on the audio thread.
using StreamErrorCallback = std::function<void(const std::string&)>;

// A running or ready input stream. Destroying it stops the capture (within a time limit, never
// a wait that can hang) and releases both callbacks and everything they captured; no callback
// runs after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts the capture; gives up at the deadline.
  virtual Status play(Deadline deadline) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The devices and the default one, asked for together; gives up at the deadline.
  virtual Result<InputDevices> input_devices(Deadline deadline) = 0;
  // Prepares an input stream with the given configuration; it delivers nothing before play().
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                  const InputConfig& config,
                                                                  InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
};

}  // namespace murlin
