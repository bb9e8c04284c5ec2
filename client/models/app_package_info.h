#pragma once

#include <QString>

#include <functional>

namespace velmira {

// The installed program's version and build number, as the build stamped
// them (the CMake project version; a fourth version component, or the
// VELMIRA_BUILD_NUMBER setting, is the build number).
struct AppPackageInfo {
    QString version;
    // Text as built in; the update check needs it to read as an integer.
    QString buildNumber;
    // The application's name and its package name (build constants).
    QString applicationName;
    QString packageName;

    // "1.0.0+1".
    QString versionLabel() const { return version + QLatin1Char('+') + buildNumber; }

    // Built into the app-services module, which the build stamps.
    static AppPackageInfo current();
};

// How a service learns the running program's version; tests hand in their
// own. A reader may throw when the information cannot be read.
using AppPackageInfoReader = std::function<AppPackageInfo()>;

} // namespace velmira
