/*
 * Keeps the root shell's navigation state around one fixed table of tabs. The selection itself
 * lives in the shell controller; its change signal leads to ensureSelectedPage, which marks the
 * selected tab as built and then emits this object's own change signal for QML. The controller and
 * the coordinator may be set before start, but the controller is followed only from start on. The
 * assistant reads the selected tab's page type and label through currentPageContext.
 */
#include "pages/root_shell_page.h"

#include <QVariantMap>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>

// The tab pages' own QML modules, imported here so that whatever shows the
// shell has them.
Q_IMPORT_QML_PLUGIN(Velmira_SchedulePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TaCoursesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailWebPlugin)

namespace velmira {

// Rows are looked up by the selected index, not by their `tab` field, so their order must match
// the indexes the shell controller reports.
const std::array<RootShellDestination, kAppTabCount> &RootShellPageState::destinations()
{
    // Material icons: outlined glyphs, and the filled ones for the selected
    // state.
    static const std::array<RootShellDestination, kAppTabCount> table = {{
        {AppTab::home, QStringLiteral("首页"), QStringLiteral("home"), QChar(0xE88A), QChar(0xE88A)},
        {AppTab::mail, QStringLiteral("邮箱"), QStringLiteral("mail"), QChar(0xE0E1), QChar(0xE158)},
        {AppTab::quorel, QStringLiteral("Quorel"), QStringLiteral("quorel"), QChar(0xE80C), QChar(0xE80C)},
        {AppTab::schedule, QStringLiteral("课表"), QStringLiteral("schedule"), QChar(0xE916), QChar(0xE935)},
        {AppTab::user, QStringLiteral("我的"), QStringLiteral("user"), QChar(0xE7FF), QChar(0xE7FD)},
    }};
    return table;
}

RootShellPageState::RootShellPageState(QObject *parent) : QObject(parent) {}

RootShellPageState::~RootShellPageState()
{
    // The coordinator was handed `this` at registration, so the registration has to end before the
    // object does.
    m_registration.dispose();
}

void RootShellPageState::setShellController(RootShellController *shell)
{
    if (m_shell == shell)
        return;
    if (m_shell)
        disconnect(m_shell, nullptr, this, nullptr);
    m_shell = shell;
    // Before start the pointer is only stored, and start makes the connection. Afterwards a new
    // controller's selected page is marked at once, without waiting for its next change.
    if (m_started && m_shell) {
        connect(m_shell, &RootShellController::changed, this, &RootShellPageState::ensureSelectedPage);
        ensureSelectedPage();
    }
    Q_EMIT shellControllerChanged();
    Q_EMIT changed();
}

void RootShellPageState::setContextCoordinator(AssistantContextCoordinator *coordinator)
{
    // Null is ignored and leaves the current registration standing; the same coordinator is not
    // registered twice.
    if (!coordinator || coordinator == m_registration.coordinator())
        return;
    m_registration.dispose();
    m_registration = registerCurrentPage(*coordinator, this);
    Q_EMIT contextCoordinatorChanged();
}

int RootShellPageState::selectedIndex() const
{
    return m_shell ? m_shell->selectedIndex() : 0;
}

void RootShellPageState::start()
{
    if (m_started)
        return;
    m_started = true;
    if (m_shell)
        connect(m_shell, &RootShellController::changed, this, &RootShellPageState::ensureSelectedPage);
    ensureSelectedPage();
}

void RootShellPageState::ensureSelectedPage()
{
    // Addresses both arrays directly, so the index must lie between 0 and kAppTabCount - 1.
    const size_t index = size_t(selectedIndex());
    if (!m_built[index]) {
        m_built[index] = true;
        ++m_buildCounts[index];
    }
    // Emitted for a page built earlier too, because the selected index has changed even then.
    Q_EMIT changed();
}

QVariantList RootShellPageState::builtPagesVariant() const
{
    QVariantList built;
    for (bool b : m_built)
        built.append(b);
    return built;
}

QVariantList RootShellPageState::destinationsVariant() const
{
    QVariantList list;
    for (const RootShellDestination &destination : destinations()) {
        list.append(QVariantMap{
            {QStringLiteral("label"), destination.label},
            {QStringLiteral("icon"), QString(destination.icon)},
            {QStringLiteral("selectedIcon"), QString(destination.selectedIcon)},
        });
    }
    return list;
}

AssistantCurrentPageContext RootShellPageState::currentPageContext() const
{
    const RootShellDestination &destination = destinations()[size_t(selectedIndex())];
    return {destination.pageType, destination.label, QString(), QString()};
}

bool RootShellPageState::useSideRail(double width)
{
    // NaN fails every comparison, so it needs its own test to get the rail.
    return std::isnan(width) || width > 699;
}

bool RootShellPageState::railCanExpand(double width)
{
    return !std::isnan(width) && width >= 1100;
}

bool RootShellPageState::railExpanded(double width, bool storedFlag)
{
    // At a width of 800 the rail shows but stays collapsed, whatever the stored flag says.
    return railCanExpand(width) && storedFlag;
}

} // namespace velmira
