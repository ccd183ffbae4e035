// How often the page is loaded again after its web process ended: a few times a minute, then
// each further load waits for its turn.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "platform/reload_limit.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ReloadLimit;

TEST(ReloadLimit, AFewLoadsAMinuteThenEachWaitsForItsTurn) {
  struct Step {
    std::chrono::seconds at;    // when the web process ends
    std::chrono::seconds wait;  // how long the next load waits
  };
  const std::vector<Step> steps = {
      {0s, 0s}, {10s, 0s}, {20s, 0s},  // three at once
      {21s, 39s},                      // the fourth waits until the first is a minute old (60 s)
      {61s, 9s},                       // the next one until the second is a minute old (70 s)
      {200s, 0s},                      // a quiet while later: at once again
  };
  ReloadLimit limit(3);
  const auto start = ReloadLimit::Clock::time_point{} + 1000h;
  for (const auto& step : steps) {
    EXPECT_EQ(limit.next(start + step.at), step.wait) << "ended at " << step.at.count() << " s";
  }
}

}  // namespace
