// libFuzzer target for the session decoder.
//
// Any input must decode or fail with one of the decoder's errors; a decoded session must
// encode again (when it fits) and decode to the same ID and entry counts. An input that
// LoadsUnchanged takes (for the ID it starts with) must decode to a live session of that ID
// with no flash messages for the next request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/encoding.h"
#include "sessions/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<sessions::SessionPtr> r = sessions::Unmarshal(input);
  if (!r.ok()) {
    const Error& e = r.error();
    if (!errors::is(e, sessions::ErrBufferTooSmall()) && !errors::is(e, sessions::ErrVarintOverflow()) &&
        !errors::is(e, sessions::ErrNestedTooDeeply())) {
      std::abort();
    }
  } else {
    const sessions::Session& s = **r;
    std::vector<uint8_t> buf(s.SizePlain());
    Result<size_t> end = s.MarshalPlain(0, buf);
    if (!end.ok() || *end != buf.size()) std::abort();
    Result<sessions::SessionPtr> again =
        sessions::Unmarshal(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
    if (!again.ok() || (*again)->ID != s.ID || (*again)->Data.size() != s.Data.size() ||
        (*again)->FlashData.size() != s.FlashData.size() || (*again)->OldFlash.size() != s.OldFlash.size()) {
      std::abort();
    }
  }
  std::string id;
  sessions::encoding::Reader head(input);
  if (!sessions::encoding::readString(head, id)) {
    const sessions::Time now = sessions::Now();
    if (sessions::LoadsUnchanged(input, id, now) &&
        (!r.ok() || (*r)->ID != id || (*r)->ExpiredAt(now) || !(*r)->FlashData.empty())) {
      std::abort();
    }
  }
  HostValue v;
  (void)sessions::encoding::decodeValue(input, v);
  return 0;
}
