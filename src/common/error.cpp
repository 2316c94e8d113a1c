/*
 * Builds immutable error records and walks their chains of causes. An Error without a record means
 * no error; the accessors then return references to static objects, so a walk along the causes
 * ends there without a null test.
 */
#include "common/error.h"

namespace {
const std::string kEmpty;
const Error kNoError;
}  // namespace

const std::string& Error::text() const noexcept { return rec_ ? rec_->text : kEmpty; }

const Error& Error::cause() const noexcept { return rec_ ? rec_->cause : kNoError; }

Error Error::make(std::string text) {
  auto rec = std::make_shared<Record>();
  rec->text = std::move(text);
  Error e;
  e.rec_ = std::move(rec);
  return e;
}

Error Error::wrap(std::string_view prefix, Error cause) {
  auto rec = std::make_shared<Record>();
  rec->text.reserve(prefix.size() + 2 + cause.text().size());
  rec->text.append(prefix).append(": ").append(cause.text());
  rec->cause = std::move(cause);
  Error e;
  e.rec_ = std::move(rec);
  return e;
}

namespace errors {
bool is(const Error& err, const Error& target) noexcept {
  // A target of no error matches only an err that is no error too; the loop below compares real
  // records by identity, not by text.
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->cause()) {
    if (*e == target) return true;
  }
  return false;
}
}  // namespace errors
