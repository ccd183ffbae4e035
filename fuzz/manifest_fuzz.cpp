// The model manifest reader and the path rule fed any bytes: every place a manifest that reads
// can name (its download and final paths) stays inside the models folder, and so does any name
// the path rule accepts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "model_downloader/manifest.hpp"

namespace fs = std::filesystem;
namespace md = model_downloader;

namespace {

const fs::path kModels = "/home/user/.quenby/models";

bool inside_models(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  const fs::path relative = normal.lexically_relative(kModels);
  if (relative.empty() || relative == ".") return false;
  for (const auto& part : relative)
    if (part == "..") return false;
  return normal.string().starts_with(kModels.string() + "/");
}

void check_files(const md::ModelInfo& model) {
  for (const auto& file : model.files) {
    if (auto download = md::download_path_for(kModels, file)) {
      FUZZ_CHECK(inside_models(*download));
      FUZZ_CHECK(download->string().find('\0') == std::string::npos);
    }
    if (auto final_path = md::final_path_for(kModels, file)) {
      FUZZ_CHECK(inside_models(*final_path));
      FUZZ_CHECK(final_path->string().find('\0') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  if (auto manifest = md::parse_manifest(input)) {
    check_files(manifest->models.transcription);
    check_files(manifest->models.vad);
  } else {
    FUZZ_CHECK(!manifest.error().empty());
  }
  // The whole input as one name.
  if (md::validate_path_component(input) && input.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(inside_models(kModels / std::string(input)));
  }
  return 0;
}
