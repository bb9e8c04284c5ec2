/*
 * Defines the journal error, the sorting of Win32 codes into its categories, and the
 * path-component check that raises it. Codes not listed in the switch count as plain failures.
 */
#include "runtime/transaction_journal_error.h"

namespace vornel::runtime::internal {

WindowsTransactionJournalError::WindowsTransactionJournalError(std::int32_t category, const std::string &message,
                                                               std::uint32_t win32Code)
    : std::runtime_error(message), m_category(category), m_win32Code(win32Code)
{
}

std::int32_t journalCategoryForWin32Code(std::uint32_t code) noexcept
{
    // A sharing violation (32) therefore comes out as busy, while a bad reparse tag (4393) comes
    // out as refused.
    switch (code) {
    case 32: // ERROR_SHARING_VIOLATION
    case 33: // ERROR_LOCK_VIOLATION
        return kJournalBusy;
    case 1920: // ERROR_CANT_ACCESS_FILE
    case 4393: // ERROR_REPARSE_TAG_INVALID
    case 4394: // ERROR_REPARSE_TAG_MISMATCH
        return kJournalIdentityRefused;
    default:
        return kJournalWin32Failure;
    }
}

void requireSingleComponent(std::u16string_view name)
{
    // Emptiness is settled first, because name.back() further down needs at least one character.
    // Every refusal shares the one message, whichever rule the name broke.
    bool ok = !name.empty() && name != u"." && name != u"..";
    if (ok) {
        for (const char16_t c : name) {
            if (c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'|'
                || c == u'"') {
                ok = false;
                break;
            }
        }
    }
    if (ok && (name.back() == u'.' || name.back() == u' '))
        ok = false;
    if (!ok)
        throw WindowsTransactionJournalError(kJournalInvalidInput,
                                             "alternateDataStreamRejected: expected one Windows path component");
}

} // namespace vornel::runtime::internal
