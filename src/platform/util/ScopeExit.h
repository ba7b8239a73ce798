// Runs a function when its scope ends, also when it ends by an exception: the one guard for
// a clean-up that has no owner class of its own (restoring a flag, closing a handle, noting
// the end of a run).
#pragma once

#include <utility>

template <typename Function>
class ScopeExit {
public:
    explicit ScopeExit(Function function) : function_(std::move(function)) {}
    ~ScopeExit() {
        if (active_) {
            function_();
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // The clean-up is no longer needed (its work was handed on or done another way).
    void Release() { active_ = false; }

private:
    Function function_;
    bool active_ = true;
};
