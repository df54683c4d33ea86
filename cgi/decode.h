// Decoding of urlencoded values, for showing them to a person.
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

// v with each "%" and two hex digits turned into their byte, as a URL or a
// cookie value is decoded: "+" stays a plus.
//   percent_decode("a+b%21") == "a+b!", percent_decode("%zz") == "%zz".
std::string percent_decode(std::string_view v);

// Whether v holds a "%" that two hex digits do not follow, which neither
// decoding above can read.
//   bad_escape("100%") and bad_escape("%4") are true, bad_escape("%41") false.
bool bad_escape(std::string_view v);

}  // namespace cgi
