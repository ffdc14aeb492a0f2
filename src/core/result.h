// Errors as values: every module boundary answers Result<T>; the text is what
// the command finally answers to the front-end.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace tarvilo {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

inline Status ok() { return {}; }

}  // namespace tarvilo

// Propagates the error of an expression that yields a Result/Status.
#define TRY_STATUS(expr)                                   \
  do {                                                     \
    auto&& tarvilo_try_r_ = (expr);                        \
    if (!tarvilo_try_r_) return ::tarvilo::fail(std::move(tarvilo_try_r_).error()); \
  } while (0)
