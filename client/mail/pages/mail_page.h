#pragma once

#include "core/lifetime.h"
#include "mail/models/mail_models.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "mail/services/mail_service.h"
#include "mail/state/mail_radar_access.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppLifecycle;
class Clock;
class MailAssistantIntentController;

// A question the page asks before it changes the mailbox.
struct MailConfirmation {
    QString title;
    QString message;
    QString cancelText;
    QString confirmText;
    // The confirming button in the danger colour (else the brand colour).
    bool danger = false;
};

// A mail to show in the detail screen, with the list order it was opened
// from (a copy: walking on follows the list as it was).
struct MailDetailRequest {
    MailMessageSummary summary;
    QList<MailMessageSummary> browseOrder;
    std::shared_ptr<MailService> service;
    MailAccessCredentials credentials;
    // When the folder has mail beyond the loaded rows: loads the next page
    // into the list and gives the rows shown then, so that browsing past the
    // last loaded mail goes on.
    std::function<QCoro::Task<QList<MailMessageSummary>>()> loadMoreRows;
};

struct MailComposeRequest {
    std::optional<MailMessageDetail> replyTo;
    std::optional<MailMessageDetail> draft;
    std::shared_ptr<MailService> service;
    MailAccessCredentials credentials;
};

// What the page needs of the screen around it.
class MailPageHost {
public:
    virtual ~MailPageHost() = default;
    virtual void toast(const QString &text) = 0;
    // True only from the confirming button.
    virtual QCoro::Task<bool> confirm(MailConfirmation question) = 0;
    // Completes when the compose screen has closed.
    virtual QCoro::Task<> openCompose(MailComposeRequest request) = 0;
    // Completes when the detail screen has closed.
    virtual QCoro::Task<> openDetail(MailDetailRequest request) = 0;
    // Runs once after the next frame, unless the page is gone by then.
    virtual void afterFrame(std::function<void()> callback) = 0;
};

// The rows the list draws. A new list (another folder, another search)
// resets the model, which puts the view back at its top; any other change
// (a further page, a refresh, a read mark, the unread filter) is told to the
// view as the rows removed, inserted and changed, so the rows on screen stay
// where they are.
class MailRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        UidRole = Qt::UserRole + 1,
        SenderRole,
        SubjectRole,
        DisplaySubjectRole,
        PreviewRole,
        HasHtmlRole,
        SeenRole,
        HasAttachmentsRole,
        TimeRole,
        SelectedRole,
        OpeningRole,
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reset(QList<MailMessageSummary> rows, QList<qint64> selected, std::optional<qint64> opening, QDateTime now,
               bool newList = false);

private:
    // Removes and inserts rows by uid until m_rows holds the uids of `rows`
    // in order; false (nothing changed) when the rows kept changed places.
    bool moveTowards(const QList<MailMessageSummary> &rows);

    QList<MailMessageSummary> m_rows;
    QList<qint64> m_selected;
    std::optional<qint64> m_opening;
    QDateTime m_now;
};

// What a screen shows of a failure: a mail service error's message, any
// other error's own text, else nothing.
QString mailFailureMessage(std::exception_ptr error);

// The longest a user waits for a folder or a mail, retry, reconnection and
// TLS handshake included, before the failure shows.
inline constexpr std::chrono::seconds kMailWaitLimit{30};

// Tests replace the mail service that mail screens make for themselves
// (an empty factory restores the real one). Process-wide.
void setMailServiceFactoryForTesting(std::function<std::shared_ptr<MailService>()> factory);
const std::function<std::shared_ptr<MailService>()> &mailServiceFactoryForTesting();

// The mail tab: one folder at a time, page by page, newest first, with
// search, selection, deletion and restoration, the detail and compose
// screens and the assistant's delete and restore requests. MailPage.qml draws
// it; everything that decides lives here.
class MailPageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(int selectedFolder READ selectedFolderIndex NOTIFY changed)
    Q_PROPERTY(QString folderLabel READ folderLabel NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
    Q_PROPERTY(bool unreadOnly READ unreadOnly NOTIFY changed)
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY changed)
    Q_PROPERTY(int searchScope READ searchScopeIndex NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool showScopeArea READ showScopeArea NOTIFY changed)
    Q_PROPERTY(QString senderText READ senderText NOTIFY changed)
    Q_PROPERTY(QString recipientText READ recipientText NOTIFY changed)
    Q_PROPERTY(bool multiSelect READ multiSelect NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    // 0 nothing, 1 some, 2 every shown row.
    Q_PROPERTY(int selectAllState READ selectAllState NOTIFY changed)
    Q_PROPERTY(bool batchBusy READ batchBusy NOTIFY changed)
    Q_PROPERTY(bool canCompose READ canCompose NOTIFY changed)
    Q_PROPERTY(bool radarSelected READ radarSelected NOTIFY changed)
    Q_PROPERTY(int total READ totalShown NOTIFY changed)
    Q_PROPERTY(int unreadLoaded READ unreadLoaded NOTIFY changed)
    Q_PROPERTY(QString fetchedAtLabel READ fetchedAtLabel NOTIFY changed)
    Q_PROPERTY(QString emptySubtitle READ emptySubtitle NOTIFY changed)
    Q_PROPERTY(int visibleCount READ visibleCount NOTIFY changed)
    Q_PROPERTY(QAbstractItemModel *rows READ rowsModel CONSTANT)

public:
    using CredentialsSource = std::function<QCoro::Task<std::optional<MailAccessCredentials>>()>;
    using ServiceFactory = std::function<std::shared_ptr<MailService>()>;
    using IdentityOf = std::function<QString(MailFolder, qint64 uid, qint64 uidValidity)>;

    struct Dependencies {
        CredentialsSource credentials;
        ServiceFactory serviceFactory;
        Clock *clock = nullptr;
        MailAssistantIntentController *intents = nullptr;
        // The assistant's target identity of a mail.
        IdentityOf mailIdentity;
        // The radar view is offered only when the radar can be reached.
        std::function<QCoro::Task<bool>()> radarReady;
        // Starts a scan of the radar if its user agreed to it (not awaited):
        // on entering the radar view.
        std::function<void()> scanRadar;
        // The same once the assistant is on for the radar's account too:
        // after each inbox refresh that lands (with what it saw of the
        // inbox) and on each return to the foreground. Completes when the
        // scan it started or joined ends.
        std::function<QCoro::Task<>(std::optional<MailInboxMark>)> scanRadarInBackground;
        // Whose returns to the foreground scan the radar; none: no such scans.
        AppLifecycle *lifecycle = nullptr;
        std::function<QDateTime()> now;
    };

    MailPageState(Dependencies dependencies, MailPageHost &host, QObject *parent = nullptr);
    ~MailPageState() override;

    // Starts the first load and listens for assistant requests.
    void start();

    // Properties.
    MailFolder selectedFolder() const { return m_selectedFolder; }
    int selectedFolderIndex() const { return int(m_selectedFolder); }
    QString folderLabel() const { return mailFolderLabel(m_selectedFolder); }
    bool loading() const { return m_loading; }
    bool loadingMore() const { return m_loadingMore; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    const std::optional<MailFolderSnapshot> &snapshot() const { return m_snapshot; }
    bool hasSnapshot() const { return m_snapshot.has_value(); }
    bool hasMore() const;
    bool unreadOnly() const { return m_unreadOnly; }
    QString searchQuery() const { return m_searchQuery; }
    MailSearchScope searchScope() const { return m_searchScope; }
    int searchScopeIndex() const { return int(m_searchScope); }
    bool searching() const { return m_searching; }
    const std::optional<QList<MailMessageSummary>> &searchResults() const { return m_searchResults; }
    bool showScopeArea() const;
    QString senderText() const { return m_senderText; }
    QString recipientText() const { return m_recipientText; }
    bool multiSelect() const { return m_multiSelect; }
    const QList<qint64> &selectedUids() const { return m_selectedUids; }
    int selectedCount() const { return int(m_selectedUids.size()); }
    int selectAllState() const;
    bool batchBusy() const { return m_batchBusy; }
    bool canCompose() const { return !m_multiSelect && m_credentials.has_value(); }
    bool radarSelected() const { return m_radarSelected; }
    int totalShown() const;
    int unreadLoaded() const;
    QString fetchedAtLabel() const;
    QString emptySubtitle() const;
    int visibleCount() const { return int(visibleMessages().size()); }
    QAbstractItemModel *rowsModel() { return &m_rows; }
    std::optional<qint64> openingDraftUid() const { return m_openingDraftUid; }
    bool consumingIntent() const { return m_consumingIntent; }

    // The rows to show: search results or the loaded rows, unread filter
    // applied.
    QList<MailMessageSummary> visibleMessages() const;

    // The rows the assistant is told about, and its load with the newest
    // drafts first.
    QList<AssistantMailSummaryContext> assistantMailSummaries() const;
    QCoro::Task<QList<AssistantMailSummaryContext>> loadAssistantMailSummaries();
    void setContextCoordinator(AssistantContextCoordinator *coordinator);

    // Commands. Each runs to its end by itself; the tasks are for tests.
    QCoro::Task<> refreshFolder();
    QCoro::Task<> loadMore();
    QCoro::Task<> deleteSelected();
    QCoro::Task<> restoreSelected();
    QCoro::Task<> openMessage(MailMessageSummary summary);
    QCoro::Task<> consumeAssistantIntent();
    QCoro::Task<> selectRadar();
    // A radar item's inbox mail (`summary`) in the detail screen; previous
    // and next follow the list behind the radar when it holds the mail.
    QCoro::Task<> openRadarMail(MailMessageSummary summary);
    // The compose screen replying to a mail the radar read.
    QCoro::Task<> replyToRadarMail(MailMessageDetail mail);

    Q_INVOKABLE void selectFolder(int folder);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void requestLoadMore();
    // The list's scroll position: near the end the next page loads.
    Q_INVOKABLE void onScroll(qreal offset, qreal maxExtent);
    Q_INVOKABLE void toggleUnreadOnly();
    Q_INVOKABLE void onSearchChanged(const QString &text);
    Q_INVOKABLE void onScopeChanged(int scope);
    Q_INVOKABLE void onSenderChanged(const QString &text);
    Q_INVOKABLE void onRecipientChanged(const QString &text);
    Q_INVOKABLE void toggleMultiSelect();
    Q_INVOKABLE void toggleSelectMessage(qint64 uid);
    Q_INVOKABLE void toggleSelectAll();
    Q_INVOKABLE void longPress(qint64 uid);
    Q_INVOKABLE void tapRow(qint64 uid);
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void requestRestore();
    Q_INVOKABLE void openCompose();
    Q_INVOKABLE void requestRadar();

    static constexpr qint64 kPageSize = 25;

Q_SIGNALS:
    void changed();

private:
    bool alive() const { return m_lifetime.alive(); }
    void notify();
    // Which list the rows form: the folder, or a search of it with its text
    // and scope. Rows of another list start the view at the top.
    QString listIdentity() const;
    std::shared_ptr<MailService> service();
    QCoro::Task<std::optional<MailAccessCredentials>> getCredentials();
    // Runs the read, and once more on a fresh connection after a
    // connection failure, within one wait the user sees: each attempt gets
    // the time left of it (and is withdrawn with `owner`).
    template <typename T>
    QCoro::Task<T> withMailReadRetry(std::shared_ptr<MailCancellation> owner,
                                     std::function<QCoro::Task<T>(std::shared_ptr<MailCancellation>)> operation);
    void cancelDebounce();
    void onAddressChanged(const QString &text);
    QCoro::Task<> debounceSearch(quint64 token);
    QCoro::Task<> runSearch();
    QCoro::Task<> removeSelected(bool restore);
    void markMessageAsSeen(const MailMessageSummary &summary);
    QCoro::Task<> pushMessageDetail(MailMessageSummary summary, MailAccessCredentials credentials);
    static QCoro::Task<QList<MailMessageSummary>> loadMoreRows(QPointer<MailPageState> page);
    QCoro::Task<> reloadAfterRemoval(MailFolderSnapshot snapshot, quint64 generation);
    QCoro::Task<> scanRadarInBackground(std::optional<MailInboxMark> seen = std::nullopt);
    void scheduleAssistantIntent();
    std::optional<MailMessageSummary> visibleRow(qint64 uid) const;
    AssistantMailSummaryContext summaryContext(const MailMessageSummary &summary, const QDateTime &fallback) const;

    Dependencies m_deps;
    MailPageHost &m_host;
    std::shared_ptr<MailService> m_service;
    MailRowsModel m_rows;

    MailFolder m_selectedFolder = MailFolder::inbox;
    std::optional<MailFolderSnapshot> m_snapshot;
    std::optional<QString> m_errorMessage;
    bool m_loading = false;
    bool m_loadingMore = false;
    bool m_unreadOnly = false;
    std::optional<MailAccessCredentials> m_credentials;
    quint64 m_refreshGeneration = 0;
    // Rows were removed here since the last read: counters no longer match
    // the mailbox, so the next page re-reads from the top.
    bool m_rowsRemovedLocally = false;

    QString m_searchQuery;
    QString m_senderText;
    QString m_recipientText;
    MailSearchScope m_searchScope = MailSearchScope::allText;
    bool m_searching = false;
    std::optional<QList<MailMessageSummary>> m_searchResults;
    // The scope and text of the search m_searchResults answer.
    QString m_searchResultsFor;
    QString m_shownList;
    quint64 m_searchGeneration = 0;
    quint64 m_debounceToken = 0;

    bool m_multiSelect = false;
    QList<qint64> m_selectedUids;
    bool m_batchBusy = false;
    std::optional<qint64> m_openingDraftUid;

    bool m_radarSelected = false;
    bool m_consumingIntent = false;
    QPointer<AssistantContextCoordinator> m_contextCoordinator;
    AssistantContextRegistration m_contextRegistration;

    // The page loads of the current listing; a new listing or the page
    // going away withdraws them, so that they do not hold up the queue.
    std::shared_ptr<MailCancellation> m_pageLoads = std::make_shared<MailCancellation>();
    Lifetime m_lifetime;
};

} // namespace velmira
