#pragma once

// The toolkit-free helpers of the GTK backend: asset decoding, MIME types,
// accelerator names and the main bundle. Kept apart so they can be tested
// without a display.

#include "common/result.h"
#include "platform/types.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra::platform::gtk {

// Decodes one Brotli stream.
Result<std::string> brotli_decompress(const unsigned char* data, size_t size);

// The MIME type the asset scheme sends for a path, by its extension.
std::string mime_type_for_path(std::string_view path);

// Turns an accelerator such as "CmdOrCtrl+Shift+[" into the form
// gtk_accelerator_parse reads ("<Primary><Shift>bracketleft"); nullopt when a
// part is not understood.
std::optional<std::string> gtk_accelerator_name(std::string_view accelerator);

// The main bundle of an executable at `executable_path`: "<X>.app" with the
// identifier from its Info.plist when the executable lies at
// "<X>.app/Contents/MacOS/<name>", otherwise the executable's folder.
Bundle bundle_for_executable(const std::string& executable_path);

// The CFBundleIdentifier string of an XML property list.
std::optional<std::string> plist_bundle_identifier(const std::string& xml);

// A visitor made of lambdas, for std::visit.
template <typename... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace tovra::platform::gtk
