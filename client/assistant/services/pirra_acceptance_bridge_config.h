#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmira {

// Where the local acceptance bridge for automated assistant tests writes its
// discovery file. A bridge exists only when the environment asks for one.
struct PirraAcceptanceBridgeConfig {
    static constexpr QStringView kArgumentPrefix = u"--pirra-acceptance-bridge=";
    static constexpr QStringView kEnabledVariable = u"PIRRA_ACCEPTANCE_BRIDGE_ENABLED";
    static constexpr QStringView kDiscoveryFileVariable = u"PIRRA_ACCEPTANCE_DISCOVERY_FILE";
    static constexpr QStringView kDefaultFileName = u"zuvi-pirra-acceptance.json";

    QString discoveryFilePath;

    // None unless PIRRA_ACCEPTANCE_BRIDGE_ENABLED is exactly "1". The
    // discovery file comes from the "--pirra-acceptance-bridge=" arguments
    // and PIRRA_ACCEPTANCE_DISCOVERY_FILE (trimmed, empty ones ignored); they
    // must not disagree, at most one argument may name it, and with none it
    // is "zuvi-pirra-acceptance.json" in `temporaryFolder` (by default the
    // user's private temporary folder: the file holds the bridge's token). A
    // path that is not absolute gives none.
    static std::optional<PirraAcceptanceBridgeConfig>
    fromArguments(const QStringList &arguments,
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                  const QString &temporaryFolder = {});

    // The file the bridge's start failure is written to.
    QString errorFilePath() const { return discoveryFilePath + QStringLiteral(".error"); }
};

} // namespace velmira
