#pragma once

#include "pages/mail_avatar_portraits.h"
#include "pages/mail_page.h"
#include "pages/mail_screens.h"
#include "services/mail_sender_avatar_service.h"
#include "support/fake_mail_service.h"

#include <memory>

namespace velmira::test {

// A window whose navigator's home is the mail tab (objectName "mailPage"),
// with the navigator as "navigator"; `themeName` switches light and dark.
inline const char *const kMailTabScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.Mail

Window {
    id: window
    property string themeName: "light"
    width: 1280
    height: 800
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark : AppTheme.light
    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        initialPage: Component {
            Item {
                Rectangle { anchors.fill: parent; color: ZuviTheme.tokens.canvas }
                MailPage {
                    objectName: "mailPage"
                    anchors.fill: parent
                }
            }
        }
    }
}
)QML";

// While it lives, every mail tab reads `service` as the signed-in alice, and
// sender avatars stay drawn (no portrait lookups leave the test).
class FakeMailboxForScreens {
public:
    explicit FakeMailboxForScreens(std::shared_ptr<FakeMailService> service)
    {
        MailAvatarPortraits::setServiceFactory([] { return std::shared_ptr<MailSenderAvatarService>(); });
        setMailServiceFactoryForTesting([service] { return std::static_pointer_cast<MailService>(service); });
        MailPageController::setCredentialsSourceForTesting([]() -> QCoro::Task<std::optional<MailAccessCredentials>> {
            co_return MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("pw"));
        });
    }
    ~FakeMailboxForScreens()
    {
        MailAvatarPortraits::setServiceFactory({});
        setMailServiceFactoryForTesting({});
        MailPageController::setCredentialsSourceForTesting({});
    }
    FakeMailboxForScreens(const FakeMailboxForScreens &) = delete;
    FakeMailboxForScreens &operator=(const FakeMailboxForScreens &) = delete;
};

} // namespace velmira::test
