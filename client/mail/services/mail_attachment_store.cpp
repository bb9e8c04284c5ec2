#include "mail/services/mail_attachment_store.h"

#include "core/clock.h"
#include "core/fs_path.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmira {

namespace {

// Creates `file` (never opening one that is already there, so nothing planted
// at the name is written through), writes every byte and waits until the
// system reports them on disk. `created` tells the caller whether there is a
// file of ours to clean up.
std::error_code writeDurably(const std::filesystem::path &file, const QByteArray &bytes, bool &created)
{
    created = false;
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
#ifdef Q_OS_WIN
    const auto lastError = [] { return std::error_code(int(GetLastError()), std::system_category()); };
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError();
    created = true;
    std::error_code error;
    while (left > 0 && !error) {
        DWORD written = 0;
        const DWORD chunk = DWORD(std::min<qsizetype>(left, qsizetype(1) << 30));
        if (!WriteFile(handle, data, chunk, &written, nullptr)) {
            error = lastError();
        } else {
            data += written;
            left -= written;
        }
    }
    if (!error && !FlushFileBuffers(handle))
        error = lastError();
    if (!CloseHandle(handle) && !error)
        error = lastError();
    return error;
#else
    const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return lastError();
    created = true;
    std::error_code error;
    while (left > 0 && !error) {
        const ssize_t written = ::write(fd, data, size_t(std::min<qsizetype>(left, qsizetype(1) << 30)));
        if (written < 0) {
            if (errno != EINTR)
                error = lastError();
        } else {
            data += written;
            left -= written;
        }
    }
    if (!error && ::fsync(fd) != 0)
        error = lastError();
    if (::close(fd) != 0 && !error)
        error = lastError();
    return error;
#endif
}

void removeQuietly(const std::filesystem::path &file)
{
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

bool isFile(const std::filesystem::path &path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

void publishNow(const QByteArray &bytes, const std::filesystem::path &temporary, const std::filesystem::path &target,
                const IoMailAttachmentStore::RenameFile &rename)
{
    bool created = false;
    try {
        if (const std::error_code error = writeDurably(temporary, bytes, created))
            throw std::system_error(error, "cannot write the mail attachment");
        // A writer that lost the race to another one (the same attachment
        // opened twice) still finds the finished file in place.
        if (const std::error_code error = rename(temporary, target); error && !isFile(target))
            throw std::system_error(error, "cannot move the mail attachment into place");
    } catch (...) {
        if (created)
            removeQuietly(temporary);
        throw;
    }
    // Still there when the rename failed but another writer's file won.
    removeQuietly(temporary);
}

} // namespace

IoMailAttachmentStore::IoMailAttachmentStore()
    : IoMailAttachmentStore(SystemClock::instance(), [](const std::filesystem::path &from,
                                                        const std::filesystem::path &to) {
          std::error_code error;
          std::filesystem::rename(from, to, error);
          return error;
      })
{
}

IoMailAttachmentStore::IoMailAttachmentStore(Clock &clock, RenameFile rename)
    : m_clock(&clock), m_rename(std::move(rename))
{
}

const IoMailAttachmentStore &IoMailAttachmentStore::instance()
{
    static const IoMailAttachmentStore store;
    return store;
}

QString IoMailAttachmentStore::temporaryFileName(qint64 epochMicros, quint32 random)
{
    return u'.' + QString::number(epochMicros) + u'.' + QString::number(random) + QStringLiteral(".partial");
}

QCoro::Task<> IoMailAttachmentStore::publish(QByteArray bytes, QString path) const
{
    const std::filesystem::path target = toFsPath(path);
    const std::filesystem::path temporary =
        target.parent_path()
        / toFsPath(temporaryFileName(m_clock->now().micros(), QRandomGenerator::system()->generate()));
    // The job and its future are named values: a temporary in the awaited
    // expression would live across the suspension, and g++ before 13 destroys
    // such a lambda's captures twice (a double free).
    auto job = [bytes = std::move(bytes), temporary, target, rename = m_rename]() -> std::exception_ptr {
        try {
            publishNow(bytes, temporary, target, rename);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    QFuture<std::exception_ptr> written = QtConcurrent::run(std::move(job));
    const std::exception_ptr failure = co_await written;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<bool> IoMailAttachmentStore::exists(QString path) const
{
    co_return isFile(toFsPath(path));
}

} // namespace velmira
