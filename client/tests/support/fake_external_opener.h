#pragma once

#include "platform/external_opener.h"

#include <QList>
#include <QUrl>

#include <exception>

namespace velmira::test {

// Records every URL it is asked to open and answers as the test says.
class FakeExternalOpener final : public ExternalOpener {
public:
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        if (failure)
            std::rethrow_exception(failure);
        return answer;
    }

    QList<QUrl> opened;
    bool answer = true;
    std::exception_ptr failure; // thrown by the system call when set
};

} // namespace velmira::test
