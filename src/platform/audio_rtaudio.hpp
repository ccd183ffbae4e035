#pragma once
// Audio input through RtAudio's native PulseAudio API.
//
// The default input configuration of a device is defined here: at most 2 channels, the
// device's preferred rate, and the first format of a fixed preference (F32, I16, I32, F64, I8)
// that the device lists; a device listing none of them (a 24-bit-only one) records as F32,
// which RtAudio converts to. Streams are opened and started together in play() (PulseAudio
// records from the moment a stream is opened), with 10 ms buffers, and are stopped and
// closed with a time limit when destroyed.
#include <chrono>

#include "seams/audio_host.hpp"

namespace platform {

class RtAudioHost final : public murlin::AudioHost {
 public:
  explicit RtAudioHost(std::chrono::milliseconds stop_limit = std::chrono::milliseconds(3000));

  std::optional<murlin::InputDevice> default_input_device() override;
  Result<std::vector<murlin::InputDevice>> devices() override;
  Result<murlin::InputConfig> default_input_config(const murlin::InputDevice& device) override;
  Result<std::unique_ptr<murlin::InputStream>> build_input_stream(
      const murlin::InputDevice& device, const murlin::InputConfig& config,
      murlin::InputDataCallback on_data, murlin::StreamErrorCallback on_error) override;

 private:
  std::chrono::milliseconds stop_limit_;
};

}  // namespace platform
