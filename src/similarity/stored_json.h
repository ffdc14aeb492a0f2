// Reading the stored records of this area (hashes.json, saved groups) from
// the strict JSON tree: required members by name, other members ignored,
// errors worded the way a record reader words them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_strict.h"
#include "core/result.h"

namespace tarvilo::similarity {

class StoredFields {
 public:
  // Looks up each wanted key in an object; a key given twice is refused.
  StoredFields(const StrictJson& object, std::initializer_list<std::string_view> keys);
  // "missing field `k`" or "duplicate field `k`" (with the object's end
  // position when known), or ok.
  Status check() const;
  // The member named `key`; only after check() succeeded.
  const StrictJson& operator[](std::string_view key) const;

 private:
  const StrictJson& object_;
  std::vector<std::string_view> keys_;
  std::vector<const StrictJson*> found_;
  std::string error_;
};

// A non-negative integer not above `max`.
Result<uint64_t> unsigned_of(const StrictJson& j, uint64_t max);

}  // namespace tarvilo::similarity
