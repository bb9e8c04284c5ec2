#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

// Categories carried by WindowsTransactionJournalError. Callers branch on
// them: a busy object may be retried, an identity refusal never is.
inline constexpr std::int32_t kJournalInvalidInput = 0;     // rejected input or document, no Win32 failure
inline constexpr std::int32_t kJournalWin32Failure = 1;     // a Win32 or native call failed
inline constexpr std::int32_t kJournalIdentityRefused = 2;  // reparse point, hard link, or an identity-class Win32 code
inline constexpr std::int32_t kJournalBusy = 3;             // sharing or lock violation

// The error of the handle-relative file operations, the journal document and
// the durable journal. The message never contains the Win32 number; when the
// failure came from a Win32 code, that code is kept in win32Code() as well as
// in the thread's last-error value, because the mingw runtime clears the
// last-error value while it throws the first exception of a process. Code in
// this project reads win32Code().
class WindowsTransactionJournalError : public std::runtime_error {
public:
    WindowsTransactionJournalError(std::int32_t category, const std::string &message, std::uint32_t win32Code = 0);

    std::int32_t category() const noexcept { return m_category; }
    // 0 when no Win32 code was involved.
    std::uint32_t win32Code() const noexcept { return m_win32Code; }

private:
    std::int32_t m_category;
    std::uint32_t m_win32Code;
};

// The category a Win32 failure code falls into.
std::int32_t journalCategoryForWin32Code(std::uint32_t code) noexcept;

// Accepts one Windows path component: not empty, not "." or "..", none of
// \ / : * ? < > | ", and no trailing full stop or space. Throws a category 0
// error otherwise, before any system call can see the name.
void requireSingleComponent(std::u16string_view name);

} // namespace vornel::runtime::internal
