#include "services/mail_libraries.h"

#include "core/loadable_library.h"

namespace velmira::mail {

namespace {

struct Loaded {
    const MailLibraries *libraries = nullptr;
    QString failure;
};

const Loaded &loaded()
{
    // A function-local static: the first users on several threads load the
    // bridge once.
    static const Loaded bridge = [] {
        Loaded result;
        const auto entry = reinterpret_cast<VelmiraMailLibrariesEntry>(resolveLoadableLibraryEntry(
            QStringLiteral("velmira_mail_bridge"), "velmira_mail_libraries", &result.failure));
        if (entry)
            result.libraries = entry();
        return result;
    }();
    return bridge;
}

} // namespace

const MailLibraries *mailLibraries()
{
    return loaded().libraries;
}

QString mailLibrariesError()
{
    return loaded().failure;
}

} // namespace velmira::mail
