/*
 * Connects the page's recording, import and microphone-check commands to the dictation code.
 * dictation_services assembles a bundle for each call from the process-wide audio host and engine
 * plus the clipboard and emitter held by app. Starting, stopping and importing run on the task
 * pool, while the microphone check and the import's cancel run on the calling thread. Stopping and
 * importing also receive a save callback, which is how their text reaches the history store.
 */
#include "app/dictation_commands.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "commands/dictation.hpp"
#include "commands/import.hpp"
#include "commands/mic_check.hpp"
#include "commands/recording_state.hpp"
#include "commands/sherpa_engine.hpp"
#include "platform/audio_pulse.hpp"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The microphone and the speech engine: one of each per process, made on first use.
struct DictationBackends {
  std::shared_ptr<murlin::AudioHost> audio = std::make_shared<platform::PulseAudioHost>();
  std::shared_ptr<commands::SpeechEngine> engine = std::make_shared<commands::SherpaSpeechEngine>();
};

DictationBackends& backends() {
  // Initialised once even if several threads arrive together. The object is not deleted, so no
  // destructor runs at exit under a pool thread that still uses it.
  static auto* instance = new DictationBackends();
  return *instance;
}

std::filesystem::path temp_folder() {
  // The error_code overload reports a missing or unusable temporary folder without throwing; /tmp
  // is then used.
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

// Runs when options is present and not null; the parsed result is dropped and the command parses
// again.
Status check_import_options(const json& value) {
  if (auto parsed = commands::parse_import_options(value); !parsed) return fail(parsed.error());
  return {};
}

}  // namespace

// The shared pointers are copied, so an operation keeps its services alive by itself. The emitter
// is read from app at this moment, so it must be set before the first call.
commands::DictationServices dictation_services(App& app) {
  commands::DictationServices services;
  services.audio = backends().audio;
  services.engine = backends().engine;
  services.clipboard = app.clipboard;
  services.events = app.emitter;
  services.temp_dir = temp_folder();
  return services;
}

void register_dictation_commands(CommandTable& table, App& app) {
  table.add_async_blocking("start_recording", {}, [&app](const json&) -> Result<ordered_json> {
    auto started = commands::start_recording_command(dictation_services(app));
    if (!started) return std::unexpected(started.error());
    return ordered_json(*started);
  });

  table.add_async_blocking("stop_recording", {}, [&app](const json&) -> Result<ordered_json> {
    // The callback gets its own share of the store, so it stays valid for as long as the callback
    // does. A store that is not set is reported from inside the callback, which means the stop
    // itself still goes ahead.
    auto history = app.history;
    commands::SaveDictation save = [history](std::string_view text) -> Status {
      if (!history) return fail("History store is not ready");
      if (auto saved = history->save_entry(text, history::HistorySource::microphone()); !saved) {
        return std::unexpected(saved.error());
      }
      return {};
    };
    auto stopped = commands::stop_recording_command(dictation_services(app), save);
    if (!stopped) return std::unexpected(stopped.error());
    return ordered_json(*stopped);
  });

  table.add_sync("start_mic_check", {}, [&app](const json&) -> Result<ordered_json> {
    if (auto started = commands::start_mic_check(dictation_services(app)); !started) {
      return std::unexpected(started.error());
    }
    return ordered_json(nullptr);
  });

  table.add_sync("stop_mic_check", {}, [](const json&) -> Result<ordered_json> {
    commands::stop_mic_check();
    return ordered_json(nullptr);
  });

  table.add_async_blocking(
      "transcribe_imported_audio",
      {text_param("path"), object_param("options", false, check_import_options)},
      [&app](const json& args) -> Result<ordered_json> {
        // With options absent or null this parses null, a case the dispatcher skipped, so an error
        // has to be handled here even after the check.
        auto options = commands::parse_import_options(arg_value(args, "options"));
        if (!options) return std::unexpected(options.error());
        auto history = app.history;
        // Unlike a dictation, an import is saved with its name and its duration in milliseconds.
        commands::SaveImport save = [history](std::string_view text, std::string_view name,
                                              std::int64_t duration_ms) -> Status {
          if (!history) return fail("History store is not ready");
          if (auto saved = history->save_imported(text, name, duration_ms); !saved) {
            return std::unexpected(saved.error());
          }
          return {};
        };
        auto imported = commands::transcribe_imported_audio_command(dictation_services(app), save,
                                                                    arg_text(args, "path"), *options);
        if (!imported) return std::unexpected(imported.error());
        return commands::to_json(*imported);
      });

  // Synchronous, so it needs no free pool thread and can act while the import still occupies one.
  table.add_sync("cancel_imported_audio_transcription", {}, [&app](const json&) -> Result<ordered_json> {
    return ordered_json(commands::cancel_imported_audio_transcription(*app.emitter));
  });
}

}  // namespace app
