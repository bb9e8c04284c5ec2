#pragma once

#include "mail/pages/mail_page.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace velmira::test {

// The mail tab's screens for a benchmark that drives the page state alone:
// opening a mail reads it as the detail screen reads it, and nothing else is
// shown.
class ReadingMailPageHost final : public MailPageHost {
public:
    void toast(const QString &) override {}
    QCoro::Task<bool> confirm(MailConfirmation) override { co_return true; }
    QCoro::Task<> openCompose(MailComposeRequest) override { co_return; }
    QCoro::Task<> openDetail(MailDetailRequest request) override
    {
        co_await request.service->readMessage(request.credentials, request.summary.mailboxUidValidity,
                                              request.summary.folder, request.summary.uid);
    }
    void afterFrame(std::function<void()>) override {}
};

} // namespace velmira::test
