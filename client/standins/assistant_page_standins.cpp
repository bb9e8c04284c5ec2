/*
 * Pushes a bare QML item in place of a real page and records the visit in one process-wide list.
 * Visits add up until clear() is called, so tests that share a process need to reset it.
 */
#include "standins/assistant_page_standins.h"

#include "widgets/root_navigator.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace velmira {

namespace {

QList<AssistantPageStandInVisit> &log()
{
    static QList<AssistantPageStandInVisit> visits;
    return visits;
}

} // namespace

NavigatorRoute *AssistantPageStandIns::push(RootNavigator &navigator, AssistantPageStandInVisit visit)
{
    QQmlEngine *engine = qmlEngine(&navigator);
    // Returning here, before the list is touched, leaves no visit for a page that had no engine.
    if (!engine)
        return nullptr;
    QQmlComponent component(engine);
    component.setData("import QtQuick\nItem { property string standInRoute }",
                      QUrl(QStringLiteral("qrc:/standins/AssistantPageStandIn.qml")));
    // Copied first, because the visit is moved into the list before the name is used for the push.
    const QString name = visit.routeName;
    log().append(std::move(visit));
    return navigator.push(&component, {{QStringLiteral("standInRoute"), name}}, name);
}

const QList<AssistantPageStandInVisit> &AssistantPageStandIns::visits()
{
    return log();
}

void AssistantPageStandIns::clear()
{
    log().clear();
}

} // namespace velmira
