/*
 * Turns the JSON body of an update feed's answer into a Manifest and picks one package entry from
 * it. parse_manifest checks the version, the notes and the date, then reads either the `platforms`
 * map or the top-level `url` and `signature`; the first failure ends the read with an error that
 * names the field. It does not look for this platform's key, so a feed without it still parses and
 * choose_entry reports the lack. choose_entry counts on a Manifest filled by parse_manifest, where
 * the top-level pair is set whenever `platforms` is not.
 */
#include "update/manifest.h"

#include "common/url.h"

#include <nlohmann/json.hpp>

namespace tovra::update {

namespace {

using nlohmann::json;

// The bounds are tested first, so callers may ask about an offset past the end: digits("2026-1",
// 5, 2) is false because 5 + 2 exceeds 6.
bool digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size())
        return false;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The range must already have passed digits(), as neither bounds nor characters are tested here.
// Callers pass at most four digits, so the int cannot overflow.
int number(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// The month must be 1 to 12, since it indexes the table unchecked. February has 29 days in 2024
// and 2000, but 28 in 1900, which 100 divides and 400 does not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::string type_name(const json& value) {
    return value.type_name();
}

// A feed with `"notes": 5` gives "invalid type for `notes`: expected a string, found number".
Error mistyped(std::string_view key, std::string_view expected, const json& value) {
    return make_error("invalid type for `" + std::string(key) + "`: expected " +
                      std::string(expected) + ", found " + type_name(value));
}

// An optional text: absent and null both count as not set.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    // A value of another type fails the manifest instead of being treated as not set.
    if (!it->is_string())
        return mistyped(key, "a string", *it);
    return std::optional<std::string>(it->get<std::string>());
}

// Returns the parser's own spelling of the URL, not the feed's text, so what was checked is what
// is kept. `where` is the dotted path for the error messages.
Result<std::string> package_url(const json& value, const std::string& where) {
    if (!value.is_string())
        return mistyped(where, "a URL string", value);
    auto text = value.get<std::string>();
    auto parsed = url::parse(text);
    if (!parsed)
        return make_error("invalid value for `" + where + "`: " + parsed.error().message);
    return parsed->href();
}

// Both fields are required, and null does not count as absent here: a null `url` is reported as a
// wrong type, unlike a null top-level `url`.
Result<PlatformEntry> platform_entry(const std::string& key, const json& value) {
    if (!value.is_object())
        return mistyped("platforms." + key, "an object with `url` and `signature`", value);
    PlatformEntry entry;
    auto url = value.find("url");
    if (url == value.end())
        return make_error("missing field `url` in `platforms." + key + "`");
    auto parsed = package_url(*url, "platforms." + key + ".url");
    if (!parsed)
        return parsed.error();
    entry.url = std::move(parsed.value());
    auto signature = value.find("signature");
    if (signature == value.end())
        return make_error("missing field `signature` in `platforms." + key + "`");
    if (!signature->is_string())
        return mistyped("platforms." + key + ".signature", "a string", *signature);
    entry.signature = signature->get<std::string>();
    return entry;
}

} // namespace

// RFC 3339, section 5.6: full-date "T" full-time, where full-time is
// partial-time time-offset. Section 5.6 also lets "T" and "Z" be lower
// case.
Result<void> check_rfc3339(std::string_view text) {
    // The order of the tests matters: each size test guards the index that follows it, so a text
    // that is too short ends in an error and not in a read past its end.
    if (!digits(text, 0, 4) || text.size() < 5 || text[4] != '-')
        return make_error("expected a four-digit year and \"-\" at the start");
    if (!digits(text, 5, 2) || text.size() < 8 || text[7] != '-')
        return make_error("expected a two-digit month and \"-\" after the year");
    if (!digits(text, 8, 2))
        return make_error("expected a two-digit day after the month");
    int year = number(text, 0, 4);
    int month = number(text, 5, 2);
    int day = number(text, 8, 2);
    // The month is checked before the day because days_in_month indexes its table with it.
    if (month < 1 || month > 12)
        return make_error("the month " + std::to_string(month) + " is out of range");
    if (day < 1 || day > days_in_month(year, month))
        return make_error("the day " + std::to_string(day) + " is out of range for the month");
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't'))
        return make_error("expected \"T\" between the date and the time");
    // Once this passes, the text holds at least 19 characters, "2026-01-02T03:04:05", which is
    // where the scan below starts.
    if (!digits(text, 11, 2) || text.size() < 14 || text[13] != ':' || !digits(text, 14, 2) ||
        text.size() < 17 || text[16] != ':' || !digits(text, 17, 2))
        return make_error("expected the time as hh:mm:ss after \"T\"");
    int hour = number(text, 11, 2);
    int minute = number(text, 14, 2);
    int second = number(text, 17, 2);
    if (hour > 23)
        return make_error("the hour " + std::to_string(hour) + " is out of range");
    if (minute > 59)
        return make_error("the minute " + std::to_string(minute) + " is out of range");
    // 60 is a leap second.
    if (second > 60)
        return make_error("the second " + std::to_string(second) + " is out of range");
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        // A fraction may have any number of digits but not none: "05.Z" is refused.
        if (at == start)
            return make_error("expected digits after the decimal point of the seconds");
    }
    if (at >= text.size())
        return make_error("expected a time offset (\"Z\" or +hh:mm) after the time");
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        // For "+05:30" at 19, the hours are at 20, the colon at 22 and the minutes at 23; adding 6
        // then moves to 25, just past the offset.
        if (!digits(text, at + 1, 2) || text.size() < at + 4 || text[at + 3] != ':' ||
            !digits(text, at + 4, 2))
            return make_error("expected the time offset as +hh:mm or -hh:mm");
        if (number(text, at + 1, 2) > 23 || number(text, at + 4, 2) > 59)
            return make_error("the time offset is out of range");
        at += 6;
    } else {
        return make_error("expected a time offset (\"Z\" or +hh:mm) after the time");
    }
    // Even a trailing space or line feed is refused.
    if (at != text.size())
        return make_error("unexpected characters after the time offset");
    return {};
}

Result<Manifest> parse_manifest(std::string_view body) {
    // With false as the third argument a syntax error throws nothing and yields a discarded value,
    // tested next.
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded())
        return make_error("the release JSON does not parse");
    // On an array or a number, find() would just return end(), and the error would wrongly blame a
    // missing `version`.
    if (!document.is_object())
        return make_error("the release JSON is not an object but " + type_name(document));

    Manifest manifest;
    auto version = document.find("version");
    auto name = document.find("name");
    // `name` may stand in for `version`, but giving both is an error even when they agree. A lone
    // `name` is still called `version` in later messages.
    if (version != document.end() && name != document.end())
        return make_error("duplicate field `version` (given as `version` and as `name`)");
    if (version == document.end())
        version = name;
    if (version == document.end())
        return make_error("missing field `version`");
    if (!version->is_string())
        return mistyped("version", "a version string", *version);
    std::string written = version->get<std::string>();
    manifest.version_text = std::string(without_leading_v(written));
    auto parsed = parse_version(manifest.version_text);
    if (!parsed)
        return make_error("invalid value for `version`: " + parsed.error().message);
    manifest.version = std::move(parsed.value());

    auto notes = optional_text(document, "notes");
    if (!notes)
        return notes.error();
    manifest.notes = std::move(notes.value());

    auto pub_date = optional_text(document, "pub_date");
    if (!pub_date)
        return pub_date.error();
    if (pub_date.value()) {
        // The first star opens the Result, the second the optional inside it. The date is kept as
        // written, not converted.
        if (auto valid = check_rfc3339(**pub_date); !valid)
            return make_error("invalid value for `pub_date`: " + valid.error().message);
    }
    manifest.pub_date = std::move(pub_date.value());

    auto platforms = document.find("platforms");
    // Null counts as absent and leads to the top-level pair. An empty object does not: it gives an
    // empty map, in which choose_entry finds nothing.
    if (platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return mistyped("platforms", "an object", *platforms);
        std::map<std::string, PlatformEntry> entries;
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            // Entries for other platforms are checked too, so one bad entry fails the whole
            // manifest.
            auto entry = platform_entry(it.key(), it.value());
            if (!entry)
                return entry.error();
            entries.emplace(it.key(), std::move(entry.value()));
        }
        manifest.platforms = std::move(entries);
        // The top-level `url` and `signature` are not read on this path and stay unset.
        return manifest;
    }

    // Without `platforms` the top-level pair is the package.
    auto url = document.find("url");
    if (url == document.end() || url->is_null())
        return make_error("the `url` field was not set on the updater response");
    auto package = package_url(*url, "url");
    if (!package)
        return package.error();
    manifest.url = std::move(package.value());
    auto signature = document.find("signature");
    if (signature == document.end() || signature->is_null())
        return make_error("the `signature` field was not set on the updater response");
    if (!signature->is_string())
        return mistyped("signature", "a string", *signature);
    manifest.signature = signature->get<std::string>();
    return manifest;
}

// Without `platforms`, both top-level values are dereferenced unchecked and must be set. With it,
// they are no fallback for a missing key.
Result<PlatformEntry> choose_entry(const Manifest& manifest) {
    if (!manifest.platforms)
        return PlatformEntry{*manifest.url, *manifest.signature};
    // The order of PLATFORM_KEYS decides, not the feed's: when both keys are present,
    // "darwin-x86_64-app" wins.
    for (const char* key : PLATFORM_KEYS) {
        auto it = manifest.platforms->find(key);
        if (it != manifest.platforms->end())
            return it->second;
    }
    std::string tried;
    for (const char* key : PLATFORM_KEYS)
        tried += std::string(tried.empty() ? "" : ", ") + "\"" + key + "\"";
    return make_error("None of the fallback platforms `[" + tried +
                      "]` were found in the response `platforms` object");
}

} // namespace tovra::update
