/*
 * Converts Brotli data to plain bytes, paths to MIME types, accelerator strings to GTK's notation,
 * and an executable's path to its bundle folder and identifier. The functions keep no state
 * between calls, and only the bundle lookup reads the disk. It passes the Info.plist text to the
 * plist reader, whose parser callbacks share one scan record on the stack. Input that cannot be
 * converted gives an error or an empty optional, but an unknown file type and a program outside a
 * bundle get a general answer.
 */
#include "platform/gtk/gtk_support.h"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace tovra::platform::gtk {

// Offers the whole input at once and empties a fixed buffer into `out` after each pass: 40000
// decoded bytes arrive as 16384, 16384 and 7232.
Result<std::string> brotli_decompress(const unsigned char* data, size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return make_error("the Brotli decoder could not be created");
    std::string out;
    std::array<uint8_t, 16384> buffer{};
    size_t available_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // No input was held back, so a request for more means that the stream ends early. Empty input
    // is reported this way too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return make_error(result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                              ? "the Brotli stream is truncated"
                              : "the Brotli stream is corrupt");
    return out;
}

// Goes by the last extension, whatever its case: "lib/app.min.JS" gives "js" and so
// text/javascript.
std::string mime_type_for_path(std::string_view path) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},    {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},     {"json", "application/json"},
        {"map", "application/json"},  {"png", "image/png"},    {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},    {"webp", "image/webp"},
        {"svg", "image/svg+xml"},     {"ico", "image/x-icon"}, {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},     {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"txt", "text/plain"},   {"xml", "application/xml"},
    };
    // The folders are cut off first, else the dot in "v1.2/readme" would yield the extension
    // "2/readme".
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot + 1));
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& entry : kTypes)
            if (entry.extension == extension)
                return std::string(entry.type);
    }
    return "application/octet-stream";
}

namespace {

// Gives the key name that GTK's accelerator parser expects. Single characters are handled apart
// from longer names, so "f" is the letter and "f5" the function key.
std::optional<std::string> key_name(std::string_view key) {
    if (key.size() == 1) {
        unsigned char c = static_cast<unsigned char>(key[0]);
        if (std::isalnum(c))
            return std::string(1, static_cast<char>(std::tolower(c)));
        static constexpr std::pair<char, std::string_view> kPunctuation[] = {
            {'[', "bracketleft"}, {']', "bracketright"}, {'+', "plus"},   {'-', "minus"},
            {'=', "equal"},       {',', "comma"},        {'.', "period"}, {'/', "slash"},
            {';', "semicolon"},   {'\'', "apostrophe"},  {'`', "grave"},  {'\\', "backslash"},
        };
        for (const auto& [ch, name] : kPunctuation)
            if (ch == key[0])
                return std::string(name);
        return std::nullopt;
    }
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Matched in lower case, so the left column must stay lower case; the right keeps GDK's
    // spelling, where case counts.
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"plus", "plus"},
        {"minus", "minus"},
        {"space", "space"},
        {"tab", "Tab"},
        {"enter", "Return"},
        {"return", "Return"},
        {"esc", "Escape"},
        {"escape", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
    };
    for (const auto& [name, gtk_name] : kNamed)
        if (name == lower)
            return std::string(gtk_name);
    // For "F12" the loop builds 1, then 1 * 10 + 2 = 12. "f0" and "f25" fail the range check, and
    // "f1a" stops at the letter. The length limit allows two digits at most, so the number cannot
    // overflow.
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int number = 0;
        for (size_t i = 1; i < lower.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(lower[i])))
                return std::nullopt;
            number = number * 10 + (lower[i] - '0');
        }
        if (number >= 1 && number <= 24)
            return "F" + std::to_string(number);
    }
    return std::nullopt;
}

} // namespace

// The last part is the key and those before it must be modifiers: "CmdOrCtrl+Shift+S" gives the
// Primary and Shift tags followed by "s". One unknown or empty part rejects the whole accelerator.
std::optional<std::string> gtk_accelerator_name(std::string_view accelerator) {
    // Split on "+", but a trailing "+" after a separator is the key itself
    // ("CmdOrCtrl++" means Ctrl and the plus key).
    std::vector<std::string_view> parts;
    size_t start = 0;
    // With `<=`, text that ends in a separator gets one more turn: for "Ctrl+", start reaches 5,
    // the size, and an empty last part is stored, which is rejected below.
    while (start <= accelerator.size()) {
        size_t plus = accelerator.find('+', start);
        // In "CmdOrCtrl++" the plus at 9 ends the modifier and moves start to 10, where the final
        // plus is taken as the key. A lone "+" also lands here.
        if (plus == start && plus + 1 == accelerator.size()) {
            parts.push_back(accelerator.substr(plus, 1));
            break;
        }
        if (plus == std::string_view::npos) {
            parts.push_back(accelerator.substr(start));
            break;
        }
        parts.push_back(accelerator.substr(start, plus - start));
        start = plus + 1;
    }
    if (parts.empty() || parts.back().empty())
        return std::nullopt;
    std::string modifiers;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string lower(parts[i]);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // On this desktop the Command key of the Mac is Control.
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmd" ||
            lower == "command" || lower == "ctrl" || lower == "control")
            modifiers += "<Primary>";
        else if (lower == "shift")
            modifiers += "<Shift>";
        else if (lower == "alt" || lower == "option")
            modifiers += "<Alt>";
        else if (lower == "super" || lower == "meta")
            modifiers += "<Super>";
        else
            return std::nullopt;
    }
    auto key = key_name(parts.back());
    if (!key)
        return std::nullopt;
    return modifiers + *key;
}

namespace {

// What the parser callbacks remember between calls. `stack` holds the open elements, outermost
// first; `last_key` is the key whose value is awaited.
struct PlistScan {
    std::vector<std::string> stack;
    std::string text;
    std::string last_key;
    std::optional<std::string> identifier;
};

// The top-level dictionary's entries are at depth 3: plist > dict > entry.
constexpr size_t kEntryDepth = 3;

void plist_start(GMarkupParseContext*, const gchar* element, const gchar**, const gchar**,
                 gpointer data, GError**) {
    auto* scan = static_cast<PlistScan*>(data);
    scan->stack.emplace_back(element);
    scan->text.clear();
}

void plist_end(GMarkupParseContext*, const gchar* element, gpointer data, GError**) {
    auto* scan = static_cast<PlistScan*>(data);
    // Checked before the pop, so the closing element still counts: plist, dict and key make three.
    // A key in a nested dictionary closes at depth four and is passed over.
    if (scan->stack.size() == kEntryDepth && scan->stack[1] == "dict") {
        std::string_view name(element);
        if (name == "key") {
            scan->last_key = scan->text;
        } else {
            if (name == "string" && scan->last_key == "CFBundleIdentifier" && !scan->identifier)
                scan->identifier = scan->text;
            // Any value uses up its key, even a nested dictionary, so a key pairs only with the
            // value right after it.
            scan->last_key.clear();
        }
    }
    if (!scan->stack.empty())
        scan->stack.pop_back();
    scan->text.clear();
}

void plist_text(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    auto* scan = static_cast<PlistScan*>(data);
    // Appended because the parser may deliver text in pieces; it is not null-terminated, hence the
    // length.
    scan->text.append(text, length);
}

} // namespace

std::optional<std::string> plist_bundle_identifier(const std::string& xml) {
    // GMarkup does not read the <!DOCTYPE> line, so start at the root element.
    auto root = xml.find("<plist");
    if (root == std::string::npos)
        return std::nullopt;
    GMarkupParser parser{plist_start, plist_end, plist_text, nullptr, nullptr};
    PlistScan scan;
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, {}, &scan, nullptr);
    gboolean parsed =
        g_markup_parse_context_parse(context, xml.data() + root,
                                     static_cast<gssize>(xml.size() - root), nullptr) &&
        g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    // An identifier read before a syntax error, or before the end of a document with unclosed
    // elements, is discarded.
    if (!parsed)
        return std::nullopt;
    return scan.identifier;
}

// "/opt/Demo.app/Contents/MacOS/demo" gives the path "/opt/Demo.app" and the plist's identifier;
// "/usr/bin/demo" gives "/usr/bin" and no identifier.
Bundle bundle_for_executable(const std::string& executable_path) {
    g_autofree gchar* folder = g_path_get_dirname(executable_path.c_str());
    std::string macos(folder);
    Bundle bundle{macos, std::nullopt};
    g_autofree gchar* contents = g_path_get_dirname(macos.c_str());
    g_autofree gchar* app = g_path_get_dirname(contents);
    g_autofree gchar* macos_name = g_path_get_basename(macos.c_str());
    g_autofree gchar* contents_name = g_path_get_basename(contents);
    std::string app_path(app);
    // The length test must precede compare, since size() - 4 would wrap around for a shorter path.
    bool bundled = std::string_view(macos_name) == "MacOS" &&
                   std::string_view(contents_name) == "Contents" && app_path.size() > 4 &&
                   app_path.compare(app_path.size() - 4, 4, ".app") == 0;
    if (!bundled)
        return bundle;
    bundle.path = app_path;
    std::string plist_path = std::string(contents) + "/Info.plist";
    gchar* text = nullptr;
    gsize length = 0;
    // An unreadable plist leaves the identifier unset but keeps the bundle path. The buffer is
    // allocated only on success, so it is freed only here.
    if (g_file_get_contents(plist_path.c_str(), &text, &length, nullptr)) {
        bundle.identifier = plist_bundle_identifier(std::string(text, length));
        g_free(text);
    }
    return bundle;
}

} // namespace tovra::platform::gtk
