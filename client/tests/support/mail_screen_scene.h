#pragma once

#include "mail/pages/mail_avatar_portraits.h"
#include "mail/pages/mail_page.h"
#include "mail/pages/mail_page_controller.h"
#include "mail/services/mail_sender_avatar_service.h"
#include "support/fake_mail_service.h"
#include "support/qml_scene.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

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

// The light mail tab (objectName "mailPage") whose radar is kept by
// `coordinator`.
inline QmlScene makeMailTabWithRadar(QObject *coordinator)
{
    return makeQmlScene("import QtQuick\nimport Velmira.Theme\nimport Velmira.ShellCore\nimport Velmira.Mail\n"
                        "Window { id: window; width: 1280; height: 800; property var radarCoordinator: null\n"
                        "  ZuviTheme.theme: AppTheme.light\n"
                        "  RootNavigator { anchors.fill: parent; initialPage: Component { Item {\n"
                        "    MailPage { objectName: 'mailPage'; anchors.fill: parent;"
                        " mailRadarCoordinator: window.radarCoordinator } } } } }",
                        {{QStringLiteral("radarCoordinator"), QVariant::fromValue(coordinator)}});
}

// While it lives, every mail tab reads `service` as the signed-in alice (or
// `credentials`), and sender avatars stay drawn (no portrait lookups leave
// the test). The service may be a fake or the real engine against Dovecot.
class FakeMailboxForScreens {
public:
    explicit FakeMailboxForScreens(
        std::shared_ptr<MailService> service,
        MailAccessCredentials credentials = MailAccessCredentials::fromUserId(QStringLiteral("alice"),
                                                                              QStringLiteral("pw")))
    {
        MailAvatarPortraits::setServiceFactory([] { return std::shared_ptr<MailSenderAvatarService>(); });
        setMailServiceFactoryForTesting([service] { return service; });
        MailPageController::setCredentialsSourceForTesting(
            [credentials]() -> QCoro::Task<std::optional<MailAccessCredentials>> {
                std::optional<MailAccessCredentials> signedIn = credentials;
                co_return signedIn;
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

// One notch of a mouse wheel turned towards the user over the middle of
// `item`, as the window receives it; events are then let through. Flickable
// drops a wheel event whose time stamp does not move on, so each gets the
// real time.
inline void wheelDown(QQuickWindow *window, QQuickItem *item)
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    event.setTimestamp(ulong(1000 + clock.elapsed()));
    QCoreApplication::sendEvent(window, &event);
    QTest::qWait(16);
}

// The index of the list row at `y` pixels below the list's top edge, or -1.
inline int listIndexAt(QQuickItem *list, qreal y)
{
    int index = -1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, list->width() / 2),
                              Q_ARG(qreal, list->property("contentY").toReal() + y));
    return index;
}

} // namespace velmira::test
