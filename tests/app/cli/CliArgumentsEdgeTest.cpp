// Corners of the command line where a general-purpose parser reads a word otherwise than
// voidmark-cli always has: each keeps its meaning.
#include "app/cli/CliArguments.h"

#include <gtest/gtest.h>

namespace {

TEST(CliArgumentsEdges, WordsKeepTheMeaningTheyAlwaysHad) {
    struct Case {
        std::vector<std::string> args;
        const char* error; // nullptr: parsed
    };
    const Case cases[] = {
        // A value is the next word, whatever it looks like.
        {{"format", "D:", "--quick", "--label", "--yes"}, nullptr},
        {{"wipe-free-space", "D:", "--method", "--yes"},
         "--method needs a whole number, not '--yes'"},
        // An empty value after '=' is a value: an empty label, and a flag refuses it.
        {{"format", "D:", "--quick", "--label=", "--yes"}, nullptr},
        {{"wipe-free-space", "D:", "--cache="}, "--cache takes no value"},
        {{"wipe-free-space", "D:", "--cache=true"}, "--cache takes no value"},
        // A word that looks like an option is one, unless it follows "--".
        {{"import-reg", "-1"}, "unknown option '-1' for import-reg"},
        {{"wipe-free-space", "---x"}, "unknown option '---x' for wipe-free-space"},
        {{"import-reg", "--", "-1"}, nullptr},
        {{"wipe-free-space", "D:", "--", "--yes"},
         "unexpected argument '--yes' for wipe-free-space"},
        {{"drives", "--", "--"}, "unexpected argument '--' for drives"},
        {{"drives", "--bogus=1"}, "unknown option '--bogus' for drives"},
        // The last of a repeated option counts, each checked.
        {{"wipe-free-space", "D:", "--method", "1", "--method", "x"},
         "--method needs a whole number, not 'x'"},
        {{"drives", "drives"}, "unexpected argument 'drives' for drives"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const auto parsed = CliArguments::Parse(c.args);
        EXPECT_EQ(parsed.has_value(), c.error == nullptr);
        EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error ? c.error : "");
    }
    auto parsed = CliArguments::Parse({"format", "D:", "--quick", "--label", "--yes"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->label, "--yes");
    EXPECT_FALSE(parsed->yes);
    parsed = CliArguments::Parse({"wipe-free-space", "D:", "--method", "1", "--method", "3"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->method, 3);
}

} // namespace
