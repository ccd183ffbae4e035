// Error texts, path naming rules, down-mixing and whole-signal resampling.
#include <algorithm>
#include <cstring>
#include <new>

#include "transcription/audio_io/audio_io.hpp"
#include "transcription/audio_io/mono_sink.hpp"

namespace transcription::audio_io {

namespace {

// The name goes into user-facing error texts, so a path without a last component, or one whose
// bytes are not valid UTF-8, is replaced by a neutral phrase.
std::string display_name(const std::filesystem::path& path) {
  auto name = path_file_name(path);
  if (name && is_valid_utf8(*name)) return *name;
  return "audio file";
}

}  // namespace

std::string import_cancelled_error() { return "Imported transcription cancelled."; }

std::string corrupt_audio_data_error(const std::filesystem::path& path, std::string_view detail) {
  return fmt::format("Audio data in {} is corrupt or unsupported. {}", display_name(path), detail);
}

std::string unsupported_audio_format_error(const std::filesystem::path& path, std::string_view detail) {
  return fmt::format("Unsupported audio codec or container in {}. {}", display_name(path), detail);
}

// Both values are milliseconds, shown as minutes: 5430000 ms prints as 90.5, while the limit is
// rounded to a whole number.
std::string audio_too_long_error(std::uint64_t duration_ms, std::uint64_t limit_ms) {
  return fmt::format("Imported audio is too long ({:.1f} minutes). The current limit is {:.0f} minutes.",
                     static_cast<double>(duration_ms) / 60000.0, static_cast<double>(limit_ms) / 60000.0);
}

// Walks the text from slash to slash and remembers the latest part that is neither empty nor ".",
// so "/a/b.wav/./" gives "b.wav". A ".." counts as a part, which is why "a/.." ends with no name
// instead of falling back to "a".
std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string_view last;
  bool have = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view part(text.data() + pos, next - pos);
    if (!part.empty() && part != ".") {
      last = part;
      have = true;
    }
    // After the last part this is size + 1, which ends the loop; a trailing slash leads to one
    // more pass with an empty part, which is skipped.
    pos = next + 1;
  }
  if (!have || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// The lead byte fixes the sequence length and each continuation byte adds six bits to the code
// point. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9, which is accepted; C0 80
// yields 0, below the two-byte minimum of 0x80, and is refused. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// intact.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<float> downmix_interleaved_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  // Integer division leaves out a partial last frame: 7 samples in 2 channels make 3 frames, and
  // the seventh sample is not read.
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> mono(frames);
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    const float* frame = interleaved.data() + f * channels;
    for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
    mono[f] = sum / divisor;
  }
  return mono;
}

// Runs the whole signal through one MonoSink without a length limit. Errors and cancellation both
// come back as an empty vector, without their text; a successful run on non-empty input yields at
// least one sample, so callers can tell the two apart.
std::vector<float> resample_to_target_rate_with_cancel(std::span<const float> input, std::uint32_t rate,
                                                       const CancelCheck& cancelled) {
  if (input.empty() || rate == kTargetSampleRate) return {input.begin(), input.end()};
  if (rate == 0) return {};  // no meaningful source rate: nothing to resample from
  // The rate is known to be non-zero here, which this division needs. The extra 1 covers rounding
  // down: 100 samples at 44100 Hz give 36 + 1.
  auto sink = detail::MonoSink::create(rate, &cancelled, std::nullopt,
                                       static_cast<std::uint64_t>(input.size()) * kTargetSampleRate / rate + 1);
  if (!sink) return {};
  if (!(*sink)->push(input)) return {};
  auto out = (*sink)->finish();
  if (!out) return {};
  return std::move(*out);
}

std::vector<float> resample_to_target_rate(std::span<const float> input, std::uint32_t rate) {
  static const CancelCheck never = [] { return false; };
  return resample_to_target_rate_with_cancel(input, rate, never);
}

namespace detail {

// The sink keeps the `cancelled` pointer, so the check must outlive it; null means the work is not
// cancellable.
Result<std::unique_ptr<MonoSink>> MonoSink::create(std::uint32_t rate, const CancelCheck* cancelled,
                                                   std::optional<std::uint64_t> max_duration_ms,
                                                   std::uint64_t expected_output) {
  auto resampler = StreamResampler::create(rate);
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  return std::unique_ptr<MonoSink>(new MonoSink(std::move(*resampler), cancelled, max_duration_ms, expected_output));
}

MonoSink::MonoSink(StreamResampler resampler, const CancelCheck* cancelled,
                   std::optional<std::uint64_t> max_duration_ms, std::uint64_t expected_output)
    : resampler_(std::move(resampler)),
      rate_(resampler_.source_rate()),
      cancelled_(cancelled),
      max_duration_ms_(max_duration_ms),
      expected_output_(expected_output) {
  // Reserve what the file announces (capped by the limit and by an hour of output) so that a
  // correct announcement never reallocates; a wrong one only costs a regrowth. A reservation
  // the system refuses is skipped: the samples may still fit as they arrive.
  std::uint64_t reserve = expected_output;
  constexpr std::uint64_t kReserveCap = 3600ull * kTargetSampleRate;
  // 16 outputs make one millisecond. The extra millisecond leaves room for the longest result that
  // passes: a limit of 60000 ms reserves 960016 samples, and check_limit() accepts up to 960015.
  if (max_duration_ms_) reserve = std::min<std::uint64_t>(reserve, (*max_duration_ms_ + 1) * 16);
  reserve = std::min(reserve, kReserveCap);
  try {
    if (reserve > 0) out_.reserve(static_cast<std::size_t>(reserve));
  } catch (const std::bad_alloc&) {
  }
}

Status MonoSink::push(std::span<const float> mono) {
  if (mono.empty()) return {};
  // Kept for finish(), which needs it when the input is too short to yield an output; it must be
  // taken before the count below grows.
  if (input_count_ == 0) first_sample_ = mono[0];
  input_count_ += mono.size();
  // Samples already at the target rate are appended as one block, without asking the cancel check.
  if (rate_ == kTargetSampleRate) {
    out_.insert(out_.end(), mono.begin(), mono.end());
    return check_limit();
  }
  // Slice by slice: the limit is checked after every slice, so the memory held stays bounded
  // by the limit even when one input sample yields thousands of outputs.
  const std::size_t slice = resampler_.slice_samples();
  for (std::size_t at = 0; at < mono.size(); at += slice) {
    if (cancelled_ && (*cancelled_)()) return fail(import_cancelled_error());
    if (auto done = resampler_.push(mono.subspan(at, std::min(slice, mono.size() - at)), out_); !done) return done;
    if (auto within = check_limit(); !within) return within;
  }
  return {};
}

// Rounds down to whole milliseconds, so up to 15 samples beyond the exact limit still pass.
Status MonoSink::check_limit() const {
  if (!max_duration_ms_) return {};
  const std::uint64_t decoded_ms = out_.size() / 16;
  if (decoded_ms <= *max_duration_ms_) return {};
  const std::uint64_t announced_ms = expected_output_ / 16;
  // Decoding stops just past the limit, so the decoded length alone would understate the file.
  // With a 60000 ms limit and 1920000 announced outputs, the message says 2.0 minutes.
  return fail(audio_too_long_error(std::max(decoded_ms, announced_ms), *max_duration_ms_));
}

// Ends the stream and moves the samples out, so call it once, after the last push().
Result<std::vector<float>> MonoSink::finish() {
  if (auto flushed = resampler_.flush(out_); !flushed) return std::unexpected(std::move(flushed.error()));
  // The length of the resampled signal: the filter's delay has been handed out, and any
  // rounding of the resampler's own count is evened out here.
  const std::uint64_t length = input_count_ * kTargetSampleRate / rate_;
  // Two samples at 44100 Hz give 32000 / 44100 = 0 outputs; the first input sample then stands for
  // the whole signal. Without any input the result stays empty.
  if (length == 0 && input_count_ > 0) {
    if (rate_ != kTargetSampleRate && cancelled_ && (*cancelled_)()) return fail(import_cancelled_error());
    out_.assign(1, first_sample_);
  } else {
    // Cuts surplus samples or pads with silence to reach exactly the computed length.
    out_.resize(static_cast<std::size_t>(length), 0.0f);
  }
  // The flush and the resize can both change the length after the last check in push(), so the
  // final result is measured again.
  if (auto within = check_limit(); !within) return std::unexpected(std::move(within.error()));
  return std::move(out_);
}

}  // namespace detail
}  // namespace transcription::audio_io
