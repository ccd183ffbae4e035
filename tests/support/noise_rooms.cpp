/*
 * Synthesises room noise from one seeded generator that is passed by reference through every
 * helper, so the order of draws decides the samples: adding or moving a draw changes what a seed
 * gives. Plain noises are white noise, shaped by filters or a slow swing in level. Typing and rain
 * are built from short bursts added to silence, then laid over faint white noise. The work is done
 * in double, scaled to root mean square 1, and turned into float at the end.
 */
#include "support/noise_rooms.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace testing_support {

namespace {

constexpr double kRate = 16000.0;

// A second-order section (the audio cookbook's low-pass and high-pass, Q = 1/sqrt(2)).
class Biquad {
 public:
  static Biquad low_pass(double hz) { return make(hz, false); }
  static Biquad high_pass(double hz) { return make(hz, true); }
  // Keeps the last two inputs and outputs, so each filter stage needs its own object and must see
  // the samples in order. The older value is shifted first, or it would be lost.
  double operator()(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  // Dividing by a0 lets operator() leave out that coefficient. The low-pass passes a constant
  // signal at gain 1, while the high-pass coefficients b0, b1 and b2 sum to zero and block it.
  static Biquad make(double hz, bool high) {
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    const double alpha = std::sin(w) / std::numbers::sqrt2;  // sin(w) / (2 Q)
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    Biquad q;
    q.b1_ = (high ? -(1.0 + c) : (1.0 - c)) / a0;
    q.b0_ = q.b2_ = (high ? (1.0 + c) : (1.0 - c)) / 2.0 / a0;
    q.a1_ = -2.0 * c / a0;
    q.a2_ = (1.0 - alpha) / a0;
    return q;
  }
  double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Scales by the level of the whole vector, so a longer call is not simply a shorter one continued.
// Silence and an empty vector return unchanged, which avoids dividing by zero.
void normalise(std::vector<double>& out) {
  double sum = 0.0;
  for (double s : out) sum += s * s;
  if (sum <= 0.0) return;
  const double scale = 1.0 / std::sqrt(sum / static_cast<double>(out.size()));
  for (double& s : out) s *= scale;
}

// The standard fixes the output of mt19937 but not that of the distributions, so another standard
// library may give other samples for the same seed.
std::vector<double> white(std::size_t count, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> out(count);
  for (double& s : out) s = normal(rng);
  return out;
}

// White noise through two high-passes at `low` and two low-passes at `high`.
std::vector<double> band(std::size_t count, double low, double high, std::mt19937& rng) {
  std::vector<double> out = white(count, rng);
  Biquad h1 = Biquad::high_pass(low), h2 = Biquad::high_pass(low);
  Biquad l1 = Biquad::low_pass(high), l2 = Biquad::low_pass(high);
  // Each section is 3 dB down at its corner, so the pair is 6 dB down there and falls twice as
  // steeply beyond it.
  for (double& s : out) s = l2(l1(h2(h1(s))));
  normalise(out);
  return out;
}

std::vector<double> pink(std::size_t count, std::mt19937& rng) {
  // Paul Kellet's filter: within 0.05 dB of 1/f above 9 Hz at 44.1 kHz, close enough here.
  std::vector<double> out = white(count, rng);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (double& s : out) {
    const double w = s;
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    s = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    // Set after the sum, so this term adds the previous white sample, not the current one.
    b6 = w * 0.115926;
  }
  normalise(out);
  return out;
}

std::vector<double> brown(std::size_t count, std::mt19937& rng) {
  // A leaky integrator: 1/f^2 above its corner (20 Hz), flat below.
  const double leak = std::exp(-2.0 * std::numbers::pi * 20.0 / kRate);
  std::vector<double> out = white(count, rng);
  // The leak is about 0.992 per sample; with no leak the sum would wander ever further from zero.
  double y = 0.0;
  for (double& s : out) s = y = leak * y + s;
  normalise(out);
  return out;
}

// Short decaying bursts of noise starting at the given places, each `burst_ms` long with time
// constant `decay_ms`, at amplitudes drawn around `loudness`.
void add_burst(std::vector<double>& out, std::size_t at, double burst_ms, double decay_ms, double amplitude,
               std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto length = static_cast<std::size_t>(burst_ms * kRate / 1000.0);
  // Stops at the end of the buffer, so a late burst is cut short. A 4 ms burst is 64 samples; with
  // a 1.5 ms decay (24 samples) it has faded to about 7 percent by its end.
  for (std::size_t k = 0; k < length && at + k < out.size(); ++k)
    out[at + k] += amplitude * std::exp(-static_cast<double>(k) / (decay_ms * kRate / 1000.0)) * normal(rng);
}

// A key every 80-170 ms: a sharp 4 ms click and a 25 ms rattle at a third of its level, where
// `typing_at(i)` says someone types.
template <typename TypingAt>
std::vector<double> keys(std::size_t count, std::mt19937& rng, TypingAt typing_at) {
  std::vector<double> out(count, 0.0);
  std::uniform_real_distribution<double> interval(0.080, 0.170), loudness(0.6, 1.0);
  for (double t = std::uniform_real_distribution<double>(0.0, 0.1)(rng); t * kRate < static_cast<double>(count);
       t += interval(rng)) {
    const auto at = static_cast<std::size_t>(t * kRate);
    const double amplitude = loudness(rng);
    // The loudness is drawn before this test and the interval after it, so a silent key uses up
    // both but no burst noise.
    if (!typing_at(at)) continue;
    add_burst(out, at, 4.0, 1.5, amplitude, rng);
    // 64 samples are 4 ms, so the rattle starts as the click ends. Both are over 29 ms after the
    // key, well before the next one at 80 ms or later.
    add_burst(out, at + 64, 25.0, 8.0, amplitude / 3.0, rng);
  }
  return out;
}

// `main` (its root mean square taken as 1 where it sounds all the time) with white noise at
// `faint` of it, the sum at root mean square 1.
std::vector<double> over_faint_white(std::vector<double> main, double main_rms, double faint, std::mt19937& rng) {
  const std::vector<double> hiss = white(main.size(), rng);
  // Dividing by main_rms makes `faint` a ratio to the main sound. With main at 1 and hiss at 0.4
  // the sum is near sqrt(1 + 0.16) = 1.08, which normalise brings back to 1.
  for (std::size_t i = 0; i < main.size(); ++i) main[i] = main[i] / main_rms + faint * hiss[i];
  normalise(main);
  return main;
}

double rms_of(const std::vector<double>& v) {
  double sum = 0.0;
  for (double s : v) sum += s * s;
  return v.empty() ? 1.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

}  // namespace

std::string_view room_name(Room room) {
  switch (room) {
    case Room::White: return "white";
    case Room::Pink: return "pink";
    case Room::Brown: return "brown";
    case Room::LowFan: return "low_fan";
    case Room::BeatingFan: return "beating_fan";
    case Room::HumFan: return "hum_fan";
    case Room::Typing: return "typing";
    case Room::TypingBursts: return "typing_bursts";
    case Room::Rain: return "rain";
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::vector<float> room_noise(Room room, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> out;
  switch (room) {
    case Room::White:
      out = white(count, rng);
      normalise(out);
      break;
    case Room::Pink: out = pink(count, rng); break;
    case Room::Brown: out = brown(count, rng); break;
    case Room::LowFan: out = band(count, 80.0, 400.0, rng); break;
    case Room::BeatingFan: {
      out = white(count, rng);
      // The level swings between 0.7 and 1.3 three times a second, once in about 5333 samples.
      for (std::size_t i = 0; i < count; ++i)
        out[i] *= 1.0 + 0.3 * std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / kRate);
      normalise(out);
      break;
    }
    case Room::HumFan: {
      out = band(count, 100.0, 1000.0, rng);
      constexpr double kHarmonics[] = {1.0, 0.5, 0.35, 0.2, 0.1};
      std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
      std::vector<double> hum(count, 0.0);
      // Harmonics at 50, 100, 150, 200 and 250 Hz, each with a random phase so that their peaks do
      // not line up the same way for every seed.
      for (std::size_t h = 0; h < std::size(kHarmonics); ++h) {
        const double p = phase(rng);
        for (std::size_t i = 0; i < count; ++i)
          hum[i] += kHarmonics[h] *
                    std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(h + 1) * static_cast<double>(i) / kRate + p);
      }
      normalise(hum);
      // Both parts have root mean square 1 and 0.64 + 0.36 = 1, so the mix is already near 1;
      // normalise removes what chance correlation leaves.
      for (std::size_t i = 0; i < count; ++i) out[i] = 0.8 * hum[i] + 0.6 * out[i];
      normalise(out);
      break;
    }
    case Room::Typing: {
      auto typed = keys(count, rng, [](std::size_t) { return true; });
      const double level = rms_of(typed);
      out = over_faint_white(std::move(typed), level, 0.4, rng);
      break;
    }
    case Room::TypingBursts: {
      // Bursts of 2-8 s, 1-4 s apart.
      std::vector<bool> typing(count, false);
      std::uniform_real_distribution<double> burst(2.0, 8.0), rest(1.0, 4.0);
      // It starts with a rest of at least a second, so 16000 samples or fewer hold no typing.
      for (double t = rest(rng); t * kRate < static_cast<double>(count);) {
        const double end = t + burst(rng);
        for (auto i = static_cast<std::size_t>(t * kRate); i < count && static_cast<double>(i) < end * kRate; ++i)
          typing[i] = true;
        t = end + rest(rng);
      }
      // Measuring on a copy leaves rng where it was. The level is that of typing without rests;
      // the level of the bursts alone would be lower, and dividing by it would make the keys
      // louder against the hiss than in Typing.
      std::mt19937 same_keys = rng;
      const double level = rms_of(keys(count, same_keys, [](std::size_t) { return true; }));
      out = over_faint_white(keys(count, rng, [&](std::size_t i) { return typing[i]; }), level, 0.4, rng);
      break;
    }
    case Room::Rain: {
      // Drops at random (about 40 a second), 2 ms each, of many sizes.
      std::vector<double> drops(count, 0.0);
      // The rate is per second, so the mean gap is 1/40 s, or 400 samples.
      std::exponential_distribution<double> gap(40.0);
      std::lognormal_distribution<double> size(0.0, 0.6);
      for (double t = gap(rng); t * kRate < static_cast<double>(count); t += gap(rng))
        add_burst(drops, static_cast<std::size_t>(t * kRate), 2.0, 0.6, size(rng), rng);
      const double level = rms_of(drops);
      out = over_faint_white(std::move(drops), level, 1.0 / 3.0, rng);
      break;
    }
  }
  return std::vector<float>(out.begin(), out.end());
}

std::vector<float> in_room(std::vector<float> samples, Room room, float rms, unsigned seed) {
  const auto noise = room_noise(room, samples.size(), seed);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += rms * noise[i];
  return samples;
}

}  // namespace testing_support
