#include "push/push_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using tovra::push::parse_push_frame;
using tovra::push::PushFrame;

// Parses from a heap block of exactly the text's size, so that
// AddressSanitizer catches a read past its end.
tovra::Result<PushFrame> parse_exact(std::string_view json) {
    auto block = std::make_unique<char[]>(json.size());
    if (!json.empty())
        std::memcpy(block.get(), json.data(), json.size());
    return parse_push_frame(std::string_view(block.get(), json.size()));
}

struct AcceptedCase {
    std::string json;
    std::string title;
    std::string body;
    std::optional<std::string> url;
    std::optional<std::string> campaign_id;
};

const AcceptedCase kAccepted[] = {
    // The object form.
    {R"({"title":"Hi"})", "Hi", "", std::nullopt, std::nullopt},
    {R"({"title":"Hi","body":"B","url":"/chat/1","campaign_id":"c1"})", "Hi", "B", "/chat/1", "c1"},
    {R"({"campaign_id":"c","url":"u","body":"b","title":"t"})", "t", "b", "u", "c"},
    {R"({"title":"t","url":null,"campaign_id":null})", "t", "", std::nullopt, std::nullopt},
    {R"({"title":"","body":""})", "", "", std::nullopt, std::nullopt},
    // Keys of other names are skipped whatever their value; a key of the
    // frame's inside a skipped value is not the frame's.
    {R"({"extra":{"title":5,"a":[1,{"b":null}]},"title":"t","n":-1.5e3,"f":false,"s":"x",)"
     R"("z":null,"arr":[[],{}],"u":18446744073709551615})",
     "t", "", std::nullopt, std::nullopt},
    {R"({"x":1,"x":2,"title":"t"})", "t", "", std::nullopt, std::nullopt},
    // Escapes are decoded, in keys too.
    {R"({"t\u0069tle":"caf\u00e9 \ud83c\udf89 \"q\" \\ \/ \n\t","body":"Grüße"})",
     "café 🎉 \"q\" \\ / \n\t", "Grüße", std::nullopt, std::nullopt},
    // The four white-space characters around the value.
    {" \t\r\n{ \"title\" :\n\"t\" }\r\n\t ", "t", "", std::nullopt, std::nullopt},
    // The array form.
    {R"(["t"])", "t", "", std::nullopt, std::nullopt},
    {R"(["t","b"])", "t", "b", std::nullopt, std::nullopt},
    {R"(["t","b","u"])", "t", "b", "u", std::nullopt},
    {R"(["t","b","u","c"])", "t", "b", "u", "c"},
    {R"(["t","b",null,"c"])", "t", "b", std::nullopt, "c"},
    {" [ \"t\" , \"b\" , null , null ] ", "t", "b", std::nullopt, std::nullopt},
};

TEST(PushFrame, AcceptsBothForms) {
    for (const AcceptedCase& test : kAccepted) {
        SCOPED_TRACE(test.json);
        const auto frame = parse_exact(test.json);
        ASSERT_TRUE(frame.ok()) << frame.error().message;
        EXPECT_EQ(frame->title, test.title);
        EXPECT_EQ(frame->body, test.body);
        EXPECT_EQ(frame->url, test.url);
        EXPECT_EQ(frame->campaign_id, test.campaign_id);
    }
}

TEST(PushFrame, SkipsADeeplyNestedValue) {
    const size_t depth = 100000;
    const std::string json =
        R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"title":"t"})";
    const auto frame = parse_exact(json);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    EXPECT_EQ(frame->title, "t");
}

struct RejectedCase {
    std::string json;
    // A part of the error text.
    std::string error;
};

const RejectedCase kRejected[] = {
    // What the frame needs.
    {"{}", R"(missing key "title" in struct PushFrame)"},
    {R"({"body":"b","url":"u"})", R"(missing key "title" in struct PushFrame)"},
    {R"({"title":"t","body":null})",
     R"(invalid value of key "body" in struct PushFrame: expected a string, found null)"},
    {R"({"title":null})", R"(key "title" in struct PushFrame: expected a string, found null)"},
    {R"({"title":5})", "expected a string, found a number"},
    {R"({"title":true})", "expected a string, found a boolean"},
    {R"({"title":{}})", "expected a string, found an object"},
    {R"({"title":["t"]})", "expected a string, found an array"},
    {R"({"title":"t","url":5})",
     R"(key "url" in struct PushFrame: expected a string or null, found a number)"},
    {R"({"title":"t","campaign_id":{"id":"c"}})",
     R"(key "campaign_id" in struct PushFrame: expected a string or null, found an object)"},
    {R"({"title":"a","title":"b"})", R"(duplicate key "title" in struct PushFrame)"},
    {R"({"title":"a","url":null,"url":"x"})", R"(duplicate key "url" in struct PushFrame)"},
    {R"({"title":"a","b\u006fdy":"1","body":"2"})", R"(duplicate key "body")"},
    {"[]", "expected struct PushFrame with 4 elements, found an empty array"},
    {R"(["t","b","u","c","e"])", "expected struct PushFrame with 4 elements"},
    {R"(["t","b","u","c",null])", "expected struct PushFrame with 4 elements"},
    {"[null]", "element 0 (title) in struct PushFrame: expected a string, found null"},
    {R"(["t",null])", "element 1 (body) in struct PushFrame: expected a string, found null"},
    {R"(["t","b",5])", "element 2 (url) in struct PushFrame: expected a string or null"},
    {R"(["t","b","u",[]])", "element 3 (campaign_id) in struct PushFrame"},
    // Other top-level values.
    {"null", "expected struct PushFrame, found null"},
    {"true", "expected struct PushFrame, found a boolean"},
    {"12", "expected struct PushFrame, found a number"},
    {R"("title")", "expected struct PushFrame, found a string"},
    // Not JSON, or more than one value: the JSON reader's own text.
    {"", "parse error at line 1, column 1"},
    {" \n ", "parse error at line 2"},
    {R"({"title":"t"}x)", "parse error at line 1, column 14"},
    {R"({"title":"t"} {})", "expected end of input"},
    {R"(["t"]])", "expected end of input"},
    {"{\"title\":\"t\"}\0"s, "parse error at line 1, column 14"},
    {"[\"t\"]\n \0{}"s, "parse error at line 2, column 2"},
    {"[\"t\0\"]"s, "parse error"},
    {R"({"title":"t"} // note)", "parse error"},
    {R"(/* note */ {"title":"t"})", "parse error"},
    {R"({"title":"t",})", "parse error"},
    {R"(["t",])", "parse error"},
    {R"({'title':'t'})", "parse error"},
    {R"({"title":"t")", "parse error"},
    {"{\"title\":\"a\nb\"}", "parse error"},
    {R"({"title":"\x"})", "parse error"},
    {R"({"title":"\ud800"})", "parse error"},
    {"{\"title\":\"\xFF\"}", "parse error"},
    {R"({"title":"t","n":01})", "parse error"},
    // Only space, tab, line feed and carriage return count as white space.
    {"\f{\"title\":\"t\"}", "parse error"},
    {"\v[\"t\"]", "parse error"},
    {"[\"t\"]\xC2\xA0", "parse error"},
    {"\xEF\xBB\xBF{\"title\":\"t\"}", "byte-order mark"},
};

TEST(PushFrame, RejectsWhatIsNotAFrame) {
    for (const RejectedCase& test : kRejected) {
        SCOPED_TRACE(testing::PrintToString(test.json));
        const auto frame = parse_exact(test.json);
        ASSERT_FALSE(frame.ok()) << "accepted, title " << testing::PrintToString(frame->title);
        EXPECT_NE(frame.error().message.find(test.error), std::string::npos)
            << "error: " << frame.error().message;
    }
}

TEST(PushFrame, ExpectingNamesTheStruct) {
    std::string text = "expected ";
    tovra::push::push_frame_expecting(text);
    EXPECT_EQ(text, "expected struct PushFrame");
}

} // namespace
