/*
 * Maps positions in a combined chunk back to the files it was built from. Translate searches a
 * text for the printed chunk name, reads the line number behind it and asks Locate which piece
 * holds that line. Positions that no piece covers pass through unchanged.
 */
#include "common/chunk_layout.h"

#include <charconv>

std::string printedChunkName(std::string_view name) {
  constexpr size_t kIdSize = 60;  // LUA_IDSIZE
  if (name.size() < kIdSize) return std::string(name);
  return "..." + std::string(name.substr(name.size() - (kIdSize - 4)));
}

std::optional<std::pair<std::string_view, int>> ChunkLayout::Locate(int chunkLine) const {
  for (const Piece& p : pieces) {
    if (chunkLine >= p.firstLine && chunkLine < p.firstLine + std::max(p.lineCount, 1)) {
      return std::pair<std::string_view, int>(p.path, chunkLine - p.firstLine + 1);
    }
  }
  return std::nullopt;
}

std::string ChunkLayout::Translate(std::string_view text) const {
  const std::string name = printedChunkName(chunkName) + ":";
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(name, from);
    if (at == std::string_view::npos) break;
    size_t digits = at + name.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    int line = 0;
    std::optional<std::pair<std::string_view, int>> where;
    // No digits, or a number too large for int, leaves where empty, so the text is copied as it
    // stood.
    if (end > digits && std::from_chars(text.data() + digits, text.data() + end, line).ec == std::errc()) {
      where = Locate(line);
    }
    out.append(text.substr(from, at - from));
    if (where) {
      out.append(where->first).append(":").append(std::to_string(where->second));
    } else {
      out.append(text.substr(at, end - at));
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}
