/*
 * Builds an application id from a base name and an X display name, giving each X server its own id
 * while different spellings of one server share one.
 */
#include "corvane/app/linux/instance_name.h"

#include <algorithm>
#include <cctype>

#include "corvane/common/gcc_string_alarm.h"

namespace corvane::app::linux_desktop {
namespace {

// Bus names are at most 255 bytes.
constexpr std::size_t kMaxNameLength = 255;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

CORVANE_GCC12_STRING_ALARM_OFF
std::string application_id_for_display(std::string_view base, std::string_view display_name) {
  std::string_view host, number = display_name;
  if (const auto colon = display_name.rfind(':'); colon != std::string_view::npos) {
    host = display_name.substr(0, colon);
    number = display_name.substr(colon + 1);
  }
  // ":0" and ":0.0" are one server; so are ":0" and "unix:0".
  if (const auto dot = number.find('.'); dot != std::string_view::npos && all_digits(number.substr(dot + 1)))
    number = number.substr(0, dot);
  if (host == "unix") host = {};
  std::string key = host.empty() ? std::string(number) : std::string(host) + "_" + std::string(number);
  // An empty display name, or a bare ":", leaves no key, so the base is returned as it is.
  if (key.empty()) return std::string(base);
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  // For example "unix:0.0" gives base + ".x11_0", and "box-2:1" gives base + ".x11_box_2_1".
  std::string id = std::string(base) + ".x11_" + key;
  // Cutting the id to 255 bytes can drop the end of the key, so two long keys that share a prefix
  // get the same id.
  if (id.size() > kMaxNameLength) id.resize(kMaxNameLength);
  return id;
}
CORVANE_GCC12_STRING_ALARM_ON

}  // namespace corvane::app::linux_desktop
