// The signed-in account's resource library, following the session.
#pragma once

#include "assistant/services/assistant_resource_library.h"

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "core/serial_chain.h"
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class Clock;
class KnownFolders;

// The signed-in account's resource library: follows the session, holds the
// current list, runs imports and deletions one after another and drops
// every result that arrives for an account that is no longer current.
class AssistantResourceLibraryController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY changed)

public:
    AssistantResourceLibraryController(AppSessionController &session,
                                       std::shared_ptr<const FileSystemAssistantResourceLibraryStore> store,
                                       QObject *parent = nullptr);
    // The store over the system's documents folder and clock.
    explicit AssistantResourceLibraryController(AppSessionController &session, QObject *parent = nullptr);
    ~AssistantResourceLibraryController() override;

    const QList<AssistantResourceItem> &resources() const { return m_resources; }
    int count() const { return int(m_resources.size()); }
    bool isLoading() const { return m_loading; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString errorText() const { return m_errorMessage.value_or(QString()); }
    const std::optional<QString> &owner() const { return m_owner; }

    QCoro::Task<> initialize();
    QCoro::Task<AssistantResourceItem> importCourseArchive(QString courseTitle, qint64 fileCount,
                                                           QString archiveFileName, QStringList fileNames,
                                                           QString archivePath, qint64 byteCount);
    // AssistantResourceLibraryException "这个资源已不存在。" unless exactly
    // one current item has the id.
    AssistantInputAttachment createReferenceAttachment(const QString &id) const;
    QCoro::Task<> remove(AssistantResourceItem item);
    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();
    // Each call of initialize(), before it does anything.
    void initializeRequested();

private:
    std::optional<QString> sessionOwner() const;
    void switchOwner(std::optional<QString> owner);
    void onSessionChanged();
    bool isCurrent(const QString &owner, quint64 generation) const;
    QCoro::Task<> runLoad(QString owner, quint64 generation, AsyncOutcome<void> done);
    void notify();

    QPointer<AppSessionController> m_session;
    std::shared_ptr<const FileSystemAssistantResourceLibraryStore> m_store;
    std::optional<QString> m_owner;
    quint64 m_generation = 0;
    QList<AssistantResourceItem> m_resources;
    bool m_loading = false;
    std::optional<QString> m_errorMessage;
    std::optional<AsyncOutcome<void>> m_loadInFlight;
    SerialChain m_queue;
    bool m_disposed = false;
    QMetaObject::Connection m_sessionConnection;
};

} // namespace velmira
