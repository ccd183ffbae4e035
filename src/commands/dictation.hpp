#pragma once
// Dictation: starting a recording (microphone capture into a private temporary WAV file plus
// a live transcription worker) and stopping it (final text on the clipboard).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/speech_engine.hpp"
#include "common/result.hpp"
#include "seams/audio_host.hpp"
#include "seams/clipboard.hpp"
#include "seams/emitter.hpp"

namespace commands {

// What dictation and import work with. Shared pointers, because a stop abandoned at its
// deadline keeps running in the background with its own copy.
struct DictationServices {
  std::shared_ptr<murlin::AudioHost> audio;
  std::shared_ptr<SpeechEngine> engine;
  std::shared_ptr<murlin::Clipboard> clipboard;
  std::shared_ptr<murlin::Emitter> events;  // the application's events
  std::filesystem::path temp_dir;           // where recordings are written while they run
};

// The time a stop may take, from the window and from the shortcut.
inline constexpr std::chrono::milliseconds kStopTimeLimit = std::chrono::seconds(300);
inline constexpr const char* kStopTimedOut = "Transcription timed out after 5 minutes";

// How long the sound system may take to answer a device choice, and again a stream's start.
inline constexpr std::chrono::milliseconds kAudioReplyLimit = std::chrono::seconds(5);

// The default input device and its configuration, or the first enumerated device with input
// that gives one; one look at the devices, given up at the deadline.
Result<std::pair<murlin::InputDevice, murlin::InputConfig>> select_input_device_and_config(murlin::AudioHost& host,
                                                                                           murlin::Deadline deadline);

// The temporary recording file for a start at `now`: "quenby_recording_{seconds}_{unique}.wav"
// in `dir`. (The name is only proposed; the start creates it exclusively.)
std::filesystem::path recording_temp_path(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// Starts a recording; "Recording started" or an error text. Stops a running level check first.
Result<std::string> start_recording(const DictationServices& services);
// The window command: refuses while a recording starts or runs, or an import runs.
Result<std::string> start_recording_command(const DictationServices& services);

// Hands one mono block to the running recording's worker; dropped unless Recording.
void send_chunked_chunk(std::vector<float> mono, std::uint32_t sample_rate);

// Stops the recording and answers its final text, which is on the clipboard unless it is blank
// (a blank text leaves the clipboard untouched) or the copy failed: a failed copy never fails the
// stop; it is logged as a warning and told on "transcription-progress" as copy_failed_note. A
// recording file that cannot be finalised (a full disk) fails the stop only when the live
// transcript is blank or missing; a live text is delivered as usual and the file's failure logged
// as a warning. The file is deleted last.
Result<std::string> stop_recording(const DictationServices& services);
// stop_recording with a deadline. The stop and this caller agree once on its outcome: past
// the deadline, a stop that has not yet reached its clipboard step is abandoned (the wait it is
// in finishes in the background, then it ends: its text reaches no clipboard and its file
// stays) and the answer is kStopTimedOut; a stop already at its clipboard step is waited for
// and its answer stands.
Result<std::string> stop_recording_within(const DictationServices& services, std::chrono::milliseconds limit);

// Saves a dictation's text to the history.
using SaveDictation = std::function<Status(std::string_view text)>;
// The window command: progress events on "transcription-progress", history save of a
// non-blank text and "history-updated"; a save that fails is told after "Transcription
// complete!" as not_saved_note, and the answer is the text all the same. The recording's file is
// deleted after the save, so a kill before the save leaves the recording on disk.
Result<std::string> stop_recording_command(const DictationServices& services, const SaveDictation& save,
                                           std::chrono::milliseconds limit = kStopTimeLimit);

// Puts text on the system clipboard.
Status copy_to_clipboard(murlin::Clipboard& clipboard, std::string_view text);

// What a stop tells beside its text on "transcription-progress" (the page shows them with the
// text): a copy that failed, "Could not copy to the clipboard: {reason}", and a history save that
// failed, "Not saved to history: {reason}".
inline constexpr std::string_view kCopyFailedNote = "Could not copy to the clipboard: ";
inline constexpr std::string_view kNotSavedNote = "Not saved to history: ";
std::string copy_failed_note(std::string_view reason);
std::string not_saved_note(std::string_view reason);

// Whether a text has a character other than white space: Unicode's White_Space characters
// (U+0085 among them, U+FEFF not); a sequence that is not valid UTF-8 is never white space (the
// page receives it as U+FFFD). The page draws the same line (ui/src/lib/blank.ts); both are
// tested with ui/src/lib/blank-text-cases.json.
bool has_non_whitespace(std::string_view text);

}  // namespace commands
