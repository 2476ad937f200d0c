// The real recordings some tests read: files the simulator wrote, which the
// project does not carry (the README says where they come from). They are
// looked for in TORVI_TESTDATA when that is set, else in ../shared/testdata/ibt
// beside the source tree (the CMake cache variable TORVI_SHARED_DIR). A test
// that needs them is skipped, with the reason, when they are not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace torvi::testing {

// The folder of the recordings.
inline std::string RecordingsDir() {
  if (const char* dir = std::getenv("TORVI_TESTDATA"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return std::string(TORVI_SHARED_DIR) + "/testdata/ibt";
}

// One recording by name, e.g. "disk_short.ibt".
inline std::string Recording(const std::string& name) { return RecordingsDir() + "/" + name; }

// Every recording the tests use is in the folder.
inline bool HaveRecordings() {
  for (const char* name :
       {"disk_short.ibt", "disk_amg_lap.ibt", "invalid_fragment.ibt", "live_memory_dump.bin"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(Recording(name), ec)) return false;
  }
  return true;
}

inline std::string NoRecordingsReason() {
  return "the real recordings are not in " + RecordingsDir() +
         " (set TORVI_TESTDATA to their folder; see the README)";
}

}  // namespace torvi::testing

// In a test body or SetUp: skips the test when the recordings are missing.
#define TORVI_SKIP_WITHOUT_RECORDINGS() \
  if (!::torvi::testing::HaveRecordings()) GTEST_SKIP() << ::torvi::testing::NoRecordingsReason()
