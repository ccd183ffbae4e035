#pragma once
// The body of the command `download_models`: fetch the manifest, check what is on disk,
// download what is missing, and report every step on "model-download-state".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model_downloader/downloader.hpp"
#include "seams/emitter.hpp"

namespace model_downloader {

inline constexpr std::string_view kDownloadStateEvent = "model-download-state";
inline constexpr std::string_view kAlreadyRunning = "A model download is already in progress";

using ModelsDirSource = std::function<std::optional<std::filesystem::path>()>;

// One run, start to end, on the calling thread (it blocks for the whole download). Only one
// run at a time in the process: a second one fails at once with "A model download is already
// in progress" and sends nothing. A run that fails logs its message at Error (target
// murlin::model_downloader). `limits`: the downloads' time limits (tests make them short).
Status download_models_command(murlin::Emitter& events, const std::string& manifest_url,
                               const ModelsDirSource& models_dir, const DownloadLimits& limits = {});
// The same with the user models folder.
Status download_models_command(murlin::Emitter& events, const std::string& manifest_url);

// The release base address chosen when the application was built (MURLIN_RELEASE_BASE_URL); by
// default the file:// URL of the release folder installed with the application, or of the
// build tree's copy when the program runs from the build tree.
std::string release_base_url();
// release_base_url() + "/models/manifest.json".
std::string default_manifest_url();

// The environment variable naming a manifest URL that a test driving the window serves (a
// loopback server). Read at each download, and only when the window is driven by automation (a
// WebDriver session); ignored in every other run. The files it lists are checked as always.
inline constexpr const char* kTestManifestUrlVariable = "MURLIN_TEST_MANIFEST_URL";
// The manifest of a download: with `automation`, the URL in kTestManifestUrlVariable when that
// is set and not empty; otherwise default_manifest_url().
std::string manifest_url_for_run(bool automation);
// A file:// URL for an absolute path, unusual bytes percent-encoded.
std::string file_url(const std::filesystem::path& path);

}  // namespace model_downloader
