// A stand-in for libsherpa-onnx-c-api.so with the same C symbols.
#include "fake_sherpa.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "murlin_native/sherpa_c_api.h"

namespace fake_sherpa {
namespace {

// Replaces the native speech library with C functions that do no recognition and work on one
// mutex-guarded State. A test programs that state through the functions in namespace fake_sherpa.
// The C functions note their arguments in it, pass through enter() to count the call and perhaps
// fail, and hand out objects built from the programmed values. hand_out() and take_back() keep the
// set of live addresses, from which leaks and wrong destroys are read. The state is process-wide,
// so a test should call reset() before it relies on counts.
struct State {
  std::map<Op, Mode> modes;
  std::map<Op, std::string> texts;
  std::map<Op, int> calls;
  std::map<const void*, int> live;
  int bad_destroys = 0;
  RecognizerConfigSeen recognizer;
  VadConfigSeen vad;
  int32_t accept_count = -1;
  int32_t accept_rate = -1;
  std::optional<std::string> result_text = std::string("hello");
  int32_t segment_start = 0;
  std::vector<float> segment_samples;
  int32_t vad_empty = 1;
};

// Not recursive: enter(), hand_out() and take_back() lock it themselves, so a caller must have let
// go of it first. That is why the C functions wrap their own locking in inner blocks.
std::mutex g_mutex;
State g_state;

// Keeps null apart from an empty string, so a test can tell a config field left null from one set
// to "".
std::optional<std::string> copy(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Counts the call and acts on its mode: throws, or answers whether to return null.
bool enter(Op op) {
  std::string text;
  Mode mode;
  {
    std::lock_guard lock(g_mutex);
    ++g_state.calls[op];
    // An op that was never programmed, or was cleared by reset(), runs as Ok.
    mode = g_state.modes.count(op) ? g_state.modes[op] : Mode::Ok;
    text = g_state.texts[op];
  }
  // Acts on local copies once the lock is gone, so another thread changing the mode meanwhile
  // cannot alter the text being thrown.
  if (mode == Mode::ThrowText) throw std::runtime_error(text);
  // An int is not a std::exception, so a handler for that type misses it; the caller needs a
  // catch-all to stop it.
  if (mode == Mode::ThrowNonStandard) throw 42;
  return mode == Mode::ReturnNull;
}

// Gives each opaque native object a real, distinct address. The kind is 1 for a recognizer, 2 for
// a stream and 3 for a voice activity detector.
struct Handle {
  int kind;
};

// Records the object as handed out and gives up ownership of it; when it cannot be recorded
// (out of memory) the object is released by its owner and the exception goes on.
template <class T, class D>
T* hand_out(std::unique_ptr<T, D> object) {
  {
    std::lock_guard lock(g_mutex);
    g_state.live[object.get()] = 1;
  }
  return object.release();
}

std::unique_ptr<Handle> new_handle(int kind) { return std::make_unique<Handle>(Handle{kind}); }

// Runs when something throws before hand_out() releases the result, for example when allocating
// the text fails. The text may still be null then, which delete[] accepts.
struct ResultFree {
  void operator()(SherpaOnnxOfflineRecognizerResult* r) const {
    delete[] r->text;
    delete r;
  }
};
struct SegmentFree {
  void operator()(SherpaOnnxSpeechSegment* s) const {
    delete[] s->samples;
    delete s;
  }
};

// Returns true when the pointer was live (and forgets it).
bool take_back(const void* object) {
  std::lock_guard lock(g_mutex);
  // Null is never recorded as live, so destroying null counts as a bad destroy too. The pointer is
  // only compared here, not read, which lets a second destroy be counted instead of freeing twice.
  if (g_state.live.erase(object) == 0) {
    ++g_state.bad_destroys;
    return false;
  }
  return true;
}

}  // namespace

// Forgets live objects without freeing them. Destroying one afterwards counts as a bad destroy and
// leaves its memory allocated, so reset only when live_objects() is 0.
void reset() {
  std::lock_guard lock(g_mutex);
  g_state = State{};
}
void set(Op op, Mode mode, std::string text) {
  std::lock_guard lock(g_mutex);
  g_state.modes[op] = mode;
  g_state.texts[op] = std::move(text);
}
int live_objects() {
  std::lock_guard lock(g_mutex);
  return static_cast<int>(g_state.live.size());
}
int bad_destroys() {
  std::lock_guard lock(g_mutex);
  return g_state.bad_destroys;
}
// Includes calls that threw or returned null, because enter() counts before it acts. An op never
// called gives 0.
int calls(Op op) {
  std::lock_guard lock(g_mutex);
  return g_state.calls[op];
}
RecognizerConfigSeen last_recognizer_config() {
  std::lock_guard lock(g_mutex);
  return g_state.recognizer;
}
VadConfigSeen last_vad_config() {
  std::lock_guard lock(g_mutex);
  return g_state.vad;
}
int32_t last_accept_count() {
  std::lock_guard lock(g_mutex);
  return g_state.accept_count;
}
int32_t last_accept_rate() {
  std::lock_guard lock(g_mutex);
  return g_state.accept_rate;
}
void set_result_text(std::optional<std::string> text) {
  std::lock_guard lock(g_mutex);
  g_state.result_text = std::move(text);
}
// Sets both values under one lock, so a concurrent Front call cannot pair a new start with old
// samples.
void set_segment(int32_t start, std::vector<float> samples) {
  std::lock_guard lock(g_mutex);
  g_state.segment_start = start;
  g_state.segment_samples = std::move(samples);
}
// The value is returned as it stands until changed here; Pop and Flush do not touch it. A test of
// a loop that drains segments has to switch it to nonzero itself.
void set_vad_empty(int32_t value) {
  std::lock_guard lock(g_mutex);
  g_state.vad_empty = value;
}

}  // namespace fake_sherpa

using namespace fake_sherpa;

extern "C" {

// Copies the strings, since the caller's pointers need not outlive the call. The config is stored
// before enter(), so a creation told to fail still shows what it was given.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* c) {
  {
    RecognizerConfigSeen seen;
    seen.sample_rate = c->feat_config.sample_rate;
    seen.feature_dim = c->feat_config.feature_dim;
    seen.encoder = copy(c->model_config.transducer.encoder);
    seen.decoder = copy(c->model_config.transducer.decoder);
    seen.joiner = copy(c->model_config.transducer.joiner);
    seen.tokens = copy(c->model_config.tokens);
    seen.num_threads = c->model_config.num_threads;
    seen.debug = c->model_config.debug;
    seen.provider = copy(c->model_config.provider);
    seen.model_type = copy(c->model_config.model_type);
    seen.modeling_unit = copy(c->model_config.modeling_unit);
    seen.bpe_vocab = copy(c->model_config.bpe_vocab);
    seen.paraformer = copy(c->model_config.paraformer.model);
    seen.whisper_encoder = copy(c->model_config.whisper.encoder);
    seen.lm_model = copy(c->lm_config.model);
    seen.decoding_method = copy(c->decoding_method);
    seen.max_active_paths = c->max_active_paths;
    seen.hotwords_file = copy(c->hotwords_file);
    seen.hotwords_score = c->hotwords_score;
    seen.rule_fsts = copy(c->rule_fsts);
    seen.rule_fars = copy(c->rule_fars);
    seen.blank_penalty = c->blank_penalty;
    std::lock_guard lock(g_mutex);
    g_state.recognizer = seen;
  }
  if (enter(Op::CreateRecognizer)) return nullptr;
  return reinterpret_cast<const SherpaOnnxOfflineRecognizer*>(hand_out(new_handle(1)));
}

// Destroy functions do not go through enter(): they cannot be programmed to fail and show up only
// in live_objects() and bad_destroys().
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* r) {
  if (take_back(r)) delete reinterpret_cast<const Handle*>(r);
}

const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer*) {
  if (enter(Op::CreateStream)) return nullptr;
  return reinterpret_cast<const SherpaOnnxOfflineStream*>(hand_out(new_handle(2)));
}

void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* s) {
  if (take_back(s)) delete reinterpret_cast<const Handle*>(s);
}

void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream*, int32_t sample_rate, const float*, int32_t n) {
  {
    std::lock_guard lock(g_mutex);
    g_state.accept_count = n;
    g_state.accept_rate = sample_rate;
  }
  // There is nothing to return here, so ReturnNull behaves like Ok; only the two throwing modes
  // have an effect.
  enter(Op::AcceptWaveform);
}

void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*) {
  enter(Op::Decode);
}

const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream*) {
  if (enter(Op::GetResult)) return nullptr;
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_mutex);
    text = g_state.result_text;
  }
  // The braces zero every field, so without a programmed text the result goes out with a null text
  // pointer.
  std::unique_ptr<SherpaOnnxOfflineRecognizerResult, ResultFree> r(new SherpaOnnxOfflineRecognizerResult{});
  if (text) {
    // One extra byte holds the terminator: "hello" takes 6 bytes. Each result owns its copy, so
    // destroying one leaves the others intact.
    char* copy_of_text = new char[text->size() + 1];
    std::memcpy(copy_of_text, text->c_str(), text->size() + 1);
    r->text = copy_of_text;
  }
  return hand_out(std::move(r));
}

void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* r) {
  if (take_back(r)) {
    delete[] r->text;
    delete r;
  }
}

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* c,
                                                                              float buffer_seconds) {
  {
    VadConfigSeen seen;
    seen.model = copy(c->silero_vad.model);
    seen.threshold = c->silero_vad.threshold;
    seen.min_silence_duration = c->silero_vad.min_silence_duration;
    seen.min_speech_duration = c->silero_vad.min_speech_duration;
    seen.window_size = c->silero_vad.window_size;
    seen.max_speech_duration = c->silero_vad.max_speech_duration;
    seen.sample_rate = c->sample_rate;
    seen.num_threads = c->num_threads;
    seen.provider = copy(c->provider);
    seen.debug = c->debug;
    seen.ten_vad_model = copy(c->ten_vad.model);
    seen.buffer_seconds = buffer_seconds;
    std::lock_guard lock(g_mutex);
    g_state.vad = seen;
  }
  if (enter(Op::CreateVad)) return nullptr;
  return reinterpret_cast<const SherpaOnnxVoiceActivityDetector*>(hand_out(new_handle(3)));
}

void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* v) {
  if (take_back(v)) delete reinterpret_cast<const Handle*>(v);
}

void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector*, const float*, int32_t n) {
  {
    std::lock_guard lock(g_mutex);
    // Shares accept_count with the offline stream, so the last call of either kind wins. The rate
    // stays as it was, because this call has none.
    g_state.accept_count = n;
  }
  enter(Op::VadAccept);
}

int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector*) {
  std::lock_guard lock(g_mutex);
  return g_state.vad_empty;
}

int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector*) { return 0; }

// Does not consume the segment: each call builds a new copy that needs its own destroy.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector*) {
  if (enter(Op::VadFront)) return nullptr;
  std::unique_ptr<SherpaOnnxSpeechSegment, SegmentFree> segment(new SherpaOnnxSpeechSegment{});
  {
    std::lock_guard lock(g_mutex);
    segment->start = g_state.segment_start;
    segment->n = static_cast<int32_t>(g_state.segment_samples.size());
    // The extra element keeps the array from having zero length. With no samples, n is 0 and one
    // unused float is allocated.
    segment->samples = new float[g_state.segment_samples.size() + 1];
    for (std::size_t i = 0; i < g_state.segment_samples.size(); ++i) segment->samples[i] = g_state.segment_samples[i];
  }
  return hand_out(std::move(segment));
}

void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector*) { enter(Op::VadPop); }
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector*) { enter(Op::VadFlush); }

void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment) {
  if (take_back(segment)) {
    delete[] segment->samples;
    delete segment;
  }
}

const char* SherpaOnnxGetVersionStr(void) { return "fake"; }

}  // extern "C"
