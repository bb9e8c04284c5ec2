#pragma once

// Stand-ins for the pages the assistant's hand-offs open that are not built
// yet: MailDetailPage, ComposeMailPage and TaCourseManagerPage. Each is a plain
// page pushed under its route name; what it was opened with is recorded so
// tests can see it, and the page does nothing else.

#include "models/assistant_ta_course_intent.h"
#include "models/mail_models.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace velmira {

class MailService;
class NavigatorRoute;
class RootNavigator;

struct AssistantPageStandInVisit {
    QString routeName; // empty for a page pushed without a name
    QVariantMap inputs;
    std::shared_ptr<MailService> mailService;
    std::optional<MailAccessCredentials> credentials;
    std::optional<MailMessageDetail> mail;
    std::optional<AssistantTaCourseIntent> taCourseIntent;
};

class AssistantPageStandIns {
public:
    // Pushes the stand-in page; nullptr when it could not be made.
    static NavigatorRoute *push(RootNavigator &navigator, AssistantPageStandInVisit visit);
    static const QList<AssistantPageStandInVisit> &visits();
    static void clear();
};

} // namespace velmira
