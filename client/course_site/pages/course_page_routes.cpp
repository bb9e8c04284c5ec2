/*
 * Opens the course pages and the web page on the navigator, and reads back the inputs a page was
 * opened with. Each push makes a QQmlComponent, passes initial properties to navigator.push, and
 * ties the component to the new page so that both go together. Pages opened through pushPage also
 * carry their inputs struct in the pageInputs property, which the reading functions fetch by its
 * exact type. A push can fail, so callers have to test both the route and its page.
 */
#include "course_site/pages/course_page_routes.h"

#include "state/app_session_controller.h"
#include "widgets/root_navigator.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace velmira::course_page_routes {

namespace {

const char *const kInputsProperty = "pageInputs";

NavigatorRoute *pushPage(RootNavigator &navigator, const QString &qmlUrl, const QString &title,
                         const QVariant &inputs, const QString &routeName)
{
    QQmlEngine *engine = qmlEngine(&navigator);
    if (!engine)
        return nullptr;
    auto *component = new QQmlComponent(engine, QUrl(qmlUrl), &navigator);
    // The inputs are there when the page completes: it starts from them.
    NavigatorRoute *route = navigator.push(
        component, {{QStringLiteral("title"), title}, {QString::fromLatin1(kInputsProperty), inputs}}, routeName);
    // The component is deleted here because no page took it over. The route may still be non-null
    // without a page, and is handed back as it is.
    if (!route || !route->page()) {
        delete component;
        return route;
    }
    // From here the page owns the component, so it is freed with the page instead of staying until
    // the navigator is destroyed.
    component->setParent(route->page());
    // Set again after the push so that inputsOf finds the value: on an object that declares no
    // such property, setProperty adds a dynamic one that property() can read.
    route->page()->setProperty(kInputsProperty, inputs);
    return route;
}

} // namespace

NavigatorRoute *pushTimelineDetail(RootNavigator &navigator, TimelineDetailPageInputs inputs)
{
    // Copied out before the move: the order in which arguments are evaluated is not fixed, so
    // reading the name inside the call could meet a moved-from struct.
    const QString title = inputs.item.name;
    return pushPage(navigator, u"qrc:/qt-project.org/imports/Velmira/CoursePages/pages/TimelineDetailPage.qml"_qs,
                    title, QVariant::fromValue(std::move(inputs)), kTimelineDetailRoute);
}

NavigatorRoute *pushFolderDetail(RootNavigator &navigator, FolderDetailPageInputs inputs)
{
    const QString title = inputs.module.name;
    return pushPage(navigator,
                    u"qrc:/qt-project.org/imports/Velmira/CoursePages/pages/FolderDetailPage.qml"_qs,
                    title, QVariant::fromValue(std::move(inputs)), QString());
}

NavigatorRoute *pushCourseDetail(RootNavigator &navigator, CourseDetailPageInputs inputs)
{
    const QString title = inputs.course.fullName;
    return pushPage(navigator, u"qrc:/qt-project.org/imports/Velmira/CoursePages/pages/CourseDetailPage.qml"_qs,
                    title, QVariant::fromValue(std::move(inputs)), kCourseDetailRoute);
}

// Passes plain values instead of an inputs struct. The date lines are worked out once, at the
// push, so the page does not follow later changes to the module.
NavigatorRoute *pushModuleDetail(RootNavigator &navigator, const QString &courseName, const CourseModule &module)
{
    QQmlEngine *engine = qmlEngine(&navigator);
    if (!engine)
        return nullptr;
    auto *component = new QQmlComponent(
        engine, QUrl(u"qrc:/qt-project.org/imports/Velmira/CoursePages/pages/CourseModuleDetailPage.qml"_qs), &navigator);
    NavigatorRoute *route = navigator.push(
        component, {{u"title"_qs, module.name},
                    {u"courseName"_qs, courseName},
                    {u"typeName"_qs, module.moduleName},
                    {u"dateLines"_qs, course_detail::moduleDateLines(module)}});
    if (!route || !route->page()) {
        delete component;
        return route;
    }
    component->setParent(route->page());
    return route;
}

NavigatorRoute *pushWebMirror(RootNavigator &navigator, AppSessionController *session, const QString &title,
                              const QString &url, bool showFileActions, const QString &actionUrl)
{
    QQmlEngine *engine = qmlEngine(&navigator);
    if (!engine)
        return nullptr;
    auto *component =
        new QQmlComponent(engine, QUrl(u"qrc:/qt-project.org/imports/Velmira/Web/pages/WebMirrorPage.qml"_qs), &navigator);
    NavigatorRoute *route = navigator.push(component, {{u"sessionController"_qs, QVariant::fromValue(session)},
                                                       {u"title"_qs, title},
                                                       {u"url"_qs, url},
                                                       {u"showFileActions"_qs, showFileActions},
                                                       {u"actionUrl"_qs, actionUrl}});
    if (!route || !route->page()) {
        delete component;
        return route;
    }
    component->setParent(route->page());
    return route;
}

namespace {

template <typename T>
std::optional<T> inputsOf(const QObject *page)
{
    const QVariant value = page ? page->property(kInputsProperty) : QVariant();
    // The stored type must be exactly T: on a mismatch value<T>() could return a default-built
    // struct and hide that this is another kind of page. A null page gives an invalid QVariant and
    // so ends here too.
    if (value.metaType() != QMetaType::fromType<T>())
        return std::nullopt;
    return value.value<T>();
}

} // namespace

std::optional<TimelineDetailPageInputs> timelineDetailInputs(const QObject *page)
{
    return inputsOf<TimelineDetailPageInputs>(page);
}

std::optional<FolderDetailPageInputs> folderDetailInputs(const QObject *page)
{
    return inputsOf<FolderDetailPageInputs>(page);
}

std::optional<CourseDetailPageInputs> courseDetailInputs(const QObject *page)
{
    return inputsOf<CourseDetailPageInputs>(page);
}

} // namespace velmira::course_page_routes
