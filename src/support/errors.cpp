// Error codes: the message table and ErrorText.
#include "support/errors.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tvx {

thread_local constinit ErrorCode LastError = 0;

namespace {

struct ErrorMessage {
    ErrorCode Code;
    std::string_view Text;
};

#define TVX_ERROR_MESSAGE(name, code, text) {name, text},
constexpr ErrorMessage AllMessages[] = {TVX_ERROR_CODES(TVX_ERROR_MESSAGE)};
#undef TVX_ERROR_MESSAGE

constexpr std::size_t CountWithText() {
    std::size_t count = 0;
    for (const ErrorMessage& message : AllMessages)
        count += message.Text.empty() ? 0 : 1;
    return count;
}

// The codes that have a message, sorted by code, so a lookup is a binary search.
constexpr auto ErrorMessages = [] {
    std::array<ErrorMessage, CountWithText()> texted{};
    std::size_t next = 0;
    for (const ErrorMessage& message : AllMessages)
        if (!message.Text.empty())
            texted[next++] = message;
    return texted;
}();

constexpr bool IsSortedByCode() {
    for (std::size_t i = 1; i < std::size(AllMessages); ++i) {
        if (AllMessages[i - 1].Code >= AllMessages[i].Code)
            return false;
    }
    return true;
}
static_assert(IsSortedByCode());

} // namespace

std::string ErrorText(ErrorCode code) {
    ErrorCode base = code % SoftErrorOffset;
    auto end = std::end(ErrorMessages);
    auto found = std::lower_bound(std::begin(ErrorMessages), end, base,
                                  [](const ErrorMessage& m, ErrorCode c) { return m.Code < c; });
    if (found != end && found->Code == base)
        return std::string(found->Text);
    // The full code, not its base: a soft code must stay recognisable.
    return "Unknown error code " + std::to_string(code);
}

} // namespace tvx
