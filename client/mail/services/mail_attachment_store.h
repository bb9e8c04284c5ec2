#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <filesystem>
#include <functional>
#include <system_error>

namespace velmira {

class Clock;

// The writer of the local mail-attachment cache.
class MailAttachmentStore {
public:
    virtual ~MailAttachmentStore() = default;

    // Puts `bytes` at `path` so that a reader never sees a half-written file
    // there. Fails with std::system_error when the file system refuses.
    virtual QCoro::Task<> publish(QByteArray bytes, QString path) const = 0;
    // Whether a file (not a folder) is at `path`.
    virtual QCoro::Task<bool> exists(QString path) const = 0;
};

// Writes each attachment into a hidden file next to the target, flushes it to
// disk and renames it into place. The writing happens on a worker thread, so
// a large attachment does not hold up the screen. Stateless: instance()
// serves every caller, and any number of writes may run at once.
class IoMailAttachmentStore final : public MailAttachmentStore {
public:
    // Moves a finished file into place, replacing what is at `to` where the
    // platform allows it. Runs on the worker thread.
    using RenameFile =
        std::function<std::error_code(const std::filesystem::path &from, const std::filesystem::path &to)>;

    // The wall clock and the file system's rename.
    IoMailAttachmentStore();
    // The clock stamps the temporary file's name.
    IoMailAttachmentStore(Clock &clock, RenameFile rename);

    static const IoMailAttachmentStore &instance();

    QCoro::Task<> publish(QByteArray bytes, QString path) const override;
    QCoro::Task<bool> exists(QString path) const override;

    // "." + microseconds since the epoch + "." + a random number + ".partial",
    // the name of the temporary file in the target's folder.
    static QString temporaryFileName(qint64 epochMicros, quint32 random);

private:
    Clock *m_clock;
    RenameFile m_rename;
};

} // namespace velmira
