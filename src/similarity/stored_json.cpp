/*
 * Resolves the wanted members of a JSON object once, in the constructor, and keeps the outcome:
 * check reports the first error found, and operator[] hands out the resolved members. The object
 * and the key texts are referenced, not copied, so both must outlive the StoredFields. unsigned_of
 * then reads a member as a bounded number.
 */
#include "similarity/stored_json.h"

namespace tarvilo::similarity {

StoredFields::StoredFields(const StrictJson& object, std::initializer_list<std::string_view> keys)
    : object_(object), keys_(keys), found_(keys.size(), nullptr) {
  for (const auto& m : object.members) {
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (m.key != keys_[k]) continue;
      if (found_[k] && error_.empty()) error_ = "duplicate field `" + m.key + "`" + position_suffix(m.key_end);
      found_[k] = &m.value;
    }
  }
  // A duplicate is reported ahead of a missing key, whatever their order in `keys`.
  if (!error_.empty()) return;
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (!found_[k]) {
      error_ = "missing field `" + std::string(keys_[k]) + "`" + position_suffix(object.end);
      return;
    }
  }
}

Status StoredFields::check() const {
  if (!error_.empty()) return fail(error_);
  return ok();
}

const StrictJson& StoredFields::operator[](std::string_view key) const {
  for (size_t k = 0; k < keys_.size(); ++k)
    if (keys_[k] == key) return *found_[k];
  return object_;  // never reached for a key given to the constructor
}

Result<uint64_t> unsigned_of(const StrictJson& j, uint64_t max) {
  if (j.kind != StrictJson::Kind::Unsigned) return fail("expected an unsigned integer");
  if (j.u > max) return fail("integer `" + std::to_string(j.u) + "` out of range");
  return j.u;
}

}  // namespace tarvilo::similarity
