// The assistant page's state: the shown conversation, its composer and sheets.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_conversation.h"
#include "assistant/models/assistant_input_attachment.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/state/ai_assistant_controller.h"
#include "assistant/state/assistant_resource_library_controller.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class NativeActions;

// The messages of the shown conversation for the page's list. A controller
// notification updates rows in place by the message's identity (its
// position, role and creation time), so a change to one message rebuilds
// only that row and new messages are appended.
class AssistantMessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role {
        RoleRole = Qt::UserRole + 1,
        ContentRole,
        IsUserRole,
        IsErrorRole,
        CompactErrorRole,
        ActionsRole,
        ActionLinkIdsRole,
        MemorySuggestionsRole,
        FeedbackRole,
        ActivitiesRole,
        CanRetryRole,
        IsLastRole,
    };

    explicit AssistantMessageListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Replaces the rows; `conversationId` changing resets the model.
    void update(const QString &conversationId, const QList<AssistantStoredMessage> &messages);
    const QList<AssistantStoredMessage> &messages() const { return m_messages; }
    // How many rows the last update rebuilt (changed, inserted or removed).
    int lastUpdateTouched() const { return m_lastTouched; }

private:
    QString m_conversationId;
    QList<AssistantStoredMessage> m_messages;
    int m_lastTouched = 0;
};

// What the navigation coordinator hands the page.
struct AiAssistantPageInputs {
    using ActionCallback = std::function<QCoro::Task<>(AssistantAction action, bool userConfirmed)>;
    using StudyDocumentCallback = std::function<QCoro::Task<>(AssistantStudyDocument document)>;

    AiAssistantController *controller = nullptr;
    ActionCallback executeAction;
    const NativeActions *nativeActions = nullptr;
    StudyDocumentCallback openStudyDocument;
};

// The assistant page's state: everything the QML page draws, and every step
// it runs. It holds no assistant state of its own (that is the controller's)
// beyond the composer's attachments and the drafts already handed over.
// No failure leaves an entry point: each is reported to the controller's
// error banner.
class AiAssistantPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::AiAssistantController *controller READ controller NOTIFY inputsChanged)
    // The page's root item: dialogs open over its window, scopes are read
    // from it.
    Q_PROPERTY(QQuickItem *page READ page WRITE setPage NOTIFY inputsChanged)
    Q_PROPERTY(QAbstractItemModel *messages READ messages CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool assistantEnabled READ assistantEnabled NOTIFY changed)
    Q_PROPERTY(bool composerBlocked READ composerBlocked NOTIFY changed)
    Q_PROPERTY(bool sendingCurrent READ sendingCurrent NOTIFY changed)
    Q_PROPERTY(bool anySending READ anySending NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString conversationTitle READ conversationTitle NOTIFY changed)
    Q_PROPERTY(bool showEmptyState READ showEmptyState NOTIFY changed)
    Q_PROPERTY(QVariantList pendingActivities READ pendingActivities NOTIFY changed)
    Q_PROPERTY(QString quotaText READ quotaText NOTIFY changed)
    Q_PROPERTY(int branchCount READ branchCount NOTIFY changed)
    Q_PROPERTY(int branchIndex READ branchIndex NOTIFY changed)
    Q_PROPERTY(QVariantList conversations READ conversations NOTIFY changed)
    Q_PROPERTY(QVariantList suggestions READ suggestions NOTIFY changed)
    Q_PROPERTY(QString thinkingMode READ thinkingMode NOTIFY changed)
    Q_PROPERTY(QVariantList attachments READ attachments NOTIFY attachmentsChanged)
    Q_PROPERTY(QVariantList memories READ memories NOTIFY changed)
    Q_PROPERTY(bool canAddMemory READ canAddMemory NOTIFY changed)
    // "failing", "syncing" or "synced".
    Q_PROPERTY(QString memorySyncState READ memorySyncState NOTIFY changed)
    Q_PROPERTY(bool hasLibrary READ hasLibrary NOTIFY changed)
    Q_PROPERTY(bool libraryLoading READ libraryLoading NOTIFY changed)
    Q_PROPERTY(QString libraryError READ libraryError NOTIFY changed)
    Q_PROPERTY(QVariantList libraryItems READ libraryItems NOTIFY changed)
    Q_PROPERTY(int studyDocumentCount READ studyDocumentCount NOTIFY changed)
    Q_PROPERTY(bool hasStudyHistory READ hasStudyHistory NOTIFY changed)
    Q_PROPERTY(QVariantList studyDocuments READ studyDocuments NOTIFY changed)

public:
    static constexpr QStringView kPageType = u"ai_assistant";

    explicit AiAssistantPageState(QObject *parent = nullptr);
    ~AiAssistantPageState() override;

    void configure(AiAssistantPageInputs inputs);
    AiAssistantController *controller() const { return m_controller.data(); }
    QQuickItem *page() const { return m_page.data(); }
    void setPage(QQuickItem *page);
    QAbstractItemModel *messages() { return &m_messages; }

    bool loading() const;
    bool assistantEnabled() const;
    bool composerBlocked() const;
    bool sendingCurrent() const;
    bool anySending() const;
    QString errorMessage() const;
    QString conversationTitle() const;
    bool showEmptyState() const;
    QVariantList pendingActivities() const;
    QString quotaText() const;
    int branchCount() const;
    int branchIndex() const;
    QVariantList conversations() const;
    QVariantList suggestions() const;
    QString thinkingMode() const;
    QVariantList attachments() const;
    QVariantList memories() const;
    bool canAddMemory() const;
    QString memorySyncState() const;
    bool hasLibrary() const { return m_library != nullptr; }
    bool libraryLoading() const;
    QString libraryError() const;
    QVariantList libraryItems() const;
    int studyDocumentCount() const;
    bool hasStudyHistory() const;
    QVariantList studyDocuments() const;
    const QList<AssistantInputAttachment> &attachmentList() const { return m_attachments; }
    // The page's own context contribution, for tests: the registration id.
    bool hasContextRegistration() const { return m_registration.has_value(); }
    AssistantCurrentPageContext currentPageContext() const;

    // Re-reads the scopes above the page (after it is placed and whenever a
    // scope changes).
    Q_INVOKABLE void refreshScopes();

    // Composer. send returns true when the composer text is to be cleared.
    Q_INVOKABLE bool send(const QString &text);
    // "focus", "fill" or "sent": what the composer does with a suggestion.
    Q_INVOKABLE QString selectSuggestion(int index, const QString &composerText);
    Q_INVOKABLE void removeAttachment(int index);
    Q_INVOKABLE void pickFiles();
    Q_INVOKABLE void pickPhotos();
    Q_INVOKABLE void pickCamera();
    Q_INVOKABLE void chooseThinkingMode(const QString &mode);

    // Rows.
    Q_INVOKABLE void runAction(int messageIndex, int actionIndex);
    Q_INVOKABLE void runActionLink(int messageIndex, const QString &actionId);
    Q_INVOKABLE void copyMessage(int messageIndex);
    Q_INVOKABLE void editMessage(int messageIndex, const QString &text);
    Q_INVOKABLE void regenerate(int messageIndex);
    // "up", "down" or "" for none.
    Q_INVOKABLE void setFeedback(int messageIndex, const QString &feedback);
    Q_INVOKABLE void retry(int messageIndex);
    Q_INVOKABLE void saveMemorySuggestion(int messageIndex, int suggestionIndex, const QString &content);
    Q_INVOKABLE void dismissMemorySuggestion(int messageIndex, int suggestionIndex);

    // History, branches, memories, library.
    Q_INVOKABLE void startNewConversation();
    Q_INVOKABLE void selectConversation(const QString &id);
    Q_INVOKABLE void deleteConversation(const QString &id);
    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void selectBranch(int index);
    Q_INVOKABLE void openStudyDocument(int index);
    Q_INVOKABLE void addMemory(const QString &content);
    Q_INVOKABLE void updateMemory(const QString &id, const QString &content);
    Q_INVOKABLE void deleteMemory(const QString &id);
    Q_INVOKABLE void attachResource(int index);
    Q_INVOKABLE void deleteResource(int index);
    Q_INVOKABLE void openResource(int index);
    Q_INVOKABLE void reportError(const QString &message);
    Q_INVOKABLE void clearError();

    // The action review: refusals, the confirmation where one is needed,
    // then the hand-off. Completes when the review has ended; never throws.
    QCoro::Task<> previewAction(AssistantAction action);
    // Adds picked or referenced attachments under the composer's limits.
    void addAttachments(const QList<AssistantInputAttachment> &added);
    // Reads picked paths into attachments (the file pick's rules).
    QCoro::Task<> addPickedFiles(QStringList paths);

Q_SIGNALS:
    void inputsChanged();
    void changed();
    void attachmentsChanged();
    // The list should end at its last row after the next frame.
    void scrollToEndRequested();
    // The drawer (when there is one) should close.
    void drawerCloseRequested();
    // A toast to show ("已复制").
    void toastRequested(const QString &message);

private:
    void handleAssistantChanged();
    void scheduleFreshComposeAction();
    void report(std::exception_ptr error);
    QCoro::Task<> reportingFailures(QCoro::Task<> task);
    std::optional<AssistantStoredMessage> messageAt(int index) const;
    QCoro::Task<> runConfirmedClear();
    QCoro::Task<> runMemoryDelete(QString id);
    QCoro::Task<> runResourceDelete(AssistantResourceItem item);
    QCoro::Task<> runResourceOpen(AssistantResourceItem item);
    QCoro::Task<> runCopy(QString text);
    QCoro::Task<> runPickPhotos(bool camera);

    AiAssistantPageInputs m_inputs;
    QPointer<AiAssistantController> m_controller;
    QPointer<QQuickItem> m_page;
    AssistantMessageListModel m_messages;
    int m_lastMessageCount = 0;
    std::optional<QString> m_lastPendingOperationId;
    QSet<QString> m_previewedComposeKeys;
    QList<AssistantInputAttachment> m_attachments;
    QPointer<AssistantResourceLibraryController> m_library;
    QPointer<AssistantContextCoordinator> m_coordinator;
    std::optional<AssistantContextRegistration> m_registration;
    // Late steps of detached work check it; it dies with the page.
    Lifetime m_lifetime;
};

} // namespace velmira
