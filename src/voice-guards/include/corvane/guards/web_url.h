// The scheme and host rules of the WHATWG URL Standard, for http and https addresses only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::guards {

// The serialised host of `url` when it parses as an absolute http or https URL with a host.
std::optional<std::string> web_url_host(std::string_view url);

// Whether `url` parses as an absolute http or https URL with a host.
inline bool is_web_url(std::string_view url) { return web_url_host(url).has_value(); }

}  // namespace corvane::guards
