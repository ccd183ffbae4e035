#pragma once
// The user models folder, which the model downloads fill and the model lookup searches first.
#include <filesystem>
#include <optional>

namespace model_downloader {

// <home>/.quenby/models, or nothing when the home folder cannot be determined. Creates nothing.
std::optional<std::filesystem::path> get_user_models_dir();

}  // namespace model_downloader
