/*
 * Opens the course pages on the navigator and reads back the inputs they were opened with. Both
 * push functions wrap their typed inputs in a QVariant and go through pushPage(), which stores it
 * as a property of the page; the readers unwrap that property and check its type.
 */
#include "standins/course_page_standins.h"

#include "widgets/root_navigator.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace velmira::course_page_routes {

namespace {

// Writing and reading share this name, so a page's QML must use the same one to receive its
// inputs.
const char *const kInputsProperty = "pageInputs";

NavigatorRoute *pushPage(RootNavigator &navigator, const QString &qmlUrl, const QString &title,
                         const QVariant &inputs, const QString &routeName)
{
    QQmlEngine *engine = qmlEngine(&navigator);
    if (!engine)
        return nullptr;
    // The navigator owns the component until there is a page to take it over.
    auto *component = new QQmlComponent(engine, QUrl(qmlUrl), &navigator);
    // The inputs are there when the page completes: it starts from them.
    NavigatorRoute *route = navigator.push(
        component, {{QStringLiteral("title"), title}, {QString::fromLatin1(kInputsProperty), inputs}}, routeName);
    // Without a page the component has nothing to live with and is deleted. The route is returned
    // as it is, so it can be non-null and still have no page.
    if (!route || !route->page()) {
        delete component;
        return route;
    }
    // From here the component is destroyed together with its page.
    component->setParent(route->page());
    // If the page declares no such property, this adds a dynamic one, so inputsOf() can still read
    // the inputs.
    route->page()->setProperty(kInputsProperty, inputs);
    return route;
}

} // namespace

NavigatorRoute *pushTimelineDetail(RootNavigator &navigator, TimelineDetailPageInputs inputs)
{
    // The name is copied before the inputs are moved into the variant.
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

namespace {

template <typename T>
std::optional<T> inputsOf(const QObject *page)
{
    const QVariant value = page ? page->property(kInputsProperty) : QVariant();
    // The type must match exactly, as value() would return a default-built T for an unrelated one.
    // A null page, a missing property or the other page's inputs all give nullopt.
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

} // namespace velmira::course_page_routes
