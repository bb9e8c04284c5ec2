/*
 * Supplies the preference source and the dark-appearance test to both kinds of window; dark means
 * a palette window colour of lightness below 128 on Qt's 0 to 255 scale.
 */
#include "app/window_app_support.h"

#include <QGuiApplication>
#include <QPalette>

namespace velmira::window_app {

std::function<QCoro::Task<PreferenceStore *>()> preferencesSource(PreferenceStore *store)
{
    return [store]() -> QCoro::Task<PreferenceStore *> { co_return store; };
}

bool systemPrefersDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace velmira::window_app
