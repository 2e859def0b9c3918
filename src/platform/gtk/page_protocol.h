#pragma once

// What the UI process and the page extension (the web-process half of the
// GTK backend, page_extension/) say to each other. Both halves include it;
// it holds names and formats only.
//
// The extension learns which pages belong to a window of the application,
// as opposed to a pop-up, from the UI process alone:
//  - at the start of each web process, from its initialization data: a
//    GVariant of type "a{ts}", page id to the page's initialization script;
//  - for a page made in a web process that was already running, from a
//    user message to the page.
// Only those pages get the bridge and their script, in their top frame.

namespace tovra::platform::gtk::page_protocol {

// The extension's file name inside the web-extensions folder.
inline constexpr const char* kModuleName = "libtovra-page.so";

// UI process to page: this page is a window's own; parameter "s", its
// initialization script (may be empty).
inline constexpr const char* kPageScripts = "tovra:page-scripts";

// Page to UI process: a bridge call. Parameters "(ss)": the call as JSON
// text ({"command": ..., "args": ...}) and the address of the document
// that made it. The reply, of the same name, has "(bs)": true and the
// result as JSON text, or false and the reason the call was refused.
inline constexpr const char* kInvoke = "tovra:invoke";

inline constexpr const char* kInitDataType = "a{ts}";

} // namespace tovra::platform::gtk::page_protocol
