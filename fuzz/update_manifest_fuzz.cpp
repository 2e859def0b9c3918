// Fuzzes the update feed's manifest reader: any body either fails with a
// text or gives a manifest whose version is a valid version and whose chosen
// entry, if any, has a URL that parses again to itself.

#include "common/url.h"
#include "update/manifest.h"
#include "update/semver.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest = tovra::update::parse_manifest(body);
    if (!manifest) {
        if (manifest.error().message.empty())
            std::abort();
        return 0;
    }
    auto again = tovra::update::parse_version(manifest->version.text());
    if (!again || tovra::update::compare_for_update(*again, manifest->version) != 0)
        std::abort();
    auto entry = tovra::update::choose_entry(*manifest);
    if (entry) {
        auto url = tovra::url::parse(entry->url);
        if (!url || url->href() != entry->url)
            std::abort();
    }
    // The date checker on its own, with the whole input as a date.
    (void)tovra::update::check_rfc3339(body);
    return 0;
}
