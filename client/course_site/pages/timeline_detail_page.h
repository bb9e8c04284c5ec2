#pragma once

#include "core/lifetime.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/timeline_item.h"
#include "course_site/models/upload_file_payload.h"
#include "assistant/services/assistant_context_coordinator.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace velmira {

class AppSessionController;

// The inputs a timeline detail page is opened with; fixed for its life.
struct TimelineDetailPageInputs {
    AppSessionController *controller = nullptr;
    TimelineItem item;
    std::optional<TimelineDetailData> initialDetail;
    QString initialOnlineText;
    bool openFilePicker = false;
    std::vector<UploadFilePayload> initialFiles;
};

// Texts the activity pages share.
namespace activity_detail {

// "yyyy-MM-dd HH:mm" in the device's zone; `missing` for none.
QString formatDate(const std::optional<Instant> &instant, const QString &missing);
// Byte counts of the assignment view: "未限制" below 1, else B/KB/MB/GB.
QString formatBytes(qint64 bytes);
QString displaySubmissionStatus(const QString &status);
QString displayGradingStatus(const QString &status);
// "<name> · Timeline", or "Timeline" without a name.
QString pageTitle(const TimelineItem &item, const std::optional<TimelineDetailData> &detail);
bool shouldRenderMirror(const std::optional<TimelineDetailData> &detail);
// The course-site HTML of an activity as a document of its own, under a
// policy that lets it show the site's images and run nothing; without
// `baseUrl` the policy allows data: images only.
QString sandboxedHtmlDocument(const QString &bodyHtml, const QString &baseUrl);
// The document as a data: address for the embedded panel.
QString htmlDataUrl(const QString &document);
// The sandboxed document of `bodyHtml` as a data: address, or empty when it
// is too long for the engine (it drops addresses over 2 MB): the page then
// shows the plain text instead.
QString sandboxedHtmlPanelUrl(const QString &bodyHtml, const QString &baseUrl);
// Pushes the site viewer (file actions shown) above `page` and waits until
// it is closed.
QCoro::Task<> openInSiteViewer(QQuickItem *page, AppSessionController *session, QString title, QString url);

} // namespace activity_detail

// The timeline detail page: loads one activity's detail through the session
// and holds the assignment's submission state. Results that arrive after the
// page has gone are dropped.
class TimelineDetailPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariant inputs READ inputsVariant WRITE setInputsVariant NOTIFY changed)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY changed)
    Q_PROPERTY(velmira::AssistantContextCoordinator *contextCoordinator READ contextCoordinator WRITE
                   setContextCoordinator NOTIFY changed)
    Q_PROPERTY(QObject *sessionController READ sessionObject NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool mirrorMode READ mirrorMode NOTIFY changed)
    Q_PROPERTY(QString mirrorUrl READ mirrorUrl NOTIFY changed)
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
    Q_PROPERTY(QStringList selectedFiles READ selectedFileNames NOTIFY changed)
    Q_PROPERTY(bool fileBusy READ fileBusy NOTIFY changed)
    Q_PROPERTY(bool textBusy READ textBusy NOTIFY changed)
    Q_PROPERTY(bool canSubmitFiles READ canSubmitFiles NOTIFY changed)
    Q_PROPERTY(bool canSubmitText READ canSubmitText NOTIFY changed)
    Q_PROPERTY(QString initialOnlineText READ initialOnlineText NOTIFY changed)

public:
    explicit TimelineDetailPageState(QObject *parent = nullptr);
    ~TimelineDetailPageState() override;

    QVariant inputsVariant() const { return QVariant::fromValue(m_inputs); }
    void setInputsVariant(const QVariant &inputs);
    AssistantContextCoordinator *contextCoordinator() const { return m_registration.coordinator(); }
    void setContextCoordinator(AssistantContextCoordinator *coordinator);
    QObject *sessionObject() const;

    bool loading() const { return m_loading; }
    QString errorMessage() const { return m_error; }
    QString title() const { return activity_detail::pageTitle(m_inputs.item, m_detail); }
    bool mirrorMode() const { return activity_detail::shouldRenderMirror(m_detail); }
    QString mirrorUrl() const;
    QString kind() const;
    QVariantMap card() const;
    QStringList selectedFileNames() const;
    const std::vector<UploadFilePayload> &selectedFiles() const { return m_selected; }
    bool fileBusy() const { return m_fileBusy; }
    bool textBusy() const { return m_textBusy; }
    bool canSubmitFiles() const;
    bool canSubmitText() const;
    QString initialOnlineText() const { return m_inputs.initialOnlineText; }
    const std::optional<TimelineDetailData> &detail() const { return m_detail; }

    AssistantCurrentPageContext currentPageContext() const;

    Q_INVOKABLE void load();
    Q_INVOKABLE void pickFiles();
    Q_INVOKABLE void submitFiles();
    // The dialog's text; blank text sends nothing.
    Q_INVOKABLE void submitOnlineText(const QString &text);
    Q_INVOKABLE void copyMediaSiteLink();
    Q_INVOKABLE void openDiscussion(int index);
    Q_INVOKABLE void openAttachment(int index);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> loadTask();
    QCoro::Task<> pickTask();
    enum class Submission { files, onlineText };
    QCoro::Task<> submitTask(Submission kind, qint64 assignmentId, QString text);
    QCoro::Task<> openDiscussionTask(ForumDiscussion discussion);
    void scheduleInitialFileUpload();
    void handleInitialFileUpload();
    bool isShown() const;
    void toast(const QString &text) const;
    QString baseUrl() const;

    TimelineDetailPageInputs m_inputs;
    QPointer<AppSessionController> m_session;
    QPointer<QQuickItem> m_pageItem;
    AssistantContextRegistration m_registration;
    std::optional<TimelineDetailData> m_detail;
    bool m_loading = true;
    QString m_error;
    std::vector<UploadFilePayload> m_selected;
    bool m_fileBusy = false;
    bool m_textBusy = false;
    bool m_pendingInitialFileUpload = false;
    bool m_started = false;
    Lifetime m_lifetime;
};

// The posts of one forum discussion, oldest first.
class ForumDiscussionPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject *controller READ controllerObject WRITE setControllerObject NOTIFY changed)
    Q_PROPERTY(QVariantMap discussion READ discussionMap WRITE setDiscussionMap NOTIFY changed)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString subject READ subject NOTIFY changed)
    Q_PROPERTY(QVariantList posts READ posts NOTIFY changed)

public:
    explicit ForumDiscussionPageState(QObject *parent = nullptr);
    ~ForumDiscussionPageState() override;

    QObject *controllerObject() const;
    void setControllerObject(QObject *controller);
    QVariantMap discussionMap() const { return m_discussion; }
    void setDiscussionMap(const QVariantMap &discussion);
    bool loading() const { return m_loading; }
    QString errorMessage() const { return m_error; }
    QString subject() const { return m_discussion.value(QStringLiteral("subject")).toString(); }
    QVariantList posts() const;

    Q_INVOKABLE void load();

    void classBegin() override {}
    void componentComplete() override { load(); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> loadTask();
    bool isShown() const;

    QPointer<AppSessionController> m_session;
    QVariantMap m_discussion;
    QPointer<QQuickItem> m_pageItem;
    bool m_loading = true;
    QString m_error;
    std::vector<ForumPost> m_posts;
    Lifetime m_lifetime;
};

} // namespace velmira

Q_DECLARE_METATYPE(velmira::TimelineDetailPageInputs)
