// The countdown behind the failure hooks: a test names the n-th request from now on, and that
// request fails.
#pragma once

#include <cstdint>

namespace tvx {

// One per kind of request and thread, as thread_local: each side of a test transfer counts its
// own. Constant-initialised, so asking costs a counter step and a compare.
class FailureCountdown {
  public:
    constexpr FailureCountdown() = default;

    // Counts the request; true when it is the chosen one.
    bool Fails() {
        ++made_;
        return failing_ != 0 && made_ == failing_;
    }
    // The n-th request from now on fails (1 is the next one); 0 lets every one through.
    void FailRequest(std::uint64_t n) {
        made_ = 0;
        failing_ = n;
    }
    // Requests counted since the countdown was last set.
    std::uint64_t Made() const { return made_; }

  private:
    std::uint64_t made_ = 0;
    std::uint64_t failing_ = 0;
};

} // namespace tvx
