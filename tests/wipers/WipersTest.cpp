#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A pass as text: "C00" constant, "R" random 0x00..0xFF, "P924924" pattern; a trailing
// "v" marks a verified pass. Anything unexpected (other random bounds, a pattern left on
// a constant pass) shows up in the text.
std::string Describe(const TWipePass& pass) {
    // Eight bytes hold each piece printed from byte values, at most "XX-XX" plus the terminator.
    char buf[8];
    std::string text;
    switch (pass.Kind) {
    case pkConstant:
        std::snprintf(buf, sizeof buf, "C%02X", pass.Value);
        text = buf;
        break;
    case pkRandom:
        text = "R";
        // Bounds of 0x00..0xFF print as a bare "R"; any other bounds are appended, e.g. "R10-90".
        if (pass.RandomLow != 0x00 || pass.RandomHigh != 0xFF) {
            std::snprintf(buf, sizeof buf, "%02X-%02X", pass.RandomLow, pass.RandomHigh);
            text += buf;
        }
        break;
    case pkPattern:
        text = "P";
        // Reading through unsigned char keeps a byte such as 0x92 from turning negative, which
        // would print as a sign-extended value instead of two digits.
        for (unsigned char c : pass.Pattern) {
            std::snprintf(buf, sizeof buf, "%02X", c);
            text += buf;
        }
        break;
    }
    // A pattern left on a non-pattern pass is marked, so a setter that does not clear it makes the
    // comparison fail.
    if (pass.Kind != pkPattern && !pass.Pattern.empty()) {
        text += "+pattern";
    }
    if (pass.Verify) {
        text += "v";
    }
    return text;
}

std::vector<std::string> Describe(const TWipeMethod& method) {
    std::vector<std::string> passes;
    for (int i = 0; i < method.PassCount(); ++i) {
        passes.push_back(Describe(*method.GetPass(i)));
    }
    return passes;
}

struct StandardCase {
    const char* name;
    std::vector<std::string> passes;
    int verified;
    int totalPassCount;
    bool hasRandomPass;
};

// Rows in index order for CreateStandardMethod. totalPassCount is the number of passes plus the
// number of verified ones, e.g. 7 + 1 = 8 for index 4 and 35 + 0 = 35 for index 6.
const StandardCase StandardCases[7] = {
    {"Quick Wiping (One Pass/No Check)", {"C00"}, 0, 1, false},
    {"Quick Wiping (One Pass/Check)", {"C00v"}, 1, 2, false},
    {"Quick Wiping (Random Pass)", {"Rv"}, 1, 2, true},
    {"Stop Software Recovery Tools", {"Rv", "C00v"}, 2, 4, true},
    {"Stop Hardware Recovery (DoD)", {"C00", "CFF", "C00", "CFF", "C00", "CFF", "Rv"}, 1, 8, true},
    {"3+7+3 Beyond DoD Standards",
     {"R", "R", "R", "C00", "CFF", "C00", "CFF", "C00", "CFF", "R", "R", "R", "Rv"},
     1,
     14,
     true},
    {"Stop Hardware Recovery (Gutmann)",
     {"R",       "R",       "R",       "R",       "C55", "CAA", "P924924", "P492492", "P249249",
      "C00",     "C11",     "C22",     "C33",     "C44", "C55", "C66",     "C77",     "C88",
      "C99",     "CAA",     "CBB",     "CCC",     "CDD", "CEE", "CFF",     "P924924", "P492492",
      "P249249", "P6DB6DB", "PB6DB6D", "PDB6DB6", "R",   "R",   "R",       "R"},
     0,
     35,
     true},
};

class StandardMethodTest : public ::testing::TestWithParam<int> {};

TEST_P(StandardMethodTest, BuildsTheTableOfPassesAndCounts) {
    const int index = GetParam();
    const StandardCase& expected = StandardCases[index];
    auto method = CreateStandardMethod(static_cast<std::uint8_t>(index));
    ASSERT_NE(method, nullptr);

    EXPECT_EQ(method->Name, expected.name);
    // The name must also match the exported name table at the same index.
    EXPECT_EQ(method->Name, StandardMethodNames[index]);
    EXPECT_EQ(method->Description, StandardMethodDescriptions[index]);
    EXPECT_TRUE(method->IsStandard);
    EXPECT_EQ(Describe(*method), expected.passes);

    int verified = 0;
    for (int i = 0; i < method->PassCount(); ++i) {
        verified += method->GetPass(i)->Verify ? 1 : 0;
    }
    EXPECT_EQ(method->PassCount(), static_cast<int>(expected.passes.size()));
    EXPECT_EQ(verified, expected.verified);
    EXPECT_EQ(method->TotalPassCount(), expected.totalPassCount);
    EXPECT_EQ(method->HasRandomPass(), expected.hasRandomPass);
}

// Range(0, 7) excludes 7, so the parameters cover indices 0..6.
INSTANTIATE_TEST_SUITE_P(AllSeven, StandardMethodTest, ::testing::Range(0, 7));

TEST(StandardMethodTexts, KeepTheirExactCharacters) {
    // The Gutmann description carries U+2019 in UTF-8, not the single code-page byte 0x92.
    const std::string gutmann = StandardMethodDescriptions[6];
    EXPECT_NE(gutmann.find("Peter Gutmann\xE2\x80\x99s paper \"Secure Deletion of Data from "
                           "Magnetic and Solid-State Memory\". The method"),
              std::string::npos);
    // The plain-apostrophe spelling must be absent, so a conversion of the text to single-byte
    // characters is caught.
    EXPECT_EQ(gutmann.find("Gutmann's"), std::string::npos);

    const std::string dod = StandardMethodDescriptions[4];
    // The space before the comma belongs to the expected text and must be kept.
    EXPECT_NE(dod.find("For compressed drives , you should use the \"3+7+3 Beyond DoD "
                       "Standards\" method."),
              std::string::npos);
    EXPECT_EQ(dod.back(), '.');

    EXPECT_EQ(std::string(StandardMethodDescriptions[0]),
              "One pass wiping (with zeroes). The pass is not checked. This is the fastest but "
              "the least secure method. Do NOT use this method to wipe data stored on "
              "compressed drives.");
    // No description contains a doubled space or a line break, so each is one continuous line.
    for (int i = 0; i < 7; ++i) {
        const std::string text = StandardMethodDescriptions[i];
        EXPECT_EQ(text.find("  "), std::string::npos) << "method " << i;
        EXPECT_EQ(text.find('\n'), std::string::npos) << "method " << i;
    }
}

TEST(StandardMethod, IndexOutsideTheSevenGivesNothing) {
    // Any index from 7 up gives null; 255 is the largest value a std::uint8_t can hold.
    EXPECT_EQ(CreateStandardMethod(7), nullptr);
    EXPECT_EQ(CreateStandardMethod(255), nullptr);
}

TEST(WipePass, StartsAsAZeroConstantPass) {
    TWipePass pass;
    EXPECT_EQ(pass.Kind, pkConstant);
    EXPECT_EQ(pass.Value, 0);
    EXPECT_EQ(pass.RandomLow, 0);
    EXPECT_EQ(pass.RandomHigh, 0);
    EXPECT_TRUE(pass.Pattern.empty());
    EXPECT_FALSE(pass.Verify);
}

TEST(WipePass, RandomRangeOfOneValueIsAConstant) {
    TWipePass pass;
    pass.SetPattern("\x01\x02");
    // A range of one value turns the pass into constant 7 and drops the pattern set before.
    pass.SetRandomRange(7, 7);
    EXPECT_EQ(pass.Kind, pkConstant);
    EXPECT_EQ(pass.Value, 7);
    EXPECT_TRUE(pass.Pattern.empty());
}

TEST(WipePass, RandomRangeOrdersItsBounds) {
    TWipePass pass;
    pass.SetConstant(0x42);
    pass.SetPattern("ab");
    // Bounds given high-first are swapped. Value keeps 0x42 from the earlier SetConstant, and the
    // pattern is cleared.
    pass.SetRandomRange(0xFF, 0x00);
    EXPECT_EQ(pass.Kind, pkRandom);
    EXPECT_EQ(pass.RandomLow, 0x00);
    EXPECT_EQ(pass.RandomHigh, 0xFF);
    EXPECT_EQ(pass.Value, 0x42); // left as it was
    EXPECT_TRUE(pass.Pattern.empty());
    // RandomBound(0) is the low bound, RandomBound(1) the high bound, and any other index gives 0.
    EXPECT_EQ(pass.RandomBound(0), 0x00);
    EXPECT_EQ(pass.RandomBound(1), 0xFF);
    EXPECT_EQ(pass.RandomBound(2), 0);
    EXPECT_EQ(pass.RandomBound(255), 0);
}

TEST(WipePass, SettersLeaveTheOtherFieldsAlone) {
    TWipePass pass;
    pass.SetRandomRange(0x10, 0x20);
    // SetPattern keeps the random bounds set before; the later SetConstant clears the pattern but
    // also leaves the bounds.
    pass.SetPattern(std::string("\x92\x49\x24"));
    EXPECT_EQ(pass.Kind, pkPattern);
    EXPECT_EQ(pass.Pattern, "\x92\x49\x24");
    EXPECT_EQ(pass.RandomLow, 0x10);
    EXPECT_EQ(pass.RandomHigh, 0x20);

    pass.SetConstant(0xAA);
    EXPECT_EQ(pass.Kind, pkConstant);
    EXPECT_EQ(pass.Value, 0xAA);
    EXPECT_TRUE(pass.Pattern.empty());
    EXPECT_EQ(pass.RandomLow, 0x10); // bounds are left as they are
    EXPECT_EQ(pass.RandomHigh, 0x20);
}

TEST(WipeMethod, EmptyMethodAndPassIndexBounds) {
    TWipeMethod method;
    EXPECT_TRUE(method.Name.empty());
    EXPECT_TRUE(method.Description.empty());
    EXPECT_FALSE(method.IsStandard);
    EXPECT_EQ(method.PassCount(), 0);
    EXPECT_EQ(method.TotalPassCount(), 0);
    EXPECT_FALSE(method.HasRandomPass());
    EXPECT_EQ(method.GetPass(0), nullptr);

    TWipePass* first = method.AddPass();
    TWipePass* second = method.AddPass();
    second->Verify = true;
    // The pointer from the first AddPass still refers to pass 0 after the second AddPass.
    EXPECT_EQ(method.GetPass(0), first);
    EXPECT_EQ(method.GetPass(1), second);
    EXPECT_EQ(method.GetPass(-1), nullptr);
    EXPECT_EQ(method.GetPass(method.PassCount()), nullptr);
    // Two passes plus one verified pass: 2 + 1 = 3.
    EXPECT_EQ(method.TotalPassCount(), 3);
    EXPECT_EQ(Describe(*first), "C00"); // AddPass gives a default pass
}

// The catalogue is a global: each test starts and ends without one.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { WipeMethods.reset(); }
    void TearDown() override { WipeMethods.reset(); }
};

TEST_F(CatalogueTest, HoldsTheStandardMethodsInIndexOrder) {
    WipeMethods = std::make_unique<TWipeMethodList>();
    for (std::uint8_t i = 0; i < 7; ++i) {
        // AddToCatalogue returns the index of the added method, so standard method i lands at
        // index i.
        EXPECT_EQ(TWipeMethod::AddToCatalogue(CreateStandardMethod(i)), i);
    }
    ASSERT_EQ(WipeMethods->Count(), 7);
    ASSERT_NE(WipeMethods->GetMethod(3), nullptr);
    EXPECT_EQ(WipeMethods->GetMethod(3)->Name, "Stop Software Recovery Tools");
    EXPECT_EQ(WipeMethods->GetMethod(-1), nullptr);
    EXPECT_EQ(WipeMethods->GetMethod(7), nullptr);

    auto user = std::make_unique<TWipeMethod>();
    user->Name = "Mine";
    // A user method is appended after the seven standard ones, at index 7.
    EXPECT_EQ(TWipeMethod::AddToCatalogue(std::move(user)), 7);
    EXPECT_EQ(WipeMethods->GetMethod(7)->Name, "Mine");
    EXPECT_FALSE(WipeMethods->GetMethod(7)->IsStandard);

    // FreeMethods empties the list but keeps the catalogue object itself.
    WipeMethods->FreeMethods();
    EXPECT_EQ(WipeMethods->Count(), 0);
    EXPECT_EQ(WipeMethods->GetMethod(0), nullptr);
}

TEST_F(CatalogueTest, AddingWithoutACatalogueIsRefused) {
    // With no catalogue, adding returns -1 and does not create a catalogue.
    EXPECT_EQ(TWipeMethod::AddToCatalogue(CreateStandardMethod(0)), -1);
    EXPECT_EQ(WipeMethods, nullptr);
}

} // namespace
