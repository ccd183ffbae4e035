/*
 * Opens libavformat and then libavcodec at run time and fills a table of typed function pointers,
 * looking up each listed function by name. The table is handed out only if both libraries open,
 * every symbol is found and both report the major version of the headers. The outcome of that
 * single attempt, table or error, is kept for the life of the process, so a failed load is not
 * retried.
 */
#include "transcription/audio_io/ffmpeg_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

extern "C" {
#include <libavutil/macros.h>
}

namespace transcription::audio_io::detail {
namespace {

// The major is expanded before it is quoted: a header major of 61 gives "libavformat.so.61".
constexpr const char* kAvformatName = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* kAvcodecName = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);

struct Libraries {
  void* avformat;
  void* avcodec;
};
struct LibraryNames {
  const char* avformat = kAvformatName;
  const char* avcodec = kAvcodecName;
};

Result<FfmpegLibrary> load() {
  // Never closed: the table stays valid for the life of the process.
  Libraries libraries{dlopen(kAvformatName, RTLD_NOW | RTLD_LOCAL), nullptr};
  if (libraries.avformat == nullptr) return fail("Failed to load the audio decoders: {}", dlerror());
  libraries.avcodec = dlopen(kAvcodecName, RTLD_NOW | RTLD_LOCAL);
  if (libraries.avcodec == nullptr) return fail("Failed to load the audio decoders: {}", dlerror());

  const LibraryNames names;
  FfmpegLibrary table;
// The first argument picks the handle and, through the same member of names, the file name for the
// error.
#define MURLIN_FFMPEG_LOOKUP(library, name)                                            \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(libraries.library, #name)); \
  if (table.name == nullptr) return fail("Failed to load the audio decoders: {} has no {}", names.library, #name);
  MURLIN_FFMPEG_FUNCTIONS(MURLIN_FFMPEG_LOOKUP)
#undef MURLIN_FFMPEG_LOOKUP

  // The same major version as the headers this file was compiled with (the structures the
  // decoder reads directly depend on it).
  if (AV_VERSION_MAJOR(table.avformat_version()) != LIBAVFORMAT_VERSION_MAJOR ||
      AV_VERSION_MAJOR(table.avcodec_version()) != LIBAVCODEC_VERSION_MAJOR) {
    return fail("Failed to load the audio decoders: version mismatch");
  }
  return table;
}

}  // namespace

Result<const FfmpegLibrary*> ffmpeg_library() {
  static std::once_flag once;
  static Result<FfmpegLibrary> loaded = fail("not loaded");
  std::call_once(once, [] { loaded = load(); });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace transcription::audio_io::detail
