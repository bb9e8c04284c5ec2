// The study workspace page: the open documents and the one shown.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#include "core/async_outcome.h"
#include "core/lifetime.h"
#endif
#include "assistant/models/assistant_conversation.h"
#include "assistant/services/ai_assistant_service.h"
#include "study/services/study_document_fetch.h"
#include "study/services/study_mode_skill.h"
#include "study/widgets/study_document_viewer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AiAssistantController;
class AppSessionController;
class Clock;
class PreferenceStore;
class StudyWorkspaceState;
class StudyWorkspaceTabController;

// The working state of one open document: its preparation, the page shown,
// the question pane and the organisation panel.
class StudyDocumentRuntime : public StudyPageSink {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the workspace.")
    Q_PROPERTY(QString key READ key CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    // "preparing", "failed" or "ready".
    Q_PROPERTY(QString preparation READ preparation NOTIFY changed)
    Q_PROPERTY(QString preparationFailure READ preparationFailure NOTIFY changed)
    Q_PROPERTY(QByteArray bytes READ bytes NOTIFY changed)
    Q_PROPERTY(QString contentType READ contentType NOTIFY changed)
    Q_PROPERTY(bool hasCurrentPage READ hasCurrentPage NOTIFY changed)
    Q_PROPERTY(int currentPage READ currentPageNumber NOTIFY changed)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY changed)
    Q_PROPERTY(QString pageLabel READ pageLabel NOTIFY changed)
    Q_PROPERTY(QString questionText READ questionText WRITE setQuestionText NOTIFY changed)
    Q_PROPERTY(int scope READ scopeIndex NOTIFY changed)
    Q_PROPERTY(QList<int> selectedPages READ selectedPages NOTIFY changed)
    Q_PROPERTY(QString questionStatus READ questionStatus NOTIFY changed)
    Q_PROPERTY(bool preparingQuestion READ preparingQuestion NOTIFY changed)
    Q_PROPERTY(bool conversationSending READ conversationSending NOTIFY changed)
    Q_PROPERTY(bool questionPending READ questionPending NOTIFY changed)
    Q_PROPERTY(QVariantList questionMessages READ questionMessages NOTIFY changed)
    Q_PROPERTY(bool historyShown READ historyShown WRITE setHistoryShown NOTIFY changed)
    Q_PROPERTY(QVariantList historyRows READ historyRows NOTIFY changed)
    Q_PROPERTY(QString organizationText READ organizationText NOTIFY changed)
    Q_PROPERTY(QString organizationError READ organizationError NOTIFY changed)
    Q_PROPERTY(bool organizing READ organizing NOTIFY changed)
    Q_PROPERTY(bool assistantOff READ assistantOff NOTIFY changed)

public:
    static constexpr int kMaxSelectedPages = 8;

    StudyDocumentRuntime(StudyWorkspaceState &workspace, AssistantStudyDocument document);

    const AssistantStudyDocument &document() const { return m_document; }
    QString key() const { return m_document.key; }
    QString title() const { return m_document.title; }
    QString preparation() const;
    QString preparationFailure() const { return m_preparationFailure; }
    QByteArray bytes() const { return m_copy ? m_copy->bytes : QByteArray(); }
    QString contentType() const { return m_copy ? m_copy->contentType : QString(); }
    const std::optional<StudyPageSnapshot> &currentPage() const { return m_currentPage; }
    bool hasCurrentPage() const { return m_currentPage.has_value(); }
    int currentPageNumber() const { return m_currentPage ? m_currentPage->page : 0; }
    int pageCount() const { return m_currentPage ? m_currentPage->pageCount : 0; }
    QString pageLabel() const { return m_currentPage ? m_currentPage->pageLabel() : QString(); }
    QString questionText() const { return m_questionText; }
    void setQuestionText(const QString &text);
    StudyQuestionScope scope() const { return m_scope; }
    int scopeIndex() const { return int(m_scope); }
    QList<int> selectedPages() const { return m_selectedPages; }
    // While Pirra is switched off it says so, asked or not.
    QString questionStatus() const;
    bool preparingQuestion() const { return m_preparingQuestion; }
    bool conversationSending() const;
    bool questionPending() const;
    QVariantList questionMessages() const;
    bool historyShown() const { return m_historyShown; }
    void setHistoryShown(bool shown);
    QVariantList historyRows() const;
    QString organizationText() const;
    QString organizationError() const { return m_organizationError; }
    bool organizing() const { return m_organizing; }
    // Pirra is switched off for the account (in this window or another).
    bool assistantOff() const;
    std::optional<QString> boundConversationId() const { return m_conversationId; }

    // Starts the preparation unless one is kept.
    Q_INVOKABLE void prepare();
    Q_INVOKABLE void retry();
    // Scopes: 0 current page, 1 selected pages, 2 whole document.
    Q_INVOKABLE void changeScope(int scope);
    // The page selector's result (never more than eight pages).
    Q_INVOKABLE void chooseSelectedPages(const QList<int> &pages);
    Q_INVOKABLE void askDetached();
    Q_INVOKABLE void bindConversation(const QString &conversationId);
    Q_INVOKABLE void newConversationDetached();
    Q_INVOKABLE void organizeDetached();
    // Sends the failed question answer of that row of questionMessages again.
    Q_INVOKABLE void retryQuestionDetached(int row);
    // The way back on, as opening Pirra in the main window: the user's
    // start-up, which enables Pirra for every window.
    Q_INVOKABLE void enableAssistantDetached();

    QCoro::Task<> ask();
    QCoro::Task<> enableAssistant();
    // Called when the window's assistant changed: notices of a switch-off
    // go once it is on again.
    void assistantSwitched();
    QCoro::Task<> retryQuestion(int row);
    QCoro::Task<> newConversation();
    QCoro::Task<> organize();
    // The preparation's outcome, once started.
    QCoro::Task<> preparationDone();

    void studyPageChanged(const StudyPageSnapshot &page) override;
    void studyAccessReady(std::shared_ptr<StudyDocumentAccess> access) override;

    void forget();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> runPreparation(quint64 attempt);
    QCoro::Task<QList<StudyPageSnapshot>> loadScopePages();
    std::optional<AssistantConversation> conversation() const;
    QCoro::Task<std::optional<QString>> conversationId();
    void notify() { Q_EMIT changed(); }

    StudyWorkspaceState &m_workspace;
    AssistantStudyDocument m_document;
    quint64 m_attempt = 0;
    std::optional<AsyncOutcome<void>> m_preparation;
    std::optional<AssistantStudyDocumentCopy> m_copy;
    QString m_preparationFailure;
    bool m_preparationFailed = false;
    std::optional<StudyPageSnapshot> m_currentPage;
    std::shared_ptr<StudyDocumentAccess> m_access;
    QString m_questionText;
    StudyQuestionScope m_scope = StudyQuestionScope::currentPage;
    QList<int> m_selectedPages;
    QString m_questionStatus;
    bool m_preparingQuestion = false;
    bool m_historyShown = false;
    QHash<int, QString> m_organizationTexts;
    QString m_organizationError;
    bool m_organizing = false;
    std::optional<QString> m_conversationId;
    Lifetime m_lifetime;
};

// The content of a study window: the tabs, one runtime per open document,
// the layout values with their preferences, and the organisation
// instructions. The tab model belongs to the window.
class StudyWorkspaceState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the study window.")
    Q_PROPERTY(velmira::StudyWorkspaceTabController *tabs READ tabs CONSTANT)
    Q_PROPERTY(double thumbnailWidth READ thumbnailWidth NOTIFY layoutChanged)
    Q_PROPERTY(double assistantWidth READ assistantWidth NOTIFY layoutChanged)
    Q_PROPERTY(double organizationHeight READ organizationHeight NOTIFY layoutChanged)
    Q_PROPERTY(QString organizationPrompt READ organizationPrompt NOTIFY layoutChanged)
    Q_PROPERTY(QString defaultOrganizationPrompt READ defaultOrganizationPrompt CONSTANT)

public:
    static const QString kThumbnailWidthKey;
    static const QString kAssistantWidthKey;
    static const QString kOrganizationHeightKey;
    static const QString kOrganizationPromptKey;
    static const QString kDefaultOrganizationPrompt;

    struct Dependencies {
        StudyWorkspaceTabController *tabs = nullptr;
        AppSessionController *session = nullptr;
        AiAssistantController *assistant = nullptr;
        PreferenceStore *preferences = nullptr;
        Clock *clock = nullptr;
        // The course site's limits; tests shorten them.
        std::chrono::milliseconds fetchTimeout{60000};
    };

    explicit StudyWorkspaceState(Dependencies dependencies, QObject *parent = nullptr);
    ~StudyWorkspaceState() override;

    StudyWorkspaceTabController *tabs() const { return m_tabs; }
    AiAssistantController *assistant() const { return m_assistant; }
    AppSessionController *session() const { return m_session; }
    const StudyModeSkill &skill() const { return m_skill; }
    double thumbnailWidth() const { return m_thumbnailWidth; }
    double assistantWidth() const { return m_assistantWidth; }
    double organizationHeight() const { return m_organizationHeight; }
    QString organizationPrompt() const { return m_organizationPrompt; }
    QString defaultOrganizationPrompt() const { return kDefaultOrganizationPrompt; }
    std::chrono::milliseconds fetchTimeout() const { return m_fetchTimeout; }

    // The runtime of an open document, made on first use; null for a key
    // that is not open.
    Q_INVOKABLE velmira::StudyDocumentRuntime *runtimeFor(const QString &key);

    Q_INVOKABLE void dragAssistantDivider(double dx);
    Q_INVOKABLE void dragThumbnailDivider(double dx);
    Q_INVOKABLE void dragOrganizationDivider(double dy);
    // Saves the trimmed text, or the default when it is blank.
    Q_INVOKABLE void saveOrganizationPrompt(const QString &text);

    // The documents of the study history, one per key, in history order.
    QList<AssistantStudyDocument> allStudyFiles() const;
    Q_INVOKABLE QVariantList allStudyFileRows() const;
    Q_INVOKABLE void openStudyFile(const QString &key);
    Q_INVOKABLE void closeTab(const QString &key);

Q_SIGNALS:
    void layoutChanged();
    // No tab left after closing one.
    void lastTabClosed();

private:
    void restorePreferences();
    void scheduleLayoutSave();
    QCoro::Task<> saveLayoutAfterQuiet(quint64 generation);
    void handleTabsChanged();

    StudyWorkspaceTabController *m_tabs;
    AppSessionController *m_session;
    AiAssistantController *m_assistant;
    PreferenceStore *m_preferences;
    Clock *m_clock;
    std::chrono::milliseconds m_fetchTimeout;
    StudyModeSkill m_skill;
    double m_thumbnailWidth = 220;
    double m_assistantWidth = 360;
    double m_organizationHeight = 196;
    QString m_organizationPrompt;
    quint64 m_saveGeneration = 0;
    QHash<QString, StudyDocumentRuntime *> m_runtimes;
    Lifetime m_lifetime;
};

} // namespace velmira
