#pragma once

#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_context_payload.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace velmira {

enum class AssistantActionRisk { low, medium, high };

enum class AssistantToolExecutionMode {
    // Prepared, then handed to the page that owns the data.
    handoff,
    // Prepared, then carried out by the client itself without opening a page.
    executeInApp,
    // Refused before any preparation.
    unsupported,
};

// What an action of a kind points at, and so which target identity binds it.
enum class AssistantActionTargetBinding {
    none,
    zuviHttpsUrl,
    timelineItem,
    course,
    mailStableIdentity,
    mailAttachmentIdentity,
    appTab,
    officialSystem,
    campusQuery,
    taCourseCollection,
    taCourseEntry,
};

// One field the user reviews before confirming an action.
struct AssistantToolPreviewFieldSchema {
    QString key; // the action field's wire key
    QString label;
    bool required = false;
    int maxLength = 0; // 0: no length (a number, time or choice)

    friend bool operator==(const AssistantToolPreviewFieldSchema &, const AssistantToolPreviewFieldSchema &) = default;
};

// The fixed declaration of one kind of action.
struct AssistantToolDefinition {
    AssistantActionType type;
    AssistantActionRisk risk;
    AssistantContextSourceSet requiredSources;
    AssistantActionTargetBinding targetBinding;
    QList<AssistantToolPreviewFieldSchema> previewFields;
    // The proposal carries content the assistant wrote for the user to review.
    bool carriesDraft;
    // The user must confirm, and the action must itself declare so.
    bool requiresConfirmation;
    AssistantToolExecutionMode executionMode;
    QString note;
};

class AssistantToolRegistry {
public:
    // The constant definition of the kind. Throws FormatError
    // "不支持的Pirra动作：…" for a value outside the enumeration.
    static const AssistantToolDefinition &definitionFor(AssistantActionType type);
};

} // namespace velmira
