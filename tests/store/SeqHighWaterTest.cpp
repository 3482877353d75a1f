// The sequence counter's high-water mark: read back as written, raised a
// block at a time before a number above it is given, and refused when it
// cannot be written.
#include <gtest/gtest.h>

#include <stdexcept>

#include "store/SeqHighWater.h"
#include "testing/TempDir.h"

TEST(SeqHighWater, ReadsWhatTheFileHolds) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    bool sound;
    int32_t mark;
  } cases[] = {
      {"no file yet", nullptr, true, 0},
      {"empty file", "", true, 0},
      {"a mark", "0803470600\n", true, 803470600},
      {"the largest mark", "2147483647\n", true, 2147483647},
      {"beyond 32 bits", "2147483648\n", false, 0},
      {"garbage", "08034x0600\n", false, 0},
      {"cut short", "08034", false, 0},
      {"no line end", "0803470600", false, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "W5RTData240517.seq";
    if (c.content) WriteFileText(path, c.content);
    TSeqHighWater mark;
    std::string why;
    EXPECT_EQ(mark.Open(path, &why), c.sound) << c.what << ": " << why;
    EXPECT_EQ(mark.Mark(), c.mark) << c.what;
  }
}

TEST(SeqHighWater, RaisedABlockAheadBeforeANumberAboveIt) {
  TempDir dir;
  const std::string path = dir / "W5RTData240517.seq";
  {
    TSeqHighWater mark;
    ASSERT_TRUE(mark.Open(path, nullptr));
    mark.Cover(803469601);
    EXPECT_EQ(mark.Mark(), 803469601 + TSeqHighWater::kBlock - 1);
    EXPECT_EQ(ReadFileText(path), "0803470600\n");
    // Numbers within the block cost no write.
    WriteFileText(path, "untouched\n");
    mark.Cover(803470600);
    EXPECT_EQ(mark.Mark(), 803470600);
    EXPECT_EQ(ReadFileText(path), "untouched\n");
    mark.Cover(803470601);
    EXPECT_EQ(ReadFileText(path), "0803471600\n");
  }
  TSeqHighWater again;
  ASSERT_TRUE(again.Open(path, nullptr));
  EXPECT_EQ(again.Mark(), 803471600);
  // Near the top the mark stops at the largest number.
  again.Cover(2147483000);
  EXPECT_EQ(again.Mark(), 2147483647);
}

TEST(SeqHighWater, AMarkThatCannotBeWrittenRefusesTheNumber) {
  TSeqHighWater mark;
  std::string why;
  EXPECT_FALSE(mark.Open("/nonexistent-dir/W5RTData240517.seq", &why));
  EXPECT_THROW(mark.Cover(1), std::runtime_error);
  EXPECT_EQ(mark.Mark(), 0);
}
