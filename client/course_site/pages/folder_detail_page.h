#pragma once

#include "core/lifetime.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace velmira {

class AppSessionController;
class NativeMethodChannel;
class WebSessionSnapshot;

struct FolderDetailPageInputs {
    AppSessionController *controller = nullptr;
    CourseSummary course;
    CourseModule module;
};

// The folder page's rules, apart from the screen.
namespace folder_detail {

// Files with a name, by sort order, then by lower-cased name.
std::vector<CourseModuleContent> normalizeFiles(const std::vector<CourseModuleContent> &files);
// The folder module of the loaded contents that `module` names: by its
// course-module id, else its instance id, else its URL.
const CourseModule *resolveFolderModule(const std::vector<CourseContentSection> &sections, const CourseModule &module);
// "0 B" below 1, else B/KB/MB/GB.
QString formatBytes(qint64 bytes);
// One of "image", "document", "presentation", "spreadsheet", "archive", "file".
QString fileIcon(const CourseModuleContent &file);
QString fileMeta(const CourseModuleContent &file);
QString previewUrl(const QString &fileUrl, const QString &baseUrl);
QString downloadUrl(const CourseModule &module, const QString &baseUrl);
// The archive's name without ".zip".
QString safeFileName(const QString &moduleName);
// What the platform's "downloadFile" is given. The session's cookies go only
// with an address on the session's own origin; without a session (its
// preparation failed) the download goes without them.
QVariantMap downloadArguments(const QString &url, const QString &fileName, const QString &title,
                              const WebSessionSnapshot *session);

} // namespace folder_detail

// One folder module: its description, its files, and the whole folder as
// the site's ZIP through the platform's download, or the site's download
// page when the platform has none.
class FolderDetailPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariant inputs READ inputsVariant WRITE setInputsVariant NOTIFY changed)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY changed)
    Q_PROPERTY(QObject *sessionController READ sessionObject NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString courseName READ courseName NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY changed)
    Q_PROPERTY(QString descriptionUrl READ descriptionUrl NOTIFY changed)
    Q_PROPERTY(QString descriptionText READ descriptionText NOTIFY changed)
    Q_PROPERTY(QVariantList files READ files NOTIFY changed)

public:
    explicit FolderDetailPageState(QObject *parent = nullptr);
    ~FolderDetailPageState() override;

    QVariant inputsVariant() const { return QVariant::fromValue(m_inputs); }
    void setInputsVariant(const QVariant &inputs);
    QObject *sessionObject() const;
    QString title() const { return m_inputs.module.name; }
    QString courseName() const { return m_inputs.course.fullName; }
    bool loading() const { return m_loading; }
    bool downloading() const { return m_downloading; }
    QString errorMessage() const { return m_error; }
    QString downloadUrl() const;
    QString descriptionUrl() const;
    QString descriptionText() const;
    QVariantList files() const;

    void setChannel(std::shared_ptr<NativeMethodChannel> channel) { m_channel = std::move(channel); }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void downloadFolder();
    Q_INVOKABLE void openFile(int index);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> refreshTask();
    QCoro::Task<> downloadTask();
    bool isShown() const;
    void toast(const QString &text, int durationMs = 4000) const;
    QString baseUrl() const;

    FolderDetailPageInputs m_inputs;
    QPointer<AppSessionController> m_session;
    QPointer<QQuickItem> m_pageItem;
    std::shared_ptr<NativeMethodChannel> m_channel;
    std::vector<CourseModuleContent> m_files;
    QString m_description;
    bool m_loading = false;
    bool m_downloading = false;
    QString m_error;
    Lifetime m_lifetime;
};

} // namespace velmira

Q_DECLARE_METATYPE(velmira::FolderDetailPageInputs)
