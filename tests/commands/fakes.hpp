#pragma once
// Fakes for the dictation tests: an audio host whose streams deliver buffers on demand, a
// speech engine with scripted answers, and a clipboard that records or fails.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/speech_engine.hpp"
#include "seams/audio_host.hpp"
#include "seams/clipboard.hpp"
#include "transcription/format_adapter.hpp"

namespace fakes {

// What a fake stream shares with the test: its callbacks while it lives.
struct StreamSlot {
  std::mutex mutex;
  murlin::InputDataCallback on_data;
  murlin::StreamErrorCallback on_error;
  bool alive = false;
  bool playing = false;
  std::optional<murlin::Deadline> play_deadline;  // what play() was given
};

class FakeStream final : public murlin::InputStream {
 public:
  FakeStream(std::shared_ptr<StreamSlot> slot, std::optional<std::string> play_error, std::function<void()> on_play)
      : slot_(std::move(slot)), play_error_(std::move(play_error)), on_play_(std::move(on_play)) {}
  ~FakeStream() override {
    std::lock_guard lock(slot_->mutex);
    slot_->alive = false;
    slot_->playing = false;
    slot_->on_data = nullptr;
    slot_->on_error = nullptr;
  }
  Status play(murlin::Deadline deadline) override {
    {
      std::lock_guard lock(slot_->mutex);
      slot_->play_deadline = deadline;
    }
    if (play_error_) return fail(*play_error_);
    {
      std::lock_guard lock(slot_->mutex);
      slot_->playing = true;
    }
    if (on_play_) on_play_();
    return {};
  }

 private:
  std::shared_ptr<StreamSlot> slot_;
  std::optional<std::string> play_error_;
  std::function<void()> on_play_;
};

class FakeAudioHost final : public murlin::AudioHost {
 public:
  std::optional<murlin::InputDevice> default_device = murlin::InputDevice{"default_mic", 1, "Default mic"};
  std::vector<murlin::InputDevice> device_list{{"default_mic", 1, "Default mic"}};
  std::optional<std::string> enumerate_error;
  std::map<std::string, Result<murlin::InputConfig>> configs{
      {"default_mic", murlin::InputConfig{1, 16000, murlin::SampleFormat::F32}}};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::function<void()> on_play;  // runs inside play(), once the stream delivers
  // Runs first in every build, on the building thread (a slow device holds it there).
  std::function<void()> before_build;
  std::shared_ptr<StreamSlot> last = std::make_shared<StreamSlot>();
  int streams_built = 0;

  // The devices above, each with its entry of `configs` by name ("no such device" without one).
  Result<murlin::InputDevices> input_devices(murlin::Deadline deadline) override {
    {
      std::lock_guard lock(slots_mutex_);
      list_deadlines_.push_back(deadline);
    }
    if (enumerate_error) return fail(*enumerate_error);
    const auto listed = [this](murlin::InputDevice device) {
      auto it = configs.find(device.name);
      device.config = it == configs.end() ? Result<murlin::InputConfig>(fail("no such device")) : it->second;
      return device;
    };
    murlin::InputDevices out;
    if (default_device) out.default_device = listed(*default_device);
    for (const auto& device : device_list) out.devices.push_back(listed(device));
    return out;
  }
  Result<std::unique_ptr<murlin::InputStream>> build_input_stream(const murlin::InputDevice&,
                                                                  const murlin::InputConfig&,
                                                                  murlin::InputDataCallback on_data,
                                                                  murlin::StreamErrorCallback on_error) override {
    if (before_build) before_build();
    if (build_error) return fail(*build_error);
    auto slot = std::make_shared<StreamSlot>();
    {
      std::lock_guard lock(slot->mutex);
      slot->on_data = std::move(on_data);
      slot->on_error = std::move(on_error);
      slot->alive = true;
    }
    {
      std::lock_guard lock(slots_mutex_);
      ++streams_built;
      last = slot;
      slots_.push_back(slot);
    }
    return std::make_unique<FakeStream>(slot, play_error, on_play);
  }

  // The deadline each device list was given, in order.
  std::vector<murlin::Deadline> list_deadlines() {
    std::lock_guard lock(slots_mutex_);
    return list_deadlines_;
  }

  // How many streams exist and play now, whichever start built them.
  int running_streams() {
    std::lock_guard lock(slots_mutex_);
    int running = 0;
    for (const auto& slot : slots_) {
      std::lock_guard slot_lock(slot->mutex);
      running += slot->alive && slot->playing ? 1 : 0;
    }
    return running;
  }

  // Delivers one buffer to the newest stream, as its audio thread would; false when none plays.
  template <class T>
  bool deliver(murlin::SampleFormat format, const std::vector<T>& samples) {
    std::lock_guard lock(last->mutex);
    if (!last->alive || !last->playing || !last->on_data) return false;
    last->on_data(murlin::InputBuffer{format, samples.data(), samples.size()});
    return true;
  }
  bool stream_alive() {
    std::lock_guard lock(last->mutex);
    return last->alive;
  }

 private:
  std::mutex slots_mutex_;
  std::vector<std::shared_ptr<StreamSlot>> slots_;
  std::vector<murlin::Deadline> list_deadlines_;
};

class FakeLive final : public commands::LiveTranscription {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::vector<float>> blocks;
    bool finished = false;
    bool block_finish = false;  // finish() waits until release()
    std::optional<std::string> transcript;
    void release() {
      {
        std::lock_guard lock(mutex);
        block_finish = false;
      }
      released.notify_all();
    }
  };
  explicit FakeLive(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void send_audio(std::vector<float> samples, std::uint32_t) override {
    std::lock_guard lock(shared_->mutex);
    shared_->blocks.push_back(std::move(samples));
  }
  std::optional<std::string> finish() override {
    std::unique_lock lock(shared_->mutex);
    shared_->released.wait(lock, [&] { return !shared_->block_finish; });
    shared_->finished = true;
    return shared_->transcript;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FakeEngine final : public commands::SpeechEngine {
 public:
  std::optional<std::string> start_error;
  std::shared_ptr<FakeLive::Shared> live = std::make_shared<FakeLive::Shared>();
  std::function<void()> start_hook;  // runs first in start_live (the recogniser being made)
  Result<std::string> file_result = std::string("from the whole file");
  std::vector<std::filesystem::path> transcribed_files;
  // Import: decoding answers this (or calls decode_hook first when set).
  Result<commands::DecodedImport> decode_result = commands::DecodedImport{std::vector<float>(16000, 0.1F), 1000};
  std::function<void()> decode_hook;
  std::function<void()> transcribe_hook;  // while an earlier chunk is recognised
  std::function<void()> last_chunk_hook;  // after the last poll, while the last chunk is recognised
  Result<std::string> samples_result = std::string("imported words");
  std::atomic<int> decodes{0};
  std::atomic<std::uint64_t> decode_limit_ms{0};
  std::atomic<int> transcriptions{0};

  Result<std::unique_ptr<commands::LiveTranscription>> start_live(std::uint32_t,
                                                                 std::shared_ptr<murlin::Emitter>) override {
    if (start_hook) start_hook();
    if (start_error) return fail(*start_error);
    return std::make_unique<FakeLive>(live);
  }
  std::function<void()> file_hook;  // runs first in a whole-file transcription
  Result<std::string> transcribe_file(const std::filesystem::path& path) override {
    if (file_hook) file_hook();
    transcribed_files.push_back(path);
    return file_result;
  }
  Result<commands::PreparedImport> resolve_import(const std::filesystem::path& path,
                                                  const commands::CancelCheck& cancelled) override {
    auto prepared = transcription::format_adapter::resolve_import_audio_with_cancel(path, cancelled);
    if (!prepared) return std::unexpected(prepared.error());
    return commands::PreparedImport{prepared->source_path, nullptr};
  }
  Result<commands::DecodedImport> decode_import(const std::filesystem::path&, const commands::CancelCheck& cancelled,
                                                std::uint64_t max_duration_ms) override {
    ++decodes;
    decode_limit_ms = max_duration_ms;
    if (decode_hook) decode_hook();
    if (cancelled()) return fail("Imported transcription cancelled.");
    return decode_result;
  }
  Result<std::string> transcribe_samples(std::span<const float>, const commands::CancelCheck& cancelled) override {
    ++transcriptions;
    if (transcribe_hook) transcribe_hook();
    if (cancelled()) return fail("Imported transcription cancelled.");
    if (last_chunk_hook) last_chunk_hook();
    return samples_result;
  }
};

class FakeClipboard final : public murlin::Clipboard {
 public:
  std::optional<std::string> open_error;
  std::optional<std::string> error;
  std::chrono::milliseconds write_time{0};  // a slow clipboard (the real one waits for the main thread)
  std::vector<std::string> texts;
  Status open() override {
    if (open_error) return fail(*open_error);
    return {};
  }
  Status write_text(std::string_view text) override {
    if (write_time.count() > 0) std::this_thread::sleep_for(write_time);
    if (error) return fail(*error);
    std::lock_guard lock(mutex_);
    texts.emplace_back(text);
    return {};
  }
  std::vector<std::string> copied() {
    std::lock_guard lock(mutex_);
    return texts;
  }

 private:
  std::mutex mutex_;
};

// Holds the first thread that passes it until release(); wait_held() answers once one is held.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    if (used_) return;
    used_ = true;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // False when nothing came to be held within the limit.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false, held_ = false, released_ = false;
};

}  // namespace fakes
