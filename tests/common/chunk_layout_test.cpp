// Positions in a combined route chunk told in the user's files.
#include "common/chunk_layout.h"

#include <gtest/gtest.h>

namespace {

// middleware.lua (lines 2-4 of the chunk), handler (6-7), each behind a header line.
ChunkLayout layout(const std::string& chunk) {
  ChunkLayout l;
  l.chunkName = chunk;
  l.pieces = {{2, 3, "routes/middleware.lua"}, {6, 2, chunk}};
  return l;
}

}  // namespace

TEST(ChunkLayout, TranslatesEveryPositionOfItsChunkAndNothingElse) {
  const ChunkLayout l = layout("routes/a/GET.lua");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"routes/a/GET.lua:3: boom", "routes/middleware.lua:2: boom"},
      {"routes/a/GET.lua:7: x\n\troutes/a/GET.lua:6: in main chunk", "routes/a/GET.lua:2: x\n\troutes/a/GET.lua:1: in main chunk"},
      {"routes/a/GET.lua:5: header line", "routes/a/GET.lua:5: header line"},  // no file's line: as it was
      {"libs/util.lua:3: elsewhere", "libs/util.lua:3: elsewhere"},
      {"routes/a/GET.lua: no line", "routes/a/GET.lua: no line"},
  };
  for (const auto& c : cases) EXPECT_EQ(l.Translate(c.in), c.want) << c.in;
}

TEST(ChunkLayout, LongChunkNamesAreMatchedAsTheEnginePrintsThem) {
  const std::string name = "/srv/" + std::string(60, 'x') + "/routes/a/GET.lua";
  ASSERT_GE(name.size(), 60u);
  const std::string printed = printedChunkName(name);
  EXPECT_EQ(printed, "..." + name.substr(name.size() - 56));
  EXPECT_EQ(printedChunkName("short.lua"), "short.lua");
  EXPECT_EQ(layout(name).Translate(printed + ":7: boom"), name + ":2: boom");
}
