// "hotkey.json" fed any bytes: the stored shortcut text is either unusable or a trimmed,
// non-blank text that is saved and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "hotkeys/shortcut.hpp"
#include "hotkeys/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  const auto file = fuzz_support::work_dir() / hotkeys::kHotkeyFileName;
  fuzz_support::write_file(file, input);
  hotkeys::FileHotkeyStorage storage(file);
  const auto text = storage.load();

  if (const auto config = hotkeys::read_hotkey_config(input)) {
    // The file the storage would write for this text reads back as the same text.
    if (auto serialized = hotkeys::serialize_hotkey_config(*config)) {
      const auto again = hotkeys::read_hotkey_config(*serialized);
      FUZZ_CHECK(again && again->combo == config->combo);
    }
  } else {
    FUZZ_CHECK(!text);
  }
  if (!text) return 0;
  FUZZ_CHECK(!text->empty());
  FUZZ_CHECK(hotkeys::trim_unicode_space(*text) == *text);
  FUZZ_CHECK(storage.save(*text).has_value());
  FUZZ_CHECK(storage.load() == text);
  return 0;
}
