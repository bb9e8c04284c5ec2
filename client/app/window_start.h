#pragma once

#include "assistant/services/pirra_acceptance_bridge_config.h"
#include "study/services/study_window_manager.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmira {

// What a starting window runs: a study window for its documents, or the main
// application (with the acceptance bridge when one was asked for).
struct WindowStart {
    std::optional<PirraAcceptanceBridgeConfig> bridge;
    // Set only for a study window.
    std::optional<QList<AssistantStudyDocument>> studyDocuments;

    bool isStudyWindow() const { return studyDocuments.has_value(); }
};

// A window whose argument string names study documents is a study window,
// whatever the command line and the environment (which every window of the
// process shares) say; only another window reads the bridge configuration.
WindowStart chooseWindowStart(const QStringList &arguments, const QString &windowArguments,
                              const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                              const QString &temporaryFolder = {});

} // namespace velmira
