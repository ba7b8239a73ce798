// Typed options and their collection: defaults, fallbacks and the stop-at-first-failure
// rule of LoadAll and SaveAll.
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "platform/registry/RegistryException.h"
#include "settings/Options.h"

#include <gtest/gtest.h>

using namespace settings_test;

namespace {

// Tests seed stored values directly under kSectionKey, the section as a subkey of kKey, so each
// load below reads exactly what the test wrote there.
const std::string kKey = "Software\\Quorvane\\Options Test";
const std::string kSection = "Section";
const std::string kSectionKey = kKey + "\\" + kSection;

class OptionsTest : public ::testing::Test {
protected:
    ScopedConfigDir config;
};

TEST_F(OptionsTest, NewOptionsStartAtTheirDefaultsInTheOrderAdded) {
    TOptions options(kKey, kSection);
    TBoolOption* b = options.AddBool("B", true);
    TIntOption* i = options.AddInt("I", 17);
    TIntOption* twin = options.AddInt("I", 3); // duplicates are not refused
    // Items keeps one entry per Add call in the order they were made, so the second "I" becomes a
    // third entry at index 2 instead of replacing index 1.
    ASSERT_EQ(options.Items.size(), 3u);
    EXPECT_EQ(options.Items[0].get(), b);
    EXPECT_EQ(options.Items[2].get(), twin);
    EXPECT_TRUE(b->Value);
    EXPECT_EQ(i->Value, 17);
    // Default keeps the construction value apart from Value; the fallback test below shows that
    // loads fall back to Default, not to the current Value.
    EXPECT_EQ(i->Default, 17);
    EXPECT_EQ(i->Name, "I");
}

TEST_F(OptionsTest, LoadAllOnAMissingKeyCreatesItEmptyAndKeepsDefaults) {
    TOptions options(kKey, kSection);
    TIntOption* i = options.AddInt("I", 5);
    TBoolOption* b = options.AddBool("B", false);
    options.LoadAll();
    EXPECT_TRUE(KeyExists(kKey));
    // Loading with nothing stored creates only the outer key; the section subkey is still absent
    // afterwards, and every option keeps its default.
    EXPECT_FALSE(KeyExists(kSectionKey));
    EXPECT_EQ(i->Value, 5);
    EXPECT_FALSE(b->Value);
}

TEST_F(OptionsTest, UnreadableIntegersFallBackToTheDefaultNotTheCurrentValue) {
    ASSERT_TRUE(SetText(kSectionKey, "Letters", "abc"));
    ASSERT_TRUE(SetText(kSectionKey, "Empty", ""));
    TOptions options(kKey, kSection);
    TIntOption* letters = options.AddInt("Letters", 8);
    TIntOption* empty = options.AddInt("Empty", 8);
    TIntOption* missing = options.AddInt("Missing", 8);
    // Setting Value to 100 shows that a failed read goes back to Default: "abc", an empty string
    // and an absent name each end at 8, not at 100.
    letters->Value = empty->Value = missing->Value = 100;
    options.LoadAll();
    EXPECT_EQ(letters->Value, 8);
    EXPECT_EQ(empty->Value, 8);
    EXPECT_EQ(missing->Value, 8);
}

TEST_F(OptionsTest, BooleansLoadAnyNonZeroAsTrueAndSaveAsOneOrZero) {
    const std::pair<const char*, bool> cases[] = {
        {"0", false}, {"1", true}, {"2", true}, {"-1", true}};
    TOptions options(kKey, kSection);
    std::vector<TBoolOption*> bools;
    for (const auto& [text, expected] : cases) {
        const std::string name = std::string("Stored ") + text;
        ASSERT_TRUE(SetText(kSectionKey, name, text));
        // Each option's default is the opposite of its expected result, so a passing check cannot
        // come from the default alone.
        bools.push_back(options.AddBool(name, !expected));
    }
    options.LoadAll();
    for (std::size_t k = 0; k < bools.size(); ++k) {
        SCOPED_TRACE(cases[k].first);
        EXPECT_EQ(bools[k]->Value, cases[k].second);
    }
    options.SaveAll();
    for (std::size_t k = 0; k < bools.size(); ++k) {
        SCOPED_TRACE(cases[k].first);
        auto stored = QueryValue(kSectionKey, bools[k]->Name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, REG_SZ);
        // Saved data is text ending in a NUL. For example, "-1" loads as true and is written back
        // as "1\0".
        EXPECT_EQ(stored->data, std::string(cases[k].second ? "1" : "0") + '\0');
    }
}

TEST_F(OptionsTest, LoadAllStopsAtTheFirstNonTextValue) {
    ASSERT_TRUE(SetText(kSectionKey, "First", "11"));
    // Second holds the number 22 as REG_DWORD rather than text, so the int option cannot read it
    // and LoadAll throws at that item.
    ASSERT_TRUE(SetValue(kSectionKey, "Second", REG_DWORD, Bytes({22, 0, 0, 0})));
    ASSERT_TRUE(SetText(kSectionKey, "Third", "33"));
    TOptions options(kKey, kSection);
    TIntOption* first = options.AddInt("First", 1);
    TIntOption* second = options.AddInt("Second", 2);
    TIntOption* third = options.AddInt("Third", 3);
    second->Value = 200;
    third->Value = 300;
    EXPECT_THROW(options.LoadAll(), ERegistryException);
    // First was read before the throw, so items load in the order they were added.
    EXPECT_EQ(first->Value, 11);
    EXPECT_EQ(second->Value, 200); // the failing one and those after it are untouched
    EXPECT_EQ(third->Value, 300);
}

TEST_F(OptionsTest, SaveAllWritesEveryOptionAsTextAndReloads) {
    {
        TOptions options(kKey, kSection);
        // A negative number round-trips through its text form.
        options.AddInt("Int", 0)->Value = -12;
        options.AddBool("Bool", false)->Value = true;
        options.SaveAll();
    }
    TOptions reloaded(kKey, kSection);
    TIntOption* i = reloaded.AddInt("Int", 0);
    TBoolOption* b = reloaded.AddBool("Bool", false);
    reloaded.LoadAll();
    EXPECT_EQ(i->Value, -12);
    EXPECT_TRUE(b->Value);
}

} // namespace
