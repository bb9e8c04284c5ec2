// A window for tests that answers the study methods as a study window does.
#pragma once

#ifndef Q_MOC_RUN
#include "platform/multi_window.h"
#include "study/services/study_window_manager.h"
#endif

namespace velmira::test {

// A window that answers the study methods the way a study window holding
// `documents` does, for tests of the callers that find and focus windows.
inline void answerAsStudyWindow(AppWindow &window, QList<AssistantStudyDocument> documents)
{
    window.setMethodHandler([documents](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (method == study_window_methods::containsDocument) {
            for (const AssistantStudyDocument &document : documents) {
                if (document.key == arguments.toString())
                    co_return QVariant(true);
            }
            co_return QVariant(false);
        }
        if (method == study_window_methods::focus)
            co_return QVariant(true);
        co_return QVariant();
    });
}

} // namespace velmira::test
