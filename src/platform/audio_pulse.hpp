#pragma once
// Audio input through the PulseAudio client library (libpulse), which also speaks to PipeWire's
// PulseAudio service.
//
// Devices are the server's sources, in the server's order: a device's name is the source's name
// (its identifier), its description the source's description, which several sources may share.
// The default input device is the server's default source. A server with no sources, and a
// server that is not running, has no input devices. The default input configuration of a device:
// at most 2 channels, the source's own rate, and the source's own sample format when it is
// signed 16 or 32-bit or 32-bit float (else 32-bit float, converted by the server). A stream
// takes the source's own first one or two channel positions and asks for no remixing, so every
// source is heard as it is (aux positions included). Streams are connected in play() (the
// server records from the moment a stream is connected), ask for 50 ms fragments and deliver
// 50 ms buffers. A stream stays on its source: when the source goes away the stream stops and
// reports the device as no longer available; a lost server is reported too. Every wait for the
// server ends at the caller's deadline (one connection for the device list, one for a stream's
// start), and destroying a stream returns within stop_limit.
#include <chrono>

#include "seams/audio_host.hpp"

namespace platform {

class PulseAudioHost final : public murlin::AudioHost {
 public:
  explicit PulseAudioHost(std::chrono::milliseconds stop_limit = std::chrono::milliseconds(3000));

  Result<murlin::InputDevices> input_devices(murlin::Deadline deadline) override;
  Result<std::unique_ptr<murlin::InputStream>> build_input_stream(
      const murlin::InputDevice& device, const murlin::InputConfig& config,
      murlin::InputDataCallback on_data, murlin::StreamErrorCallback on_error) override;

 private:
  std::chrono::milliseconds stop_limit_;
};

}  // namespace platform
