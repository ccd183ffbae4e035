/*
 * Builds the engine's tuning values from environment variables and joins them with the model file
 * paths to make the recogniser settings. from_env starts from the defaults in the struct and
 * replaces a value only when the variable's text passes env_text and then a hand-written parser.
 * get_recognizer_config asks the models code for the files and copies their paths and the thread
 * count into a RecognizerSettings. Nothing is cached between calls, so a changed variable takes
 * effect at the next from_env.
 */
#include "transcription/config.hpp"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/utf8.hpp"
#include "logging/logger.hpp"
#include "transcription/models/models.hpp"

namespace transcription {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so b must already be lower case: "INF" matches "inf", but "inf"
// would not match "INF".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Replacing bad bytes changes the text, so any difference from the original means it was not
  // valid UTF-8 and the variable counts as unset.
  if (lossy_utf8(text) != text) return std::nullopt;
  return text;
}

float env_float(const char* name, float fallback) {
  auto text = env_text(name);
  if (!text) return fallback;
  return parse_env_float(*text).value_or(fallback);
}

}  // namespace

// Strips the sign, checks the whole grammar by hand, and only then lets from_chars convert. The
// sign has to go first because from_chars does not accept a leading "+". For "-1.5e2" the body is
// "1.5e2", which converts to 150 and is returned as -150.
std::optional<float> parse_env_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

  // Decimal form: digits, optional point and digits (at least one digit overall), optional
  // exponent with at least one digit.
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone is
  // refused.
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    // Reads the sign and steps past it in one go; an exponent without a sign leaves i on its first
    // digit.
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as a unit or a trailing space, refuses the whole text.
  if (i != body.size()) return std::nullopt;

  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars uses one error code for both too large and too small and leaves value unchanged, so
  // the exponent's sign chooses the result: 1e50 gives infinity and 1e-60 gives zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero.
    value = negative_exponent ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Gathers the magnitude in 64 bits and applies the sign at the end. The limit is tested after each
// digit, so value cannot overflow however long the text is.
std::optional<int32_t> parse_env_int(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : body) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // The magnitude may reach 2147483648, one above the largest int32_t, because -2147483648 is
    // valid. Without a minus sign that same magnitude is refused by the range check after the
    // loop.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Prefers the affinity mask, which reflects limits placed on this process, to the machine's
// processor count. hardware_concurrency is the fallback and may itself return 0, hence the final
// 1.
int32_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long count = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
  if (count <= 0) count = static_cast<long>(std::thread::hardware_concurrency());
  if (count <= 0) return 1;
  if (count > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(count);
}

TranscriptionConfig TranscriptionConfig::from_env() {
  TranscriptionConfig config;
  config.num_threads = available_parallelism();
  config.max_chunk_secs = env_float("QUENBY_MAX_CHUNK_SECS", config.max_chunk_secs);
  config.min_silence_secs = env_float("QUENBY_MIN_SILENCE_SECS", config.min_silence_secs);
  config.min_speech_secs = env_float("QUENBY_MIN_SPEECH_SECS", config.min_speech_secs);
  config.vad_threshold = env_float("QUENBY_VAD_THRESHOLD", config.vad_threshold);
  config.vad_buffer_secs = env_float("QUENBY_VAD_BUFFER_SECS", config.vad_buffer_secs);
  // The flag is set only when the text parses, so a bad value leaves both the processor count and
  // num_threads_set as they were.
  if (auto text = env_text("QUENBY_NUM_THREADS")) {
    if (auto threads = parse_env_int(*text)) {
      config.num_threads = *threads;
      config.num_threads_set = true;
    }
  }
  return config;
}

std::size_t TranscriptionConfig::chunk_length_samples() const {
  const float samples = max_chunk_secs * 16000.0f;
  // NaN, negative and tiny lengths must be caught before the cast below, which is undefined for
  // values that do not fit. From 0.5 upwards std::round gives at least 1.
  if (std::isnan(samples) || samples < 0.5f) return 1;
  // The largest size_t becomes 2^64 as a float, so this also catches infinity, which
  // parse_env_float can return.
  if (samples >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto rounded = static_cast<std::size_t>(std::round(samples));
  return rounded < 1 ? 1 : rounded;
}

Result<RecognizerSettings> get_recognizer_config(const TranscriptionConfig& config) {
  auto files = models::ensure_model_files();
  if (!files) return std::unexpected(std::move(files.error()));

  if (files->tokens.has_parent_path()) {
    logging::get("murlin::transcription")
        ->info("Using Sherpa model directory: {}", lossy_utf8(files->tokens.parent_path().string()));
  }

  RecognizerSettings settings;
  // Each pair ties a found path to the settings field it fills. The first path that cannot be
  // turned into text ends the call, and the half-filled settings are dropped. Fields not set here
  // keep the defaults of the struct.
  for (auto [path, out] : {std::pair{&files->encoder, &settings.encoder}, std::pair{&files->decoder, &settings.decoder},
                           std::pair{&files->joiner, &settings.joiner}, std::pair{&files->tokens, &settings.tokens}}) {
    auto text = models::path_to_string(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    *out = std::move(*text);
  }
  settings.num_threads = config.num_threads;
  return settings;
}

}  // namespace transcription
