/*
 * Holds the selected tab and whether the navigation rail is expanded, emitting changed() only on a
 * real change. Tab selection lives in memory, while the rail flag is also written to the
 * preference store after each change and can be read back from it. Both store operations swallow
 * failures after logging them, so the shell keeps working without a store.
 */
#include "state/root_shell_controller.h"

#include "core/failure_log.h"
#include "core/preference_store.h"

#include <QPointer>

namespace velmira {

const QString RootShellController::kNavigationExpandedKey = QStringLiteral("shell.navigation_expanded.v1");

QString appTabName(AppTab tab)
{
    switch (tab) {
    case AppTab::home:
        return QStringLiteral("AppTab.home");
    case AppTab::mail:
        return QStringLiteral("AppTab.mail");
    case AppTab::quorel:
        return QStringLiteral("AppTab.quorel");
    case AppTab::schedule:
        return QStringLiteral("AppTab.schedule");
    case AppTab::user:
        return QStringLiteral("AppTab.user");
    }
    // Reached only by a value outside the enumerators, which falls back to the home tab's name.
    return QStringLiteral("AppTab.home");
}

std::optional<AppTab> appTabFromIndex(int index)
{
    // Guards the cast below, which would turn any integer into an AppTab. An index of -1 or
    // kAppTabCount gives no tab, and selectIndex then leaves the selection alone.
    if (index < 0 || index >= kAppTabCount)
        return std::nullopt;
    return static_cast<AppTab>(index);
}

RootShellController::RootShellController(PreferencesSource preferences, QObject *parent)
    : QObject(parent), m_preferences(std::move(preferences))
{
}

void RootShellController::selectTab(AppTab tab)
{
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    Q_EMIT changed();
}

void RootShellController::selectIndex(int index)
{
    if (const std::optional<AppTab> tab = appTabFromIndex(index))
        selectTab(*tab);
}

void RootShellController::setNavigationExpanded(bool expanded)
{
    if (expanded == m_navigationExpanded)
        return;
    m_navigationExpanded = expanded;
    Q_EMIT changed();
    // The returned task is dropped on purpose: the coroutine carries on by itself and handles its
    // own exceptions, so the toggle never waits for storage.
    persistNavigationPreference();
}

QCoro::Task<> RootShellController::restoreNavigationPreference()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        if (!m_preferences)
            co_return;
        PreferenceStore *store = co_await m_preferences();
        // The controller may be destroyed during the wait, so the guard is tested before any
        // member is touched.
        if (!alive || !store)
            co_return;
        const std::optional<bool> stored = store->getBool(kNavigationExpandedKey);
        if (stored && *stored != m_navigationExpanded) {
            // Assigned directly rather than through setNavigationExpanded, which would write the
            // value just read back to the store.
            m_navigationExpanded = *stored;
            Q_EMIT changed();
        }
    } catch (...) {
        // The rail keeps its current state.
        logCurrentFailure(lcStorage, QStringLiteral("reading the navigation rail setting"), QtInfoMsg);
    }
}

QCoro::Task<> RootShellController::persistNavigationPreference()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        if (!m_preferences)
            co_return;
        PreferenceStore *store = co_await m_preferences();
        // The flag as it is now, so the last of several quick toggles wins.
        if (!alive || !store)
            co_return;
        // If the rail is expanded and collapsed again before the store arrives, both pending calls
        // write false.
        store->setBool(kNavigationExpandedKey, m_navigationExpanded);
    } catch (...) {
        // Not remembering the rail is not worth a message.
        logCurrentFailure(lcStorage, QStringLiteral("saving the navigation rail setting"), QtInfoMsg);
    }
}

} // namespace velmira
