// The mail radar of one account: scans, item operations, snapshot merge.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>

#include "core/async_outcome.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#endif
#include "mail/models/mail_models.h"
#include "mail/state/mail_radar_access.h"
#include "radar/models/mail_radar_models.h"
#include "radar/services/mail_radar_store.h"
#include "services/network_retry.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

class Clock;
class MailService;
class PirraMailRadarAnalyzer;
class RemoteAiAssistantService;

// An image attachment of a mail as the radar shows it.
struct MailRadarInlineImage {
    QString fileName;
    QByteArray bytes;
};

// A pending memory suggestion with the item it belongs to.
struct MailRadarPendingSuggestion {
    MailRadarItem item;
    AssistantMemorySuggestion suggestion;
};

// The radar of one signed-in account: its items in radar order, its
// settings, and its scans (placeholders for new mails, up to four analyses at
// once, one retry round, a pause when the gateway asks for one). Every change
// of the items runs on one mutation chain and ends persisted (locally, then in
// the gateway's snapshot when consented).
class MailRadarController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the mail radar's background coordinator.")
    Q_PROPERTY(bool consented READ consented NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(int lookbackDays READ lookbackDays NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY changed)
    Q_PROPERTY(bool isRetryRound READ isRetryRound NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    Q_PROPERTY(int candidateCount READ candidateCount NOTIFY changed)
    Q_PROPERTY(int firstRoundCheckedCount READ firstRoundCheckedCount NOTIFY changed)
    Q_PROPERTY(int settledCount READ settledCount NOTIFY changed)
    Q_PROPERTY(int failedCount READ failedCount NOTIFY changed)
    Q_PROPERTY(int inboxTotal READ inboxTotal NOTIFY changed)
    Q_PROPERTY(int inRangeCount READ inRangeCount NOTIFY changed)
    Q_PROPERTY(int activeAnalyses READ activeAnalyses NOTIFY changed)

public:
    struct Dependencies {
        PirraMailRadarAnalyzer *analyzer = nullptr;
        MailAccessCredentials credentials;
        MailService *mailService = nullptr;
        RemoteAiAssistantService *gateway = nullptr; // none: no snapshot sync
        QString loginId;
        SharedPreferencesMailRadarStore::PreferencesSource preferences;
        Clock *clock = nullptr; // none: the system clock
        NetworkDelay delay;     // none: the clock's
    };

    explicit MailRadarController(Dependencies dependencies, QObject *parent = nullptr);
    ~MailRadarController() override;

    const QList<MailRadarItem> &items() const { return m_items; }
    // The item with `key`; none when the radar holds no such item.
    std::optional<MailRadarItem> item(const QString &key) const;
    QList<MailRadarItem> visibleItems() const;
    int analyzedCount() const;
    int pendingCount() const;
    bool consented() const { return m_consented; }
    bool enabled() const { return m_enabled; }
    int lookbackDays() const { return m_lookbackDays; }
    bool isLoading() const { return m_loading; }
    bool isScanning() const { return m_scanning; }
    bool isRetryRound() const { return m_retryRound; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    std::optional<Instant> providerRetryAt() const { return m_providerRetryAt; }
    int candidateCount() const { return m_candidateCount; }
    int firstRoundCheckedCount() const { return m_firstRoundChecked; }
    int settledCount() const { return m_settled; }
    int failedCount() const { return m_failed; }
    int inboxTotal() const { return m_inboxTotal; }
    int inRangeCount() const { return m_inRange; }
    int activeAnalyses() const { return int(m_active.size()); }
    std::optional<QString> currentSubject() const;
    const MailAccessCredentials &credentials() const { return m_deps.credentials; }
    const QString &account() const { return m_deps.loginId; }

    QCoro::Task<> initialize();
    // Starts a scan, or joins the running one: asked for after the running
    // pass listed the inbox, it runs once more afterwards.
    QCoro::Task<> scan();
    // The mail tab showing the radar: the view reads what is stored. A scan
    // starts only when none runs and the snapshot was last in step a poll
    // interval ago or more (or a push to it failed since); what it meets
    // shows in the view.
    void scanWhenShown();
    // The mail tab's scan after an inbox refresh that saw the inbox as
    // `seen`: none when the last pass listed that same inbox and settled
    // every mail of it, and the snapshot is not due; a running pass that has
    // yet to list the inbox, or listed it as `seen`, is joined without a
    // rerun. Otherwise as `scan`.
    QCoro::Task<> scanAfterInboxRefresh(MailInboxMark seen);
    QCoro::Task<> retryNow();
    QCoro::Task<> setEnabled(bool enabled);
    QCoro::Task<> setLookbackDays(int days);
    QCoro::Task<> grantConsentAndScan();
    QCoro::Task<> revokeConsent();
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // Item operations.
    QCoro::Task<> markOpened(MailRadarItem item);
    QCoro::Task<> setCompleted(MailRadarItem item, bool completed);
    QCoro::Task<> correctCategory(MailRadarItem item, MailRadarCategory category);
    QCoro::Task<> resolveMemorySuggestion(MailRadarItem item, AssistantMemorySuggestion suggestion,
                                          AssistantMemorySuggestionStatus status,
                                          std::optional<QString> content = std::nullopt);
    QList<MailRadarPendingSuggestion> pendingMemorySuggestions() const;
    QList<MailRadarItem> relatedTo(const MailRadarItem &item) const;
    QCoro::Task<MailMessageDetail> loadMessageDetail(MailRadarItem item);
    QCoro::Task<QUrl> resolveActionLink(MailRadarItem item, MailRadarActionLink link);
    QCoro::Task<QList<MailAttachment>> loadDownloadableAttachments(MailRadarItem item);
    QCoro::Task<QByteArray> downloadAttachment(MailRadarItem item, MailAttachment attachment);
    QCoro::Task<QList<MailRadarInlineImage>> loadInlineImages(MailRadarItem item);

    // List rules, public for their tables.
    static void sortInRadarOrder(QList<MailRadarItem> &items);
    static QList<MailRadarItem> merge(const QList<MailRadarItem> &first, const QList<MailRadarItem> &second);
    static bool sameLists(const QList<MailRadarItem> &a, const QList<MailRadarItem> &b);

Q_SIGNALS:
    void changed();

private:
    struct Pass;
    Instant now() const;
    void notify();
    bool isCurrent(int generation) const;
    void clearBackoff();
    QCoro::Task<> startScan();
    // Whether a pass loads the snapshot first: the user asked, or the items
    // and the snapshot were last in step a poll interval ago or more.
    bool syncDue() const;
    QCoro::Task<> runScan();
    QCoro::Task<> runPass(int generation);
    // Also records what the first page saw of the inbox in `m_passListed`.
    QCoro::Task<QList<MailMessageSummary>> loadInboxInRange(int generation);
    QCoro::Task<> addPlaceholders(QList<MailMessageSummary> mails);
    QCoro::Task<> worker(std::shared_ptr<Pass> pass, bool allowRetry);
    QCoro::Task<bool> processMail(std::shared_ptr<Pass> pass, MailMessageSummary mail, bool allowRetry);
    QCoro::Task<MailRadarItem> analyseMail(int generation, MailMessageSummary mail);
    // `pushNow`: the snapshot gets the list at once (a change the user made);
    // otherwise (a scan's results) once the changes pause, or at the latest
    // a while after the first, and at the end of the pass.
    QCoro::Task<> persist(QList<MailRadarItem> list, bool pushNow);
    QCoro::Task<> pushItems(QList<MailRadarItem> list);
    void schedulePush();
    // Pushes what is stored but not in the snapshot yet, on the chain.
    QCoro::Task<> pushOwed();
    struct MergeOutcome {
        QList<MailRadarItem> merged; // in radar order
        bool differs = false;        // from the list compared with
    };
    // `asUploaded`: the merged list is compared in the form a snapshot save
    // would send (bounded, logins removed), as the snapshot holds it.
    static QCoro::Task<MergeOutcome> mergedInBackground(QList<MailRadarItem> first, QList<MailRadarItem> second,
                                                        QList<MailRadarItem> comparedWith, bool asUploaded = false);
    QCoro::Task<> synchronize();
    // `onChain`: called from a mutation, which owns the items meanwhile.
    QCoro::Task<> push(QList<MailRadarItem> list, bool onChain);
    // Merges `remote` into the current items; stores and sets the result when
    // it differs from them, or `always`. Runs on the chain.
    QCoro::Task<QList<MailRadarItem>> adoptRemote(QList<MailRadarItem> remote, bool always);
    // Runs `change` on the items as they are when its turn comes.
    QCoro::Task<> mutate(std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)> change,
                         bool pushNow = true);
    struct ChangeBatch {
        QList<std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)>> changes;
        int pushingNow = 0; // changes among them that push at once
        AsyncOutcome<void> done;
    };
    QCoro::Task<> runBatch(std::shared_ptr<ChangeBatch> batch);
    QCoro::Task<> replaceItem(const QString &key,
                              std::function<std::optional<MailRadarItem>(const MailRadarItem &)> change, bool resort,
                              bool pushNow = true);

    Dependencies m_deps;
    SharedPreferencesMailRadarStore m_store;
    QList<MailRadarItem> m_items;
    bool m_consented = false;
    bool m_enabled = false;
    int m_lookbackDays = 90;
    bool m_loading = true;
    bool m_scanning = false;
    bool m_retryRound = false;
    std::optional<QString> m_errorMessage;
    std::optional<Instant> m_providerRetryAt;
    int m_candidateCount = 0;
    int m_firstRoundChecked = 0;
    int m_settled = 0;
    int m_failed = 0;
    int m_inboxTotal = 0;
    int m_inRange = 0;
    QList<QPair<QString, QString>> m_active;
    bool m_rerunRequested = false;
    bool m_providerBackoffActive = false;
    int m_generation = 0;
    qint64 m_remoteVersion = 0;
    // When the items and the snapshot were last in step; none while a push
    // failed since.
    std::optional<Instant> m_inStepAt;
    bool m_syncRequested = false;
    // The running pass's generation and what its listing saw of the inbox,
    // once it is past that step; and the inbox that the last pass listed and settled (each
    // mail of it analysed, none failed, nothing cut short).
    int m_passGeneration = 0;
    bool m_passListingDone = false;
    std::optional<MailInboxMark> m_passListed;
    std::optional<MailInboxMark> m_settledInbox;
    bool m_disposed = false;
    std::optional<AsyncOutcome<void>> m_runningScan;
    SerialChain m_mutations;
    // The batch that changes made now join (queued on the chain, not yet
    // started), the changes waiting on the chain, and whether one that ran
    // left its push to them.
    std::shared_ptr<ChangeBatch> m_openBatch;
    int m_queuedPushingNow = 0;
    bool m_pushOwed = false;
    // A scan's results reach the snapshot together: after a pause of the
    // changes, and at the latest this long after the first one waiting.
    QTimer m_quietPush;
    QTimer m_latestPush;
    QHash<QString, AsyncOutcome<MailMessageDetail>> m_details;
    QHash<QString, AsyncOutcome<QList<MailAttachment>>> m_attachments;
    QHash<QString, AsyncOutcome<QList<MailRadarInlineImage>>> m_inlineImages;
    Lifetime m_lifetime;
};

} // namespace velmira
