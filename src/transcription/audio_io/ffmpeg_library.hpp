#pragma once
// FFmpeg's demuxers and decoders (libavformat, libavcodec), loaded when the first compressed
// file is decoded rather than when the process starts: with the codec libraries they pull in
// they are some sixty shared libraries, which every start would otherwise map and relocate
// before main() runs. libavutil and libswresample (live recording resamples too) are linked
// as usual.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/result.hpp"

namespace transcription::audio_io::detail {

// The functions of the two libraries that the decoder calls.
#define MURLIN_FFMPEG_FUNCTIONS(X)  \
  X(avformat, avformat_version)     \
  X(avformat, avio_alloc_context)   \
  X(avformat, avio_context_free)    \
  X(avformat, av_probe_input_buffer2) \
  X(avformat, avformat_alloc_context) \
  X(avformat, avformat_open_input)  \
  X(avformat, avformat_find_stream_info) \
  X(avformat, avformat_close_input) \
  X(avformat, av_find_best_stream)  \
  X(avformat, av_read_frame)        \
  X(avcodec, avcodec_version)       \
  X(avcodec, avcodec_get_name)      \
  X(avcodec, avcodec_find_decoder)  \
  X(avcodec, avcodec_alloc_context3) \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_open2)         \
  X(avcodec, avcodec_free_context)  \
  X(avcodec, avcodec_send_packet)   \
  X(avcodec, avcodec_receive_frame) \
  X(avcodec, av_packet_alloc)       \
  X(avcodec, av_packet_free)        \
  X(avcodec, av_packet_unref)

struct FfmpegLibrary {
#define MURLIN_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;
  MURLIN_FFMPEG_FUNCTIONS(MURLIN_FFMPEG_MEMBER)
#undef MURLIN_FFMPEG_MEMBER
};

// Loads the two libraries of the major versions this program was built against, once per
// process (from any thread); every call answers the same table, or the same error:
// "Failed to load the audio decoders: {}".
Result<const FfmpegLibrary*> ffmpeg_library();

}  // namespace transcription::audio_io::detail
