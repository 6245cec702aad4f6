#include "scenario/output_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scenario {
namespace {

namespace fs = std::filesystem;

class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder for each test and process: ctest runs the tests of this fixture at once.
    dir_ = fs::path(::testing::TempDir()) /
           ("output_paths_" + std::string(test_info()->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  static const ::testing::TestInfo* test_info() {
    return ::testing::UnitTest::GetInstance()->current_test_info();
  }

  fs::path dir_;
};

// A file that can be written passes and stays as it was, or is not there after the check; one
// that cannot is named with the reason.
TEST_F(OutputPaths, AreCheckedWithoutLeavingAnythingBehind) {
  std::ofstream(at("kept.xml")) << "what it held";
  EXPECT_EQ(why_unwritable(at("new.xml")), "");
  EXPECT_EQ(why_unwritable(at("kept.xml")), "");
  EXPECT_EQ(why_unwritable("/dev/null"), "");
  EXPECT_EQ(entries(), 1u) << "the check of a new file left it behind";
  std::stringstream kept;
  kept << std::ifstream(at("kept.xml")).rdbuf();
  EXPECT_EQ(kept.str(), "what it held");

  EXPECT_EQ(why_unwritable(at("no-such-dir/r.xml")), "No such file or directory");
  EXPECT_EQ(why_unwritable(at("kept.xml/r.xml")), "Not a directory");
  EXPECT_EQ(why_unwritable(dir_.string()), "it is a directory");
  EXPECT_EQ(why_unwritable(at(std::string(300, 'n') + ".png")), "File name too long");
  EXPECT_EQ(why_unwritable(""), "an empty path names no file");
}

// Every screenshot of a script is checked before the run, with its line and column, and a long
// name is cut in the message.
TEST_F(OutputPaths, OfEveryScreenshotOfAScriptAreCheckedWithLineAndColumn) {
  const fs::path here = fs::current_path();
  fs::current_path(dir_);
  const std::string long_name(1 << 20, 'p');
  const struct {
    std::string source;
    int line;
    int column;
    std::string says;
  } cases[] = {
      {"screenshot \"ok.png\"\nwait 1ms\n  screenshot \"gone/x.png\"\n", 3, 14,
       "cannot write the picture 'gone/x.png': No such file or directory"},
      {"screenshot \"" + long_name + ".png\"\n", 1, 12, "...' (1048580 bytes): File name too long"},
  };
  for (const auto& c : cases) {
    try {
      check_pictures(parse_script(c.source, "s.scn"));
      ADD_FAILURE() << "accepted " << c.source.substr(0, 80);
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 400u);
    }
  }
  EXPECT_NO_THROW(
      check_pictures(parse_script("screenshot \"a.png\"\nscreenshot \"a.png\"\n", "s")));
  EXPECT_EQ(entries(), 0u);
  fs::current_path(here);
}

}  // namespace
}  // namespace scenario
