#pragma once
// The audio input layer: input devices, their default input configuration, and input streams
// whose data callback runs on the audio thread.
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

struct InputDevice {
  std::string name;             // stable identifier: streams are opened by name
  std::uint32_t input_channels = 0;
};

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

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
  virtual Status play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The system's default input device, or nothing when there is none.
  virtual std::optional<InputDevice> default_input_device() = 0;
  // Every device in the layer's order (devices without input included).
  virtual Result<std::vector<InputDevice>> devices() = 0;
  // The configuration a recording on this device uses.
  virtual Result<InputConfig> default_input_config(const InputDevice& device) = 0;
  // Opens an input stream with the given configuration; it delivers nothing before play().
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                  const InputConfig& config,
                                                                  InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
};

}  // namespace murlin
