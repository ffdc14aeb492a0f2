/*
 * Builds the error text that failure answers end with. Both overloads that take a sentence append
 * the text for the code, and an error code from an errno-based category goes through the errno
 * form, so one failure reads alike by either route.
 */
#include "core/os_error.h"

#include <clocale>
#include <cstring>
#include <locale.h>

namespace tarvilo {

std::string os_error_text(int err) {
  // The C locale keeps texts stable whatever the user's language.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* text = c_locale ? strerror_l(err, c_locale) : "Unknown error";
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories number errors as errno does here; another category's value would
  // look up an unrelated text, so its own message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string with_os_error(std::string_view sentence, int err) {
  return std::string(sentence) + ": " + os_error_text(err);
}

std::string with_os_error(std::string_view sentence, const std::error_code& ec) {
  return std::string(sentence) + ": " + os_error_text(ec);
}

}  // namespace tarvilo
