#pragma once

namespace tovra::platform::gtk {

// Asks the X server for the atoms that showing the first window needs, in one
// round trip. Does nothing on a display that is not X11's.
void prefetch_window_atoms();

} // namespace tovra::platform::gtk
