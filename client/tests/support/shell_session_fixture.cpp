/*
 * Builds the fake peers a main-window session runs over and makes sessions on top of them. The
 * constructor registers two accounts on the fake course site and installs one shared fake mailbox,
 * which the destructor takes out again. Each makeSession() call builds new services over the same
 * clock, preferences and secure storage, so an account put there by saveAccount() is in place for
 * sessions made later.
 */
#include "support/shell_session_fixture.h"

#include "mail/pages/mail_page.h"

#include "services/credential_store.h"
#include "support/session_services.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velmira::test {

const QString ShellSessionPeers::kSite = QStringLiteral("https://quorel.zuvi.test");
const QString ShellSessionPeers::kGateway = QStringLiteral("https://gateway.zuvi.test:6538");
const QString ShellSessionPeers::kUser = QStringLiteral("2023001");
const QString ShellSessionPeers::kPassword = QStringLiteral("secret pass");
const QString ShellSessionPeers::kOtherUser = QStringLiteral("2023002");
const QString ShellSessionPeers::kOtherPassword = QStringLiteral("other");

ShellSessionPeers::ShellSessionPeers()
    : site(web, kSite), gateway(web, kGateway), secure(std::make_shared<FakeSecureStore>()),
      mis(std::make_shared<FakeZuviMisClient>()), notifications(std::make_shared<FakeLocalNotifications>()),
      mail(std::make_shared<FakeMailService>())
{
    // The factory captures the shared pointer, not `this`, so it holds its own share of the
    // mailbox.
    setMailServiceFactoryForTesting([mail = mail] { return std::static_pointer_cast<MailService>(mail); });
    site.addUser(kUser, {kPassword, QStringLiteral("tok-1"), QStringLiteral("李雷"), 42});
    site.addUser(kOtherUser, {kOtherPassword, QStringLiteral("tok-2"), QStringLiteral("韩梅梅"), 43});
    const auto emptyList = [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
        return QJsonValue(QJsonArray{});
    };
    site.onFunction(QStringLiteral("core_enrol_get_users_courses"), emptyList);
    site.onFunction(QStringLiteral("core_course_get_recent_courses"), emptyList);
}

ShellSessionPeers::~ShellSessionPeers()
{
    setMailServiceFactoryForTesting({});
}

std::unique_ptr<AppSessionController> ShellSessionPeers::makeSession()
{
    AppSessionController::Services services =
        sessionServicesOver({kSite, kGateway, clock, preferences, secure, mis, *notifications},
                            AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")});
    // Only the credential store moves to `accountStore`; the other services, usage sync among
    // them, stay on `secure`.
    if (accountStore)
        services.credentials =
            std::make_shared<SecureCredentialStore>(accountStore, nativeMethodChannel(kCredentialStoreChannel));
    return std::make_unique<AppSessionController>(AppSessionScope::app, std::move(services));
}

void ShellSessionPeers::saveAccount(const QString &username, const QString &password)
{
    // Goes to `secure` even when `accountStore` is set, although makeSession() then points the
    // credential store at `accountStore`.
    secure->entries().insert(QStringLiteral("zuvi.credentials.v1"),
                             SecureCredentialStore::encodeCredentials(StoredCredentials{username, password}));
}

} // namespace velmira::test
