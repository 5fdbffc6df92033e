// The name a running application holds on the session bus. A per-user bus can serve several
// graphical sessions of one user (a remote desktop beside the local one), so the name carries
// the display: each session finds only its own application.
#pragma once

#include <string>
#include <string_view>

namespace corvane::app::linux_desktop {

// `base` followed by an element for the X display `display_name` (as DISPLAY spells it; the
// screen number and a "unix" host do not count); `base` alone when there is no display name.
// Always a valid application id.
std::string application_id_for_display(std::string_view base, std::string_view display_name);

}  // namespace corvane::app::linux_desktop
