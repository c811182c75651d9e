#include "core/spilled_text.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hs {
namespace {

namespace fs = std::filesystem;

// The text read back and written out is the pieces one after another,
// whatever their sizes (one larger than a read's part among them), and the
// folder shows no file for it at any time.
TEST(SpilledText, GivesBackThePiecesAndLeavesNoFileInItsFolder) {
  test::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"", ""},
      {"GOODS --> [device] [", "{\"barcode\": \"1\", \"title\": \"Молоко\"}", "]"},
      {std::string(3 << 20, 'a') + "b", "", std::string(5, '\0'), "c"},
  };
  for (const auto& pieces : cases) {
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    auto spilled = SpilledText::make(pieces, dir.path());
    ASSERT_TRUE(spilled);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(whole.size(), spilled->size());
    EXPECT_TRUE(spilled->text() == whole);
    const fs::path out_path = dir.path() / "out";
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(spilled->write_to(out));
    ::close(out);
    EXPECT_TRUE(test::read_file(out_path) == whole);
    fs::remove(out_path);
  }
}

TEST(SpilledText, NoneWhereTheFolderTakesNoFile) {
  test::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  for (const fs::path& folder : {dir / "missing", dir / "plain"})
    EXPECT_FALSE(SpilledText::make({"text"}, folder)) << folder;
}

// A file that takes no more (here past the size limit, as on a full disk)
// gives back what it held, and takes nothing after.
TEST(SpilledText, AWriterThatRunsOutOfRoomGivesBackWhatItHeld) {
  test::TempDir dir;
  SpilledText::Writer writer(dir.path());
  ASSERT_TRUE(writer.ok());
  const std::string first(600 << 10, 'a'), second(600 << 10, 'b');
  std::string written;
  bool took_first = false, took_second = false;
  {
    test::FileSizeLimit limit(1 << 20);
    took_first = writer.add(first, written);
    took_second = writer.add(second, written);
  }
  EXPECT_TRUE(took_first);
  EXPECT_FALSE(took_second);
  EXPECT_FALSE(writer.ok());
  EXPECT_TRUE(written == first) << written.size();
  EXPECT_FALSE(writer.add("more", written));
  EXPECT_FALSE(writer.finish());
}

// A console that is gone: the write says so.
TEST(SpilledText, WriteToAClosedPipeFails) {
  test::TempDir dir;
  auto spilled = SpilledText::make({"text"}, dir.path());
  ASSERT_TRUE(spilled);
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(spilled->write_to(fds[1]));
  ::close(fds[1]);
}

}  // namespace
}  // namespace hs
