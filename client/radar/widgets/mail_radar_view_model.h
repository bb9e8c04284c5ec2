// The radar panel's state for the mail tab's screen.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "assistant/models/assistant_conversation.h"
#include "assistant/state/ai_assistant_controller.h"
#include "radar/state/mail_radar_controller.h"
#include "radar/widgets/mail_radar_rows_model.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The radar panel's state for the screen: which of its three states shows,
// the status lines and the memory candidates as plain maps, the sections as
// rows of a list model, and the operations the panel and the item detail
// call. It re-reads the controller whenever that notifies and hands the rows
// only what changed.
class MailRadarViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::MailRadarController *controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(int lookbackDays READ lookbackDays NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(QVariantList statusLines READ statusLines NOTIFY changed)
    // Told apart from `changed`: the candidates' rows are made again only
    // when the candidates differ.
    Q_PROPERTY(QVariantList memoryCandidates READ memoryCandidates NOTIFY memoryCandidatesChanged)
    // The sections as rows, changed row by row.
    Q_PROPERTY(velmira::MailRadarRowsModel *rows READ rows CONSTANT)
    Q_PROPERTY(QStringList savingKeys READ savingKeys NOTIFY changed)
    // The assistant whose memories take the candidates; none: memories are
    // not available.
    Q_PROPERTY(velmira::AiAssistantController *assistantController READ assistantController WRITE
                   setAssistantController NOTIFY assistantControllerChanged)
    Q_PROPERTY(bool memoriesAvailable READ memoriesAvailable NOTIFY assistantControllerChanged)
    // Whether the panel is on screen: a hidden one follows the controller
    // only once it shows again.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)

public:
    explicit MailRadarViewModel(QObject *parent = nullptr);
    ~MailRadarViewModel() override;

    MailRadarController *controller() const { return m_controller.data(); }
    void setController(MailRadarController *controller);
    bool shown() const { return m_shown; }
    void setShown(bool shown);
    AiAssistantController *assistantController() const { return m_assistant.data(); }
    void setAssistantController(AiAssistantController *assistant);

    // What saving a memory uses of the assistant; taken from the assistant
    // controller, or set by tests.
    struct MemoryAccess {
        std::function<QCoro::Task<>(QString content, QString memoryType, QString sourceId)> addMemory;
        std::function<QList<AssistantMemoryEntry>()> memories;
    };
    void setMemoryAccess(std::optional<MemoryAccess> access);
    bool memoriesAvailable() const { return m_memoryAccess.has_value(); }

    // "loading", "consent" or "list".
    QString state() const;
    int lookbackDays() const;
    bool enabled() const;
    bool scanning() const;
    QVariantList statusLines() const;
    QVariantList memoryCandidates() const { return m_memoryCandidates; }
    // The rows as the controller's items are now (a change of them is
    // applied once the event loop turns, for all notifications until then).
    MailRadarRowsModel *rows();
    QStringList savingKeys() const { return QStringList(m_saving.cbegin(), m_saving.cend()); }

    // Each completes in the background; failures leave the panel showing
    // what the controller holds.
    Q_INVOKABLE void retryNow();
    Q_INVOKABLE void setEnabled(bool enabled);
    Q_INVOKABLE void setLookbackDays(int days);
    Q_INVOKABLE void grantConsentAndScan();
    Q_INVOKABLE void revokeConsent();
    Q_INVOKABLE void dismissMemoryCandidate(const QString &key, const QString &content);
    // Saves the candidate as `text` (its content, or the edited text): the
    // suggestion counts as saved only once the assistant's memories hold
    // that text (`memorySaved`); a refusal leaves it pending, silently.
    Q_INVOKABLE void saveMemoryCandidate(const QString &key, const QString &content, const QString &text);

    // The item detail: the item as it is now, as a map for the screen
    // (blocks and footer actions), after marking it opened.
    Q_INVOKABLE QVariantMap openItem(const QString &key);
    // Each ends with `itemChangeSucceeded`, or `itemChangeFailed` with the
    // message the detail shows while it stays open.
    Q_INVOKABLE void correctCategory(const QString &key, int category);
    Q_INVOKABLE void toggleCompleted(const QString &key);

    // A suggested link: resolved against the mail again and checked, then
    // handed back for the user to confirm (`linkReady`); nothing opens
    // without that confirmation.
    Q_INVOKABLE void requestLink(const QString &key, int sourceIndex);
    Q_INVOKABLE void openConfirmedLink(const QString &url);
    // The attachments that can be saved (`attachmentsReady`), and saving
    // one through the save dialog.
    Q_INVOKABLE void loadAttachments(const QString &key);
    Q_INVOKABLE void saveAttachment(QQuickItem *context, const QString &key, const QString &fetchId,
                                    const QString &fileName);
    // The mail's inline images (`inlineImagesReady`: [{fileName, source}],
    // sources served by the "mail-radar" image provider; empty after a
    // failure), and saving one of them through the save dialog.
    Q_INVOKABLE void loadInlineImages(const QString &key);
    Q_INVOKABLE void saveInlineImage(QQuickItem *context, const QString &key, int index);

Q_SIGNALS:
    void changed();
    void memoryCandidatesChanged();
    void controllerChanged();
    void shownChanged();
    void assistantControllerChanged();
    void memorySaved();
    void linkReady(const QString &url, const QString &host);
    void attachmentsReady(const QString &key, const QVariantList &attachments);
    void inlineImagesReady(const QString &key, const QVariantList &images);
    // One of the detail's short messages, for the page's snack bar.
    void message(const QString &text);
    void itemChangeSucceeded(const QString &key);
    void itemChangeFailed(const QString &key, const QString &message);

private:
    void controllerNotified();
    void refresh();
    QVariantList currentMemoryCandidates() const;
    std::optional<MailRadarItem> itemOf(const QString &key) const;
    void runQuietly(std::function<QCoro::Task<>()> operation);
    void runItemChange(const QString &key, std::function<QCoro::Task<>()> operation);
    // The save flow: the save dialog, then the bytes written whole; the
    // saving key is held meanwhile. `bytes` runs first (a download).
    void saveThroughDialog(QQuickItem *context, const QString &savingKey, const QString &fileName,
                           std::function<QCoro::Task<QByteArray>()> bytes);

    QPointer<MailRadarController> m_controller;
    QPointer<AiAssistantController> m_assistant;
    std::optional<MemoryAccess> m_memoryAccess;
    QMetaObject::Connection m_connection;
    QSet<QString> m_saving;
    MailRadarRowsModel m_rows;
    QVariantList m_memoryCandidates;
    bool m_refreshQueued = false;
    bool m_shown = true;
    // The controller notified while the panel was hidden.
    bool m_staleWhileHidden = false;
    // The inline images of the detail shown last, and their provider ids.
    QString m_imagesKey;
    QList<MailRadarInlineImage> m_images;
    QStringList m_imageIds;
    Lifetime m_lifetime;
};

} // namespace velmira
