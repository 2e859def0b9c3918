#include "push/push_frame.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace tovra::push {

void push_frame_expecting(std::string& formatter) {
    formatter += "struct PushFrame";
}

namespace {

using Json = nlohmann::json;

enum class Kind { Null, Boolean, Number, String, Object, Array };

const char* describe(Kind kind) {
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::Boolean:
        return "a boolean";
    case Kind::Number:
        return "a number";
    case Kind::String:
        return "a string";
    case Kind::Object:
        return "an object";
    case Kind::Array:
        return "an array";
    }
    return "a value";
}

// The frame's fields, in the order of the array form.
enum Field : size_t { Title, Body, Url, CampaignId, FieldCount };
constexpr std::array<const char*, FieldCount> kFieldNames = {"title", "body", "url", "campaign_id"};

std::string expecting() {
    std::string text;
    push_frame_expecting(text);
    return text;
}

// Takes the JSON reader's events and keeps only what the frame needs. Values
// below the top level's members are never built: they are either a field's
// wrong type, found at their start, or the value of a skipped key.
class FrameReader {
  public:
    bool null() { return scalar(Kind::Null, nullptr); }
    bool boolean(bool) { return scalar(Kind::Boolean, nullptr); }
    bool number_integer(Json::number_integer_t) { return scalar(Kind::Number, nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::Number, nullptr); }
    bool number_float(Json::number_float_t, const std::string&) {
        return scalar(Kind::Number, nullptr);
    }
    bool string(std::string& text) { return scalar(Kind::String, &text); }
    // The reader's interface asks for this; JSON text holds no binary values.
    bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

    bool start_object(size_t) { return open(Kind::Object); }
    bool start_array(size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        if (m_depth != 1)
            return true;
        m_member = Skipped;
        for (size_t field = 0; field < FieldCount; ++field) {
            if (name == kFieldNames[field]) {
                if (m_seen[field])
                    return fail("duplicate key \"" + std::string(kFieldNames[field]) + "\" in " +
                                expecting());
                m_seen[field] = true;
                m_member = field;
                break;
            }
        }
        return true;
    }

    bool parse_error(size_t, const std::string&, const Json::exception& error) {
        // The reader's text less its "[json.exception.parse_error.N] " tag.
        std::string_view text = error.what();
        if (const size_t tag_end = text.find("] ");
            text.starts_with('[') && tag_end != std::string_view::npos)
            text.remove_prefix(tag_end + 2);
        return fail(std::string(text));
    }

    // Called once the reader has taken the whole text.
    Result<PushFrame> finish() && {
        if (m_form == Kind::Object && !m_seen[Title])
            return make_error("missing key \"title\" in " + expecting());
        if (m_form == Kind::Array && m_elements == 0)
            return make_error("expected " + expecting() + " with 4 elements, found an empty array");
        return std::move(m_frame);
    }

    Error error() && { return make_error(std::move(m_error)); }

  private:
    // The member of the top-level object being read whose key is not one of
    // the frame's.
    static constexpr size_t Skipped = FieldCount;

    bool scalar(Kind kind, std::string* text) {
        if (m_depth == 0)
            return fail("expected " + expecting() + ", found " + describe(kind));
        if (m_depth > 1)
            return true;
        size_t field;
        if (!next_member(field))
            return false;
        return field == Skipped || take(field, kind, text);
    }

    bool open(Kind kind) {
        if (m_depth == 0) {
            m_form = kind;
            m_depth = 1;
            return true;
        }
        if (m_depth == 1) {
            size_t field;
            if (!next_member(field))
                return false;
            if (field != Skipped)
                return take(field, kind, nullptr);
        }
        ++m_depth;
        return true;
    }

    bool close() {
        --m_depth;
        return true;
    }

    // The field that the next value of the top level fills.
    bool next_member(size_t& field) {
        if (m_form == Kind::Object) {
            field = m_member;
            return true;
        }
        if (m_elements == FieldCount)
            return fail("expected " + expecting() + " with 4 elements, found more elements");
        field = m_elements++;
        return true;
    }

    bool take(size_t field, Kind kind, std::string* text) {
        const bool optional = field == Url || field == CampaignId;
        if (kind == Kind::String) {
            switch (field) {
            case Title:
                m_frame.title = std::move(*text);
                break;
            case Body:
                m_frame.body = std::move(*text);
                break;
            case Url:
                m_frame.url = std::move(*text);
                break;
            default:
                m_frame.campaign_id = std::move(*text);
                break;
            }
            return true;
        }
        if (kind == Kind::Null && optional)
            return true;
        std::string where =
            m_form == Kind::Object
                ? "key \"" + std::string(kFieldNames[field]) + "\""
                : "element " + std::to_string(field) + " (" + kFieldNames[field] + ")";
        return fail("invalid value of " + where + " in " + expecting() + ": expected a string" +
                    (optional ? " or null" : "") + ", found " + describe(kind));
    }

    bool fail(std::string message) {
        m_error = std::move(message);
        return false;
    }

    PushFrame m_frame;
    std::string m_error;
    Kind m_form = Kind::Null;
    size_t m_depth = 0;
    // Object form: the fields whose keys came, and the member being read.
    std::array<bool, FieldCount> m_seen{};
    size_t m_member = Skipped;
    // Array form: the elements read.
    size_t m_elements = 0;
};

// Where a byte is, in the JSON reader's words: lines and columns count from 1.
std::string position_of(std::string_view text, size_t at) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

} // namespace

Result<PushFrame> parse_push_frame(std::string_view json) {
    // The JSON reader would skip a byte-order mark at the start; only white
    // space may come before the value.
    if (json.substr(0, 3) == "\xEF\xBB\xBF")
        return make_error(position_of(json, 0) + ": byte-order mark before the value; expected " +
                          expecting());

    FrameReader reader;
    const bool read = Json::sax_parse(json.begin(), json.end(), &reader, Json::input_format_t::json,
                                      /*strict=*/true,
                                      /*ignore_comments=*/false);
    if (!read)
        return std::move(reader).error();
    // The JSON reader takes a NUL byte for the end of the text. A NUL can be
    // in no JSON value, so the text was taken whole only when it is after
    // the value.
    if (const size_t nul = json.find('\0'); nul != std::string_view::npos)
        return make_error(position_of(json, nul) +
                          ": syntax error while parsing value - unexpected NUL byte; expected end "
                          "of input");
    return std::move(reader).finish();
}

} // namespace tovra::push
