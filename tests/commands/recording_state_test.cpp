#include "commands/recording_state.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using commands::RECORDING_STATE;

int state_index() {
  std::lock_guard lock(RECORDING_STATE.mutex);
  return static_cast<int>(RECORDING_STATE.value.index());  // 0 Idle, 1 Starting, 2 Recording
}

TEST(RecordingStartGuard, SecondAcquireIsRefusedAndDestructionReturnsToIdle) {
  ASSERT_EQ(state_index(), 0);
  {
    auto first = commands::RecordingStartGuard::acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(state_index(), 1);
    auto second = commands::RecordingStartGuard::acquire();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already recording");
    EXPECT_EQ(state_index(), 1);
  }
  EXPECT_EQ(state_index(), 0);
}

TEST(RecordingStartGuard, ActivatedGuardLeavesRecordingUntilTakenOut) {
  {
    auto guard = commands::RecordingStartGuard::acquire();
    ASSERT_TRUE(guard);
    std::move(*guard).activate(commands::Recording{});
  }
  EXPECT_EQ(state_index(), 2);
  auto refused = commands::RecordingStartGuard::acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Already recording");
  EXPECT_EQ(state_index(), 2);
  EXPECT_FALSE(commands::recording_is_idle());
  std::lock_guard lock(RECORDING_STATE.mutex);
  RECORDING_STATE.value = commands::Idle{};
}

struct PendingCase {
  const char* name;
  bool create_file;   // the start created the file
  bool mark_created;  // ... and told its owner so
  bool persist;
  bool file_remains;
};

class PendingFile : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingFile, DeletesOnlyWhatItCreatedAndDidNotPersist) {
  const auto& c = GetParam();
  testing_support::TempDir dir;
  const auto path = dir / "quenby_recording_1_x.wav";
  if (c.create_file) std::ofstream(path) << "data";
  {
    commands::PendingRecordingFile pending(path);
    EXPECT_EQ(pending.path(), path);
    if (c.mark_created) pending.mark_created();
    if (c.persist) {
      EXPECT_EQ(std::move(pending).persist(), path);
    }
  }
  EXPECT_EQ(std::filesystem::exists(path), c.file_remains);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingFile,
    ::testing::Values(PendingCase{"created_and_dropped", true, true, false, false},
                      PendingCase{"created_and_persisted", true, true, true, true},
                      PendingCase{"someone_elses_file_at_the_path", true, false, false, true},
                      PendingCase{"never_created", false, false, false, false},
                      PendingCase{"marked_but_already_gone", false, true, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
