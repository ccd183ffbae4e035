/*
 * Tests who owns the recording state and the temporary recording file, and what happens when an
 * owner goes out of scope. The guard tests follow the process-wide state from Idle through
 * Starting to Recording. The file tests put something at a path, let the owner go and compare the
 * disk and the log. Owners live in inner blocks, since their destructors do the work being
 * checked.
 */
#include "commands/recording_state.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using commands::RECORDING_STATE;

// Takes the lock itself, so call it only while not holding `RECORDING_STATE.mutex`. The numbers
// follow the order of the variant's alternatives.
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
    // A refused acquire must not disturb the state the first guard still owns.
    EXPECT_EQ(state_index(), 1);
  }
  EXPECT_EQ(state_index(), 0);
}

TEST(RecordingStartGuard, ActivatedGuardLeavesRecordingUntilTakenOut) {
  {
    auto guard = commands::RecordingStartGuard::acquire();
    ASSERT_TRUE(guard);
    // Activating uses up the guard: its destructor at the end of this block must no longer put the
    // state back to Idle.
    std::move(*guard).activate(commands::Recording{});
  }
  EXPECT_EQ(state_index(), 2);
  auto refused = commands::RecordingStartGuard::acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Already recording");
  EXPECT_EQ(state_index(), 2);
  EXPECT_FALSE(commands::recording_is_idle());
  std::lock_guard lock(RECORDING_STATE.mutex);
  // No guard is left to do this, and the state outlives the test: left at Recording, it would
  // refuse later acquires in the same process.
  RECORDING_STATE.value = commands::Idle{};
}

// What is at the temporary path when the owner goes.
enum class AtPath { nothing, file, full_folder };

// `at_path` and `mark_created` are independent, so the table can also claim a file that is not
// there, or leave unclaimed one that is.
struct PendingCase {
  const char* name;
  AtPath at_path;
  bool mark_created;  // the start created what is at the path (or thinks so)
  bool persist;
  bool remains;
  bool warns;  // "Failed to clean up temporary recording {}: {}"
};

class PendingFile : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingFile, DeletesOnlyWhatItCreatedAndDidNotPersist) {
  const auto& c = GetParam();
  testing_support::TempDir dir;
  const auto path = dir / "quenby_recording_1_x.wav";
  if (c.at_path == AtPath::file) std::ofstream(path) << "data";
  if (c.at_path == AtPath::full_folder) {
    std::filesystem::create_directory(path);
    std::ofstream(path / "inside") << "data";
  }
  // Must start before the owner exists, as the warning is logged while the owner is destroyed.
  testing_support::LogCapture log("murlin::commands");
  {
    commands::PendingRecordingFile pending(path);
    EXPECT_EQ(pending.path(), path);
    if (c.mark_created) pending.mark_created();
    if (c.persist) {
      // Persisting hands the path back and ends the ownership, so the destructor leaves the file
      // in place.
      EXPECT_EQ(std::move(pending).persist(), path);
    }
  }
  EXPECT_EQ(std::filesystem::exists(path), c.remains);
  // A folder with something in it cannot be removed: the one failure that is told.
  const std::string warning = "[warning] Failed to clean up temporary recording " + path.string() + ": " +
                              std::make_error_code(std::errc::directory_not_empty).message() + "\n";
  // Compares the whole log, so the quiet cases also fail on an unexpected message.
  EXPECT_EQ(log.text(), c.warns ? warning : "");
}

// Deletion needs the mark and no persist. A marked file that is already gone is no failure and
// logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, PendingFile,
    ::testing::Values(PendingCase{"created_and_dropped", AtPath::file, true, false, false, false},
                      PendingCase{"created_and_persisted", AtPath::file, true, true, true, false},
                      PendingCase{"someone_elses_file_at_the_path", AtPath::file, false, false, true, false},
                      PendingCase{"never_created", AtPath::nothing, false, false, false, false},
                      PendingCase{"marked_but_already_gone", AtPath::nothing, true, false, false, false},
                      PendingCase{"removal_fails", AtPath::full_folder, true, false, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
