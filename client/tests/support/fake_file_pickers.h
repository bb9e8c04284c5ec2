#pragma once

#include "platform/file_pickers.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace velmira::test {

// File dialogs that answer with the paths the test queued, and remember what
// they were asked. Installed as the process's pickers for their lifetime.
// An empty queue answers as a cancelled dialog.
class FakeFilePickers final : public FilePickers {
public:
    FakeFilePickers() { FilePickers::setCurrent(this); }
    ~FakeFilePickers() override { FilePickers::setCurrent(nullptr); }
    FakeFilePickers(const FakeFilePickers &) = delete;
    FakeFilePickers &operator=(const FakeFilePickers &) = delete;

    // The next save dialog's answer (none: cancelled).
    void answerSave(std::optional<QString> path) { m_saveAnswers.append(std::move(path)); }
    // The next open dialog's answer (empty: cancelled).
    void answerOpen(QStringList paths) { m_openAnswers.append(std::move(paths)); }
    // The next dialog of either kind fails to open.
    void failNext() { m_failNext = true; }

    QCoro::Task<std::optional<QString>> pickSaveFile(QQuickItem *context, SaveRequest request) override;
    QCoro::Task<QStringList> pickOpenFiles(QQuickItem *context, OpenRequest request) override;

    QList<SaveRequest> saveRequests;
    QList<OpenRequest> openRequests;

private:
    QList<std::optional<QString>> m_saveAnswers;
    QList<QStringList> m_openAnswers;
    bool m_failNext = false;
};

} // namespace velmira::test
