// A toplevel whose X window another client destroys (`xdotool windowclose` calls
// XDestroyWindow) is let go by the application itself, before GDK hears of it: GDK would tear
// its window down under GTK and WebKit, which then reached for what had been freed. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace corvane::app::linux_desktop {

// From now until `window` is destroyed: once its X window is destroyed from outside, `let_go`
// is called (to end what waits on the window, a dialog's answer among it), and the window is
// then destroyed unless `let_go` did it. The X errors of GDK's, GTK's and WebKit's requests on
// the dead window, or on one inside it, are expected and dropped, whichever X error handler is
// set meanwhile; every other X error goes where it would have gone.
void let_go_when_destroyed_from_outside(GtkWidget* window, std::function<void()> let_go = {});

}  // namespace corvane::app::linux_desktop
