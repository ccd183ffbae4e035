// MP3, ADTS AAC and MP4/M4A through FFmpeg. Only the mp3, aac and mov/mp4 containers and the
// MPEG audio (layers I-III) and AAC codecs are accepted: FFmpeg would decode far more (ALAC in
// an .m4a, Ogg or WAV renamed .mp3), which the import does not support.
extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logging/logger.hpp"
#include "transcription/audio_io/decoders.hpp"
#include "transcription/audio_io/ffmpeg_library.hpp"
#include "transcription/audio_io/mono_sink.hpp"

namespace transcription::audio_io::detail {

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// How far a container's stated length may exceed the decoded one (encoder delay and padding).
constexpr std::uint64_t kStatedLengthSlackMs = 1000;

// The loaded libraries; decode_compressed() has loaded them before any decoder exists.
const FfmpegLibrary& ffmpeg() { return **ffmpeg_library(); }

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Failure kinds of the decoding layer.
enum class Kind { EndOfFile, Malformed, Unsupported, Limit, Other };

Kind classify(int code) {
  switch (code) {
    case AVERROR_EOF:
      return Kind::EndOfFile;
    case AVERROR_INVALIDDATA:
    case AVERROR_BUG:
      return Kind::Malformed;
    case AVERROR_PATCHWELCOME:
    case AVERROR(ENOSYS):
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
      return Kind::Unsupported;
    case AVERROR(ENOMEM):
    case AVERROR(E2BIG):
      return Kind::Limit;
    default:
      return Kind::Other;
  }
}

// The file behind FFmpeg's reads, so that we see where the demuxer ran out of data.
struct FileSource {
  std::FILE* file = nullptr;
  std::int64_t size = 0;
  bool eof_hit = false;

  ~FileSource() {
    if (file) std::fclose(file);
  }

  static int read(void* opaque, std::uint8_t* buf, int len) {
    auto* self = static_cast<FileSource*>(opaque);
    const std::size_t got = std::fread(buf, 1, static_cast<std::size_t>(len), self->file);
    if (got == 0) {
      if (std::ferror(self->file)) return AVERROR(EIO);
      self->eof_hit = true;
      return AVERROR_EOF;
    }
    return static_cast<int>(got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    if (whence & AVSEEK_SIZE) return self->size;
    whence &= ~AVSEEK_FORCE;
    // A demuxer that seeks past the end follows a size field the cut file no longer holds.
    const std::int64_t target = whence == SEEK_SET ? offset
                                : whence == SEEK_CUR ? static_cast<std::int64_t>(ftello(self->file)) + offset
                                                     : self->size + offset;
    if (target > self->size) self->eof_hit = true;
    if (fseeko(self->file, static_cast<off_t>(offset), whence) != 0) return AVERROR(errno);
    return static_cast<std::int64_t>(ftello(self->file));
  }
};

// True when a top-level MP4 atom runs past the end of the file (or the file ends inside an
// atom header): the file was cut short, whatever FFmpeg calls the failure.
bool mp4_atoms_cut_short(std::FILE* file, std::int64_t size) {
  std::int64_t pos = 0;
  while (pos < size) {
    if (size - pos < 8) return true;
    unsigned char header[16];
    if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8) return false;
    std::uint64_t atom = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                         (std::uint64_t{header[2]} << 8) | header[3];
    if (atom == 0) return false;  // runs to the end of the file
    if (atom == 1) {
      if (size - pos < 16) return true;
      if (std::fread(header + 8, 1, 8, file) != 8) return false;
      atom = 0;
      for (int i = 8; i < 16; ++i) atom = (atom << 8) | header[i];
    }
    if (atom < 8) return false;
    if (atom > static_cast<std::uint64_t>(size - pos)) return true;
    pos += static_cast<std::int64_t>(atom);
  }
  return false;
}

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    ffmpeg().avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const { ffmpeg().avformat_close_input(&ctx); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* ctx) const { ffmpeg().avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

bool container_accepted(const AVInputFormat* format) {
  const std::string_view name = format->name;
  return name == "mp3" || name == "aac" || name == "mov,mp4,m4a,3gp,3g2,mj2";
}

bool container_is_mp3_or_adts(const AVInputFormat* format) {
  const std::string_view name = format->name;
  return name == "mp3" || name == "aac";
}

bool codec_accepted(AVCodecID id) {
  return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AAC;
}

// Reads sample `i` of channel `c` of a decoded frame as a float.
inline float frame_sample(const AVFrame* frame, AVSampleFormat format, int channels, int c, int i) {
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const std::uint8_t* base = planar ? frame->extended_data[c] : frame->extended_data[0];
  const int index = planar ? i : i * channels + c;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(base)[index];
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[index]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[index]) / 2147483648.0f;
    case AV_SAMPLE_FMT_U8:
      return static_cast<float>(static_cast<int>(base[index]) - 128) / 128.0f;
    default:
      return 0.0f;
  }
}

bool sample_format_known(AVSampleFormat format) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_U8:
      return true;
    default:
      return false;
  }
}

class CompressedDecoder {
 public:
  explicit CompressedDecoder(const DecodeRequest& request) : request_(request) {}

  Result<StreamedAudio> run();

 private:
  Status probe();
  Status open_decoder();
  Status decode_packet(const AVPacket* packet);
  Status drain_frames();
  Status take_frame(const AVFrame* frame);
  std::string probe_error(int code);
  std::unexpected<std::string> decode_error(int code) const;

  const DecodeRequest& request_;
  FileSource source_;
  std::unique_ptr<AVIOContext, IoContextDeleter> io_;
  std::unique_ptr<AVFormatContext, FormatDeleter> format_;
  std::unique_ptr<AVCodecContext, CodecDeleter> codec_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<MonoSink> sink_;
  std::vector<float> mono_;
  int stream_index_ = -1;
  std::uint32_t track_rate_ = 0;
  std::uint64_t announced_output_ = 0;
  std::uint64_t decoded_frames_ = 0;
};

std::string CompressedDecoder::probe_error(int code) {
  const auto& path = request_.path;
  // A refused allocation is a limit whatever else happened (a small file is always read to
  // its end while probing).
  if (classify(code) == Kind::Limit) {
    return unsupported_audio_format_error(path,
                                          fmt::format("Decoder limits were reached while probing: {}.", av_text(code)));
  }
  // The demuxer wanted more bytes than the file holds: the file was cut short.
  if (code == AVERROR_EOF || source_.eof_hit) return corrupt_audio_data_error(path, "The file appears to be truncated.");
  switch (classify(code)) {
    case Kind::Malformed:
      return corrupt_audio_data_error(path, fmt::format("The container metadata could not be decoded: {}.", av_text(code)));
    case Kind::Unsupported:
      return unsupported_audio_format_error(path,
                                            fmt::format("The decoder does not support this feature: {}.", av_text(code)));
    case Kind::Limit:
      return unsupported_audio_format_error(path,
                                            fmt::format("Decoder limits were reached while probing: {}.", av_text(code)));
    default:
      return fmt::format("Failed to probe audio file: {}", av_text(code));
  }
}

Status CompressedDecoder::probe() {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) throw std::bad_alloc();
  io_.reset(ffmpeg().avio_alloc_context(buffer, kIoBufferSize, 0, &source_, &FileSource::read, nullptr, &FileSource::seek));
  if (!io_) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  const std::string name = request_.path.string();
  const AVInputFormat* format = nullptr;
  int rc = ffmpeg().av_probe_input_buffer2(io_.get(), &format, name.c_str(), nullptr, 0, 0);
  if (rc < 0 || !format) {
    if (source_.size == 0) return fail(corrupt_audio_data_error(request_.path, "The file appears to be truncated."));
    return fail(unsupported_audio_format_error(
        request_.path, "The decoder does not support this feature: no suitable container reader found."));
  }
  if (!container_accepted(format)) {
    return fail(unsupported_audio_format_error(
        request_.path,
        fmt::format("The decoder does not support this feature: the {} container is not supported.", format->name)));
  }
  AVFormatContext* ctx = ffmpeg().avformat_alloc_context();
  if (!ctx) throw std::bad_alloc();
  ctx->pb = io_.get();
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  rc = ffmpeg().avformat_open_input(&ctx, name.c_str(), format, nullptr);
  if (rc < 0) {  // ctx is freed by FFmpeg on failure
    if (!container_is_mp3_or_adts(format) && mp4_atoms_cut_short(source_.file, source_.size)) source_.eof_hit = true;
    return fail(probe_error(rc));
  }
  format_.reset(ctx);
  rc = ffmpeg().avformat_find_stream_info(ctx, nullptr);
  if (rc < 0) return fail(probe_error(rc));
  return {};
}

Status CompressedDecoder::open_decoder() {
  AVFormatContext* ctx = format_.get();
  stream_index_ = ffmpeg().av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index_ < 0) return fail("No supported audio track found in file");
  const AVStream* stream = ctx->streams[stream_index_];
  const AVCodecParameters* par = stream->codecpar;
  if (par->sample_rate <= 0) return fail("Audio stream did not report a sample rate");
  track_rate_ = static_cast<std::uint32_t>(par->sample_rate);
  const int channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
  const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : std::max(par->bits_per_coded_sample, 0);

  if (!codec_accepted(par->codec_id)) {
    return fail(unsupported_audio_format_error(
        request_.path, fmt::format("The codec is not available in this build: {}.", ffmpeg().avcodec_get_name(par->codec_id))));
  }
  const AVCodec* codec = ffmpeg().avcodec_find_decoder(par->codec_id);
  if (!codec) {
    return fail(unsupported_audio_format_error(
        request_.path, fmt::format("The codec is not available in this build: {}.", ffmpeg().avcodec_get_name(par->codec_id))));
  }
  codec_.reset(ffmpeg().avcodec_alloc_context3(codec));
  if (!codec_) throw std::bad_alloc();
  int rc = ffmpeg().avcodec_parameters_to_context(codec_.get(), par);
  if (rc >= 0) rc = ffmpeg().avcodec_open2(codec_.get(), codec, nullptr);
  if (rc < 0) {
    if (classify(rc) == Kind::Unsupported) {
      return fail(unsupported_audio_format_error(
          request_.path, fmt::format("The codec is not available in this build: {}.", av_text(rc))));
    }
    return fail("Failed to initialize audio decoder: {}", av_text(rc));
  }
  logging::get(kLogTarget)->info("Audio file: {}Hz, {} channels, {} bits", track_rate_, channels, bits);

  // What the container announces, to size the output once.
  std::int64_t duration_us = 0;
  if (stream->duration > 0 && stream->time_base.den > 0)
    duration_us = av_rescale_q(stream->duration, stream->time_base, AVRational{1, AV_TIME_BASE});
  else if (ctx->duration > 0)
    duration_us = ctx->duration;
  // A header can announce anything: a bogus length must neither overflow nor be believed
  // beyond a few years.
  duration_us = std::min<std::int64_t>(duration_us, std::int64_t{1} << 47);
  if (duration_us > 0) announced_output_ = static_cast<std::uint64_t>(duration_us) * 16 / 1000 + 16000;
  // A length the container states (not one FFmpeg guessed from the bit rate) refuses an
  // over-long file before anything is decoded. It may count the encoder's padding, so only a
  // length clearly over the limit is refused here; the decoded length settles the rest.
  if (const auto& limit = request_.options.max_duration_ms;
      limit && duration_us > 0 && ctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    const auto stated_ms = static_cast<std::uint64_t>(duration_us) / 1000;
    if (stated_ms > *limit + kStatedLengthSlackMs) return fail(audio_too_long_error(stated_ms, *limit));
  }
  frame_.reset(av_frame_alloc());
  if (!frame_) throw std::bad_alloc();
  return {};
}

Status CompressedDecoder::take_frame(const AVFrame* frame) {
  if (frame->nb_samples <= 0) return {};
  const auto format = static_cast<AVSampleFormat>(frame->format);
  if (!sample_format_known(format)) return fail("Failed to decode audio packet: unexpected sample format");
  const std::uint32_t rate = frame->sample_rate > 0 ? static_cast<std::uint32_t>(frame->sample_rate) : track_rate_;
  if (!sink_) {
    auto created = MonoSink::create(rate, &request_.cancelled, request_.options.max_duration_ms, announced_output_);
    if (!created) return std::unexpected(std::move(created.error()));
    sink_ = std::move(*created);
  } else if (rate != sink_->rate()) {
    return fail("Audio decoder reset is required for this file");
  }
  // Each buffer is down-mixed by its own channel count: a stream may decode to more channels
  // than its container declares (parametric stereo).
  const int channels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1;
  const float divisor = static_cast<float>(channels);
  mono_.resize(static_cast<std::size_t>(frame->nb_samples));
  if (format == AV_SAMPLE_FMT_FLTP || (format == AV_SAMPLE_FMT_FLT && channels == 1)) {
    // What the MP3 and AAC decoders give: float planes, summed plane by plane.
    const auto count = static_cast<std::size_t>(frame->nb_samples);
    const auto* first = reinterpret_cast<const float*>(frame->extended_data[0]);
    std::copy(first, first + count, mono_.begin());
    for (int c = 1; c < channels; ++c) {
      const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
      for (std::size_t i = 0; i < count; ++i) mono_[i] += plane[i];
    }
    if (channels > 1)
      for (float& v : mono_) v /= divisor;
    decoded_frames_ += static_cast<std::uint64_t>(frame->nb_samples);
    return sink_->push(mono_);
  }
  for (int i = 0; i < frame->nb_samples; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += frame_sample(frame, format, channels, c, i);
    mono_[static_cast<std::size_t>(i)] = channels == 1 ? sum : sum / divisor;
  }
  decoded_frames_ += static_cast<std::uint64_t>(frame->nb_samples);
  return sink_->push(mono_);
}

// A decoder failure (sending a packet or receiving a frame) as the user-facing error.
std::unexpected<std::string> CompressedDecoder::decode_error(int code) const {
  switch (classify(code)) {
    case Kind::Malformed:
      return fail(corrupt_audio_data_error(
          request_.path, fmt::format("The decoder reported malformed stream data: {}.", av_text(code))));
    case Kind::Unsupported:
      return fail(unsupported_audio_format_error(
          request_.path, fmt::format("The codec uses an unsupported feature: {}.", av_text(code))));
    default:
      return fail("Failed to decode audio packet: {}", av_text(code));
  }
}

Status CompressedDecoder::drain_frames() {
  for (;;) {
    const int rc = ffmpeg().avcodec_receive_frame(codec_.get(), frame_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return decode_error(rc);
    Status taken = take_frame(frame_.get());
    av_frame_unref(frame_.get());
    if (!taken) return taken;
  }
}

Status CompressedDecoder::decode_packet(const AVPacket* packet) {
  const int rc = ffmpeg().avcodec_send_packet(codec_.get(), packet);
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
    // The last packet of a file that was cut short decodes badly: keep what came before.
    if (packet && packet->pos >= 0 && packet->pos + packet->size >= source_.size) return {};
    return decode_error(rc);
  }
  return drain_frames();
}

Result<StreamedAudio> CompressedDecoder::run() {
  source_.file = std::fopen(request_.path.c_str(), "rb");
  if (!source_.file) return fail("Failed to open audio file: {}", std::strerror(errno));
  if (fseeko(source_.file, 0, SEEK_END) == 0) source_.size = static_cast<std::int64_t>(ftello(source_.file));
  std::rewind(source_.file);

  if (auto probed = probe(); !probed) return std::unexpected(probed.error());
  if (auto opened = open_decoder(); !opened) return std::unexpected(opened.error());

  std::unique_ptr<AVPacket, PacketDeleter> packet(ffmpeg().av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  for (;;) {
    if (request_.cancelled()) return fail(import_cancelled_error());
    const int rc = ffmpeg().av_read_frame(format_.get(), packet.get());
    if (rc < 0) {
      if (rc == AVERROR_EOF || source_.eof_hit) break;
      if (classify(rc) == Kind::Unsupported) {
        return fail(unsupported_audio_format_error(
            request_.path, fmt::format("The demuxer hit an unsupported feature: {}.", av_text(rc))));
      }
      return fail("Failed to read audio packets: {}", av_text(rc));
    }
    Status decoded = packet->stream_index == stream_index_ ? decode_packet(packet.get()) : Status{};
    ffmpeg().av_packet_unref(packet.get());
    if (!decoded) return std::unexpected(decoded.error());
  }
  // Drain what the decoder still holds.
  if (auto drained = decode_packet(nullptr); !drained) return std::unexpected(drained.error());

  if (decoded_frames_ == 0 || !sink_) return fail("Audio file is empty or could not be decoded");
  const std::uint32_t rate = sink_->rate();
  auto samples = sink_->finish();
  if (!samples) return std::unexpected(samples.error());
  return StreamedAudio{std::move(*samples), rate};
}

}  // namespace

Result<StreamedAudio> decode_compressed(const DecodeRequest& request) {
  // Quiet console (FFmpeg's messages would only repeat the error texts) and a cap on any
  // single allocation.
  configure_ffmpeg_once();
  if (auto library = ffmpeg_library(); !library) return std::unexpected(library.error());
  CompressedDecoder decoder(request);
  return decoder.run();
}

}  // namespace transcription::audio_io::detail
