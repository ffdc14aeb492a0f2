#include "shell/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvilo {
namespace {

struct AddressCase {
  std::string address;
  const char* normalised;  // nullptr: refused
};

class WebAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebAddress, IsOneCleanAddressOrRefused) {
  const auto& c = GetParam();
  auto out = normalised_web_address(c.address);
  if (c.normalised) {
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.normalised);
  } else {
    EXPECT_FALSE(out) << *out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebAddress,
    ::testing::Values(
        AddressCase{"https://tarvilo.invalid/notes/0.3.2", "https://tarvilo.invalid/notes/0.3.2"},
        AddressCase{"https://tarvilo.invalid/download?from=app#top", "https://tarvilo.invalid/download?from=app#top"},
        // Scheme and host in one case, the default port dropped, an empty path made "/".
        AddressCase{"HTTPS://Tarvilo.INVALID:443", "https://tarvilo.invalid/"},
        AddressCase{"https://tarvilo.invalid?x=1", "https://tarvilo.invalid/?x=1"},
        AddressCase{"https://tarvilo.invalid:8443/x", "https://tarvilo.invalid:8443/x"},
        // Dot segments resolved, also encoded ones; never above the root.
        AddressCase{"https://tarvilo.invalid/a/./b/../c", "https://tarvilo.invalid/a/c"},
        AddressCase{"https://tarvilo.invalid/a/%2e%2E/b", "https://tarvilo.invalid/b"},
        AddressCase{"https://tarvilo.invalid/../../etc", "https://tarvilo.invalid/etc"},
        AddressCase{"https://tarvilo.invalid/a/..", "https://tarvilo.invalid/"},
        AddressCase{"https://tarvilo.invalid/a/b/.", "https://tarvilo.invalid/a/b/"},
        // Dots in the query are the query's.
        AddressCase{"https://tarvilo.invalid/p?x=/../y", "https://tarvilo.invalid/p?x=/../y"},
        // Escapes in one spelling.
        AddressCase{"https://tarvilo.invalid/%e3%81%82", "https://tarvilo.invalid/%E3%81%82"},
        // A newline, a tab, a carriage return, a blank, DEL or NUL anywhere: refused.
        AddressCase{"https://tarvilo.invalid/\nfile:///etc/passwd", nullptr},
        AddressCase{"https://tarvilo.invalid/\r\nx", nullptr},
        AddressCase{"https://tarvilo.invalid/\tx", nullptr},
        AddressCase{"https://tarvilo.invalid/a b", nullptr},
        AddressCase{" https://tarvilo.invalid/", nullptr},
        AddressCase{"https://tarvilo.invalid/\x7f", nullptr},
        AddressCase{std::string("https://tarvilo.invalid/\0x", 25), nullptr},
        // Bytes past ASCII (a no-break space, a line separator) must come encoded.
        AddressCase{"https://tarvilo.invalid/\xc2\xa0", nullptr},
        AddressCase{"https://tarvilo.invalid/\xe2\x80\xa8", nullptr},
        // Characters that change how a handler splits or reads the text.
        AddressCase{"https://tarvilo.invalid/\"x", nullptr},
        AddressCase{"https://tarvilo.invalid\\@evil.example/", nullptr},
        AddressCase{"https://tarvilo.invalid/<x>", nullptr},
        AddressCase{"https://tarvilo.invalid/%", nullptr},
        AddressCase{"https://tarvilo.invalid/%zz", nullptr},
        // A user name moves the real host behind the "@".
        AddressCase{"https://tarvilo.invalid@evil.example/", nullptr},
        AddressCase{"https://user:pw@tarvilo.invalid/", nullptr},
        // Not an address with a scheme and host.
        AddressCase{"", nullptr},
        AddressCase{"tarvilo.invalid/x", nullptr},
        AddressCase{"://tarvilo.invalid/", nullptr},
        AddressCase{"https:///x", nullptr},
        AddressCase{"https://tarvilo.invalid:44x/", nullptr},
        AddressCase{"1https://tarvilo.invalid/", nullptr},
        AddressCase{"https://[::1]/", nullptr},
        AddressCase{"https://a:b:443/", nullptr},
        AddressCase{"https://ho%73t/", nullptr},
        AddressCase{"https://ho$t/", nullptr}));

}  // namespace
}  // namespace tarvilo
