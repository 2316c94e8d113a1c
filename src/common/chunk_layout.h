#pragma once
// ChunkLayout: where the lines of a combined chunk came from. A route's middleware files and
// its script are compiled as one chunk (so that top-level locals are shared), and the engine
// counts lines through all of them, header lines included; this turns such a position back
// into the file and line the user wrote.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ChunkLayout {
  struct Piece {
    int firstLine = 0;  // the chunk line holding the file's line 1
    int lineCount = 0;
    std::string path;
  };
  std::string chunkName;  // the name the chunk was compiled under (the script path)
  std::vector<Piece> pieces;

  // The file and line of a chunk line; none for a line outside every file (a header line).
  std::optional<std::pair<std::string_view, int>> Locate(int chunkLine) const;
  // Every "<chunk>:<line>" in text, written with the chunk name as the engine prints it,
  // becomes "<file>:<line>".
  std::string Translate(std::string_view text) const;
};

// The chunk name as the engine prints it in positions: a name of 60 bytes or more is cut to
// "..." and its last 56 bytes.
std::string printedChunkName(std::string_view name);
