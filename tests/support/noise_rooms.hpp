#pragma once
// Background sound of rooms people dictate in, at 16 kHz, for the live cutting tests and the
// fidelity benchmark:
//
//   auto noise = testing_support::room_noise(testing_support::Room::Rain, samples.size(), 7);
//   for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += 0.006f * noise[i];
//
// Each room is seeded (the same call gives the same samples) and has a root mean square of 1
// over the samples made, so a level is one multiplication away. Only white noise has 20 ms
// frames of nearly equal energy; the others vary from frame to frame in their own way.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace testing_support {

enum class Room {
  White,         // Gaussian white noise
  Pink,          // 1/f
  Brown,         // 1/f^2 above 20 Hz
  LowFan,        // white noise band-limited to 80-400 Hz
  BeatingFan,    // white noise times 1 + 0.3 sin(2 pi 3 t)
  HumFan,        // 50 Hz hum with harmonics over a band-limited fan
  Typing,        // a key every 80-170 ms (a 4 ms click and a 25 ms decaying rattle) over faint white noise
  TypingBursts,  // the same typing in bursts of 2-8 s, with 1-4 s of faint white noise between them
  Rain,          // about 40 drops a second, 2 ms each, over faint white noise
};

inline constexpr Room kAllRooms[] = {Room::White,      Room::Pink,   Room::Brown,        Room::LowFan, Room::BeatingFan,
                                     Room::HumFan,     Room::Typing, Room::TypingBursts, Room::Rain};

// A short name for messages and benchmark rows ("white", "typing_bursts", ...).
std::string_view room_name(Room room);

// `count` samples of the room at 16 kHz, root mean square 1.
std::vector<float> room_noise(Room room, std::size_t count, unsigned seed);

// `samples` with the room added at root mean square `rms`.
std::vector<float> in_room(std::vector<float> samples, Room room, float rms, unsigned seed);

}  // namespace testing_support
