// The one owner of an open registry key: move-only, closes the key on destruction. A
// borrowed key (a view's own key, a root) is used through the same type and never closed.
#pragma once

#include "platform/registry/Registry.h"

#include <utility>

class UniqueRegKey {
public:
    UniqueRegKey() = default;
    explicit UniqueRegKey(HKEY key) : key_(key), owned_(key != nullptr) {}
    static UniqueRegKey Borrow(HKEY key) {
        UniqueRegKey borrowed;
        borrowed.key_ = key;
        return borrowed;
    }
    ~UniqueRegKey() { Reset(); }
    UniqueRegKey(UniqueRegKey&& other) noexcept
        : key_(std::exchange(other.key_, nullptr)), owned_(std::exchange(other.owned_, false)) {}
    UniqueRegKey& operator=(UniqueRegKey&& other) noexcept {
        if (this != &other) {
            Reset();
            key_ = std::exchange(other.key_, nullptr);
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    UniqueRegKey(const UniqueRegKey&) = delete;
    UniqueRegKey& operator=(const UniqueRegKey&) = delete;

    HKEY Get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    // Closes an owned key and takes key (owned).
    void Reset(HKEY key = nullptr) {
        if (key_ != nullptr && owned_) {
            RegCloseKey(key_);
        }
        key_ = key;
        owned_ = key != nullptr;
    }

private:
    HKEY key_ = nullptr;
    bool owned_ = false;
};
