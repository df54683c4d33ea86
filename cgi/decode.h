// Decoding of urlencoded form values, for showing them to a person.
#pragma once

#include <string>
#include <string_view>

namespace cgi {

// v with "+" turned into a space and each "%" followed by two hex digits
// into the byte they stand for (application/x-www-form-urlencoded). A "%"
// without two hex digits after it stays as it is. The result may hold any
// byte, so it still needs escaping on its way into a page.
//   form_decode("Ann+Lee%21") == "Ann Lee!", form_decode("%3c") == "<",
//   form_decode("100%") == "100%", form_decode("%zz") == "%zz".
std::string form_decode(std::string_view v);

}  // namespace cgi
