/*
 * Models wipe passes and methods and builds the seven built-in methods from constant tables. A
 * TWipeMethod owns its TWipePass objects in the order they run, and the global WipeMethods list
 * owns whole methods. Pointers returned by GetPass, AddPass and GetMethod stay valid only while
 * their owner holds the object. CreateStandardMethod turns each table row into a pass through
 * SetConstant, SetRandomRange or SetPattern and returns the method unowned. AddToCatalogue then
 * moves it into WipeMethods.
 */
#include "wipers/Wipers.h"

#include <utility>

// Null until assigned; AddToCatalogue refuses methods while it is null.
std::unique_ptr<TWipeMethodList> WipeMethods;

// Clears Pattern so a pass switched from pattern to constant keeps no old bytes; RandomLow and
// RandomHigh are left as they were.
void TWipePass::SetConstant(std::uint8_t value) {
    Kind = pkConstant;
    Value = value;
    Pattern.clear();
}

void TWipePass::SetRandomRange(std::uint8_t a, std::uint8_t b) {
    // A range of one value is a constant pass; this keeps RandomHigh > RandomLow for
    // every random pass, which the fill relies on.
    if (a == b) {
        SetConstant(a);
        return;
    }
    Kind = pkRandom;
    // The bounds are ordered whatever the argument order: (0xFF, 0x10) stores low 0x10 and high
    // 0xFF.
    RandomLow = a < b ? a : b;
    RandomHigh = a < b ? b : a;
    Pattern.clear();
}

// Leaves Value and the random bounds untouched; only Kind tells which of them apply.
void TWipePass::SetPattern(const std::string& pattern) {
    Kind = pkPattern;
    Pattern = pattern;
}

// Index 0 gives the low bound, 1 the high one, and any other index 0.
std::uint8_t TWipePass::RandomBound(std::uint8_t index) const {
    switch (index) {
    case 0:
        return RandomLow;
    case 1:
        return RandomHigh;
    default:
        return 0;
    }
}

int TWipeMethod::PassCount() const {
    return static_cast<int>(Passes.size());
}

// A verified pass counts twice. Standard method 3 (two verified passes) has PassCount 2 and
// TotalPassCount 4, and method 4 (seven passes, the last verified) has 7 and 8.
int TWipeMethod::TotalPassCount() const {
    int total = 0;
    for (const auto& pass : Passes) {
        total += pass->Verify ? 2 : 1;
    }
    return total;
}

bool TWipeMethod::HasRandomPass() const {
    for (const auto& pass : Passes) {
        if (pass->Kind == pkRandom) {
            return true;
        }
    }
    return false;
}

// Returns null for an out-of-range index instead of throwing; the method keeps ownership of the
// pass.
TWipePass* TWipeMethod::GetPass(int index) const {
    if (index < 0 || index >= PassCount()) {
        return nullptr;
    }
    return Passes[static_cast<std::size_t>(index)].get();
}

// The new pass starts from TWipePass's member defaults: a constant 0x00 pass without verify.
TWipePass* TWipeMethod::AddPass() {
    Passes.push_back(std::make_unique<TWipePass>());
    return Passes.back().get();
}

int TWipeMethod::AddToCatalogue(std::unique_ptr<TWipeMethod> method) {
    if (!WipeMethods || !method) {
        return -1; // no catalogue yet: the method is freed here, as nobody else owns it
    }
    return WipeMethods->Add(std::move(method));
}

TWipeMethod* TWipeMethodList::GetMethod(int index) const {
    if (index < 0 || index >= Count()) {
        return nullptr;
    }
    return Items[static_cast<std::size_t>(index)].get();
}

int TWipeMethodList::Count() const {
    return static_cast<int>(Items.size());
}

// Returns the new method's index, which equals the count before the add; the list takes ownership.
int TWipeMethodList::Add(std::unique_ptr<TWipeMethod> method) {
    Items.push_back(std::move(method));
    return Count() - 1;
}

// Destroys every method, so pointers obtained earlier from GetMethod or GetPass dangle afterwards.
void TWipeMethodList::FreeMethods() {
    Items.clear();
}

const char* const StandardMethodNames[7] = {
    "Quick Wiping (One Pass/No Check)", "Quick Wiping (One Pass/Check)",
    "Quick Wiping (Random Pass)",       "Stop Software Recovery Tools",
    "Stop Hardware Recovery (DoD)",     "3+7+3 Beyond DoD Standards",
    "Stop Hardware Recovery (Gutmann)",
};

const char* const StandardMethodDescriptions[7] = {
    "One pass wiping (with zeroes). The pass is not checked. This is the fastest but the least "
    "secure method. Do NOT use this method to wipe data stored on compressed drives.",

    "One pass wiping (with zeroes). The pass is checked. Fast but not very secure. Do NOT use "
    "this method to wipe data stored on compressed drives.",

    "One pass wiping (with random patterns). The pass is checked. Fast but not very secure. It "
    "can be used to wipe data on compressed drives.",

    "Two pass wiping (one pass with random numbers and one pass with zeroes). Both passes are "
    "checked. Recommended if you only want to stop software recovery tools. Works with files on "
    "compressed drives.",

    "Designed to stop hardware recovery tools, matching the U.S. Department of Defence "
    "recommendations DoD 5220.22-M. It is a 7 pass extended character rotation wipe method. The "
    "last pass (with random patterns) is checked. For compressed drives , you should use the "
    "\"3+7+3 Beyond DoD Standards\" method.",

    "A secure (but slower) 13 pass wipe method, exceeding the U.S. Department of Defence (DoD) "
    "standards. The first 3 passes are with random patterns, the next 7 passes are the standard "
    "passes from the DoD standard and the last 3 passes are with random patterns. The last pass "
    "is checked. It can be used to wipe data on compressed drives.",

    // U+2019 (right single quotation mark) in UTF-8 after "Gutmann".
    "A highly secure (but slow) 35 pass wipe method, based on Peter Gutmann\xE2\x80\x99s paper "
    "\"Secure Deletion of Data from Magnetic and Solid-State Memory\". The method is designed to "
    "erase data regardless of the disk raw encoding. It effectively removes the magnetic "
    "remnants from disk, preventing hardware recovery tools from restoring any data. It can be "
    "used to wipe data on compressed drives.",
};

namespace {

// One pass of a standard method: 'C' constant, 'R' random 0x00..0xFF, 'P' pattern.
struct StandardPass {
    char kind;
    // Pattern strings are passed on as C strings, so they must hold no zero byte. A constant's
    // single byte may be zero, because only value[0] is read.
    const char* value; // 'C': one byte; 'P': the pattern bytes; 'R': unused
    bool verify;
};

#define ZERO                                                                                       \
    { 'C', "\x00", false }
#define ONES                                                                                       \
    { 'C', "\xFF", false }
#define RND                                                                                        \
    { 'R', "", false }
#define RND_V                                                                                      \
    { 'R', "", true }

// Each MethodN table lists the passes of standard index N in run order. Its length matches the
// pass count its description gives, such as 13 for index 5 and 35 for index 6.
constexpr StandardPass Method0[] = {ZERO};
constexpr StandardPass Method1[] = {{'C', "\x00", true}};
constexpr StandardPass Method2[] = {RND_V};
constexpr StandardPass Method3[] = {RND_V, {'C', "\x00", true}};
constexpr StandardPass Method4[] = {ZERO, ONES, ZERO, ONES, ZERO, ONES, RND_V};
constexpr StandardPass Method5[] = {RND,  RND,  RND, ZERO, ONES, ZERO, ONES,
                                    ZERO, ONES, RND, RND,  RND,  RND_V};
constexpr StandardPass Method6[] = {
    RND,
    RND,
    RND,
    RND,
    {'C', "\x55", false},
    {'C', "\xAA", false},
    {'P', "\x92\x49\x24", false},
    {'P', "\x49\x24\x92", false},
    {'P', "\x24\x92\x49", false},
    ZERO,
    {'C', "\x11", false},
    {'C', "\x22", false},
    {'C', "\x33", false},
    {'C', "\x44", false},
    {'C', "\x55", false},
    {'C', "\x66", false},
    {'C', "\x77", false},
    {'C', "\x88", false},
    {'C', "\x99", false},
    {'C', "\xAA", false},
    {'C', "\xBB", false},
    {'C', "\xCC", false},
    {'C', "\xDD", false},
    {'C', "\xEE", false},
    ONES,
    {'P', "\x92\x49\x24", false},
    {'P', "\x49\x24\x92", false},
    {'P', "\x24\x92\x49", false},
    {'P', "\x6D\xB6\xDB", false},
    {'P', "\xB6\xDB\x6D", false},
    {'P', "\xDB\x6D\xB6", false},
    RND,
    RND,
    RND,
    RND,
};

#undef ZERO
#undef ONES
#undef RND
#undef RND_V

struct PassTable {
    const StandardPass* passes;
    std::size_t count;
};

// Deduces N from the array, so editing a MethodN table changes its count with no second place to
// update.
template <std::size_t N> constexpr PassTable Table(const StandardPass (&passes)[N]) {
    return {passes, N};
}

// Row i belongs to StandardMethodNames[i] and StandardMethodDescriptions[i], so all three arrays
// must stay in the same order.
constexpr PassTable StandardPassTables[7] = {Table(Method0), Table(Method1), Table(Method2),
                                             Table(Method3), Table(Method4), Table(Method5),
                                             Table(Method6)};

} // namespace

std::unique_ptr<TWipeMethod> CreateStandardMethod(std::uint8_t index) {
    // Any index from 7 to 255 returns null.
    if (index >= 7) {
        return nullptr;
    }
    auto method = std::make_unique<TWipeMethod>();
    method->Name = StandardMethodNames[index];
    method->Description = StandardMethodDescriptions[index];
    method->IsStandard = true;
    const PassTable& table = StandardPassTables[index];
    for (std::size_t i = 0; i < table.count; ++i) {
        const StandardPass& entry = table.passes[i];
        TWipePass* pass = method->AddPass();
        switch (entry.kind) {
        case 'C':
            pass->SetConstant(static_cast<std::uint8_t>(entry.value[0]));
            break;
        // Every standard random pass covers the full byte range 0x00..0xFF.
        case 'R':
            pass->SetRandomRange(0x00, 0xFF);
            break;
        // Any other kind, which is 'P' in the tables, becomes a pattern pass.
        default:
            pass->SetPattern(entry.value);
            break;
        }
        // Set after the Set* call, none of which touches Verify.
        pass->Verify = entry.verify;
    }
    return method;
}
