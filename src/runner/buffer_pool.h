#pragma once
// The shared pool of byte buffers used for encoding bodies and per-request scratch space.
// A buffer comes back empty; very large buffers are not kept.
#include <memory>
#include <string>

namespace runner {

using ByteBuffer = std::string;

std::unique_ptr<ByteBuffer> GetByteBuffer();
void PutByteBuffer(std::unique_ptr<ByteBuffer> buf);

}  // namespace runner
