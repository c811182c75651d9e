#include "core/whole_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

namespace hs {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(ReplaceFile, TheFileIsTheOldOrTheNewAndKeepsItsPermissions) {
  TempDir dir;
  const struct {
    const char* name;
    const char* before;  // nullptr: no file
    bool flush;
  } cases[] = {{"new file", nullptr, true}, {"replaced", "old", true}, {"emptied", "old", true},
               {"replaced without flushes", "old", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "f.json";
    fs::remove(path);
    if (c.before) {
      write_file(path, c.before);
      ::chmod(path.c_str(), 0640);
    }
    const std::string bytes = std::string(c.name) == "emptied" ? "" : "new";
    replace_file(path, bytes, c.flush);
    EXPECT_EQ(bytes, read_file(path));
    EXPECT_FALSE(fs::exists(dir / "f.json.tmp"));
    if (c.before) {
      EXPECT_EQ(fs::perms(0640), fs::status(path).permissions() & fs::perms::mask);
    }
  }
}

TEST(ReplaceFile, AFailureLeavesTheFileAsItWasAndSaysWhere) {
  TempDir dir;
  const struct {
    const char* name;
    fs::path path;
    bool temporary;  // failed before the target was touched
  } cases[] = {
      {"no folder", dir / "missing" / "f.json", true},
      {"the temporary file's name is a folder", dir / "g.json", true},
      {"the target is a folder", dir / "h", false},
  };
  fs::create_directories(dir / "g.json.tmp");
  fs::create_directories(dir / "h" / "inside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      replace_file(c.path, "new");
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(c.temporary, e.temporary());
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.path.string())) << e.what();
    }
    EXPECT_FALSE(fs::is_regular_file(c.path));
  }
  EXPECT_TRUE(fs::is_directory(dir / "h" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "h.tmp"));
}

TEST(ReadFileBytes, GivesWhatAStringReadGivesForEverySize) {
  // Large files are read in parts side by side: every byte differs from its
  // neighbours so that a part read into the wrong place shows.
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{4} << 20) - 1, std::size_t{4} << 20,
                           (std::size_t{9} << 20) + 3}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
    write_file(dir / "f.txt", bytes);
    const FileBytes read = read_file_bytes(dir / "f.txt");
    EXPECT_TRUE(read.view() == bytes);
  }
  // A file that reports no size is read on to its end.
  EXPECT_EQ(read_whole_file("/proc/self/cmdline"), std::string(read_file_bytes("/proc/self/cmdline").view()));
  for (const fs::path& path : {dir / "missing", dir.path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(read_file_bytes(path), FileError);
  }
}

TEST(RotateBackups, EachFileMovesUpOneAndTheOldestGoes) {
  const struct {
    std::set<std::string> before;
    int backups;
    std::set<std::string> after;
  } cases[] = {
      {{"log"}, 5, {"log.1"}},
      {{"log", "log.1", "log.2"}, 5, {"log.1", "log.2", "log.3"}},
      {{"log", "log.1", "log.2", "log.3"}, 3, {"log.1", "log.2", "log.3"}},
      {{"log", "log.2"}, 3, {"log.1", "log.3"}},  // a gap stays a gap
      {{"log.1"}, 3, {"log.2"}},                 // no file itself
      {{"log", "log.1"}, 1, {"log.1"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SCOPED_TRACE(std::to_string(c.backups) + " backups, " + std::to_string(c.before.size()) + " files");
    for (const std::string& name : c.before) write_file(dir / name, name);
    rotate_backups(dir / "log", c.backups);
    std::set<std::string> after;
    for (const auto& f : fs::directory_iterator(dir.path())) after.insert(f.path().filename().string());
    EXPECT_EQ(c.after, after);
    // What was the file itself is the newest backup.
    if (c.before.count("log")) {
      EXPECT_EQ("log", read_file(dir / "log.1"));
    }
  }
}

}  // namespace
}  // namespace hs
