/*
 * Keeps the result of one load, table or failure text, in a function-local static that both
 * accessors read, so a failed load is not retried.
 */
#include "services/mail_libraries.h"

#include "core/loadable_library.h"

namespace velmira::mail {

namespace {

const LoadedTable<MailLibraries> &loaded()
{
    static const LoadedTable<MailLibraries> bridge =
        loadLibraryTable<MailLibraries>(QStringLiteral("velmira_mail_bridge"), "velmira_mail_libraries");
    return bridge;
}

} // namespace

const MailLibraries *mailLibraries()
{
    return loaded().table;
}

QString mailLibrariesError()
{
    return loaded().failure;
}

} // namespace velmira::mail
