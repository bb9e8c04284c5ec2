// The root shell's tabs and the one shown.
#pragma once

#include "core/lifetime.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace velmira {

class PreferenceStore;

// The root shell's tabs, in the order they are shown.
enum class AppTab { home = 0, mail = 1, quorel = 2, schedule = 3, user = 4 };

inline constexpr int kAppTabCount = 5;

// "AppTab." followed by the member's name.
QString appTabName(AppTab tab);
// The tab with that index, none outside 0..4.
std::optional<AppTab> appTabFromIndex(int index);

// The root shell's selected tab (home at every start) and whether its side
// rail is expanded (kept across runs). The entry page resets it when the
// signed-in account changes; the assistant's hand-offs select tabs on it.
class RootShellController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(bool navigationExpanded READ navigationExpanded NOTIFY changed)

public:
    static const QString kNavigationExpandedKey;

    // Hands out the preferences store; may fail, which the controller ignores.
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    explicit RootShellController(PreferencesSource preferences, QObject *parent = nullptr);

    AppTab selectedTab() const { return m_selectedTab; }
    int selectedIndex() const { return int(m_selectedTab); }
    bool navigationExpanded() const { return m_navigationExpanded; }
    // The application's preferences, for the tab pages that keep choices.
    const PreferencesSource &preferencesSource() const { return m_preferences; }

    // Notifies only when the tab changes.
    void selectTab(AppTab tab);
    // Indices outside 0..4 are ignored.
    Q_INVOKABLE void selectIndex(int index);
    Q_INVOKABLE void reset() { selectTab(AppTab::home); }

    // Stores and notifies when the flag changes, then writes it in the
    // background; a failed write is ignored.
    Q_INVOKABLE void setNavigationExpanded(bool expanded);
    Q_INVOKABLE void toggleNavigationExpanded() { setNavigationExpanded(!m_navigationExpanded); }

    // Takes the stored flag when there is one; failures leave the flag.
    QCoro::Task<> restoreNavigationPreference();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> persistNavigationPreference();

    PreferencesSource m_preferences;
    AppTab m_selectedTab = AppTab::home;
    bool m_navigationExpanded = true;
    Lifetime m_lifetime;
};

} // namespace velmira
