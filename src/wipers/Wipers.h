// Wipe passes and methods: what a pass writes, the seven standard methods and the
// program-wide catalogue WipeMethods, which owns every method it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum TWipePassKind : std::uint8_t { pkConstant = 0, pkPattern = 1, pkRandom = 2 };

class TWipePass {
public:
    TWipePassKind Kind = pkConstant;
    std::uint8_t Value = 0;
    std::uint8_t RandomLow = 0;
    std::uint8_t RandomHigh = 0;
    std::string Pattern; // bytes; the fill uses it up to its first zero byte
    bool Verify = false;

    void SetConstant(std::uint8_t value);
    void SetRandomRange(std::uint8_t a, std::uint8_t b);
    void SetPattern(const std::string& pattern);
    std::uint8_t RandomBound(std::uint8_t index) const;
};

// Owns its passes, in execution order.
using TWipePassList = std::vector<std::unique_ptr<TWipePass>>;

class TWipeMethod {
public:
    std::string Name;
    std::string Description;
    bool IsStandard = false;
    TWipePassList Passes;

    int PassCount() const;
    int TotalPassCount() const;
    bool HasRandomPass() const;
    TWipePass* GetPass(int index) const;
    TWipePass* AddPass();
    // Hands the method over to WipeMethods (which then owns it) and returns its index.
    // The catalogue must exist (the settings' start-up creates it); without it the method
    // is freed and the result is -1.
    static int AddToCatalogue(std::unique_ptr<TWipeMethod> method);
};

class TWipeMethodList {
public:
    TWipeMethod* GetMethod(int index) const;
    int Count() const;
    int Add(std::unique_ptr<TWipeMethod> method);
    void FreeMethods();

private:
    std::vector<std::unique_ptr<TWipeMethod>> Items;
};

// The catalogue; created and freed by the settings' start-up and shut-down, null otherwise.
extern std::unique_ptr<TWipeMethodList> WipeMethods;

extern const char* const StandardMethodNames[7];
extern const char* const StandardMethodDescriptions[7];

// Builds standard method index (0..6), not yet in the catalogue; null for any other index.
std::unique_ptr<TWipeMethod> CreateStandardMethod(std::uint8_t index);
