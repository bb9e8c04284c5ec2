/*
 * Answers false for every name, with a failure notice first unless the name is blank.
 */
#include "standins/teacher_directory_standin.h"

#include "widgets/zuvi_notice.h"

#include <QPointer>
#include <QQuickItem>

namespace velmira {

QCoro::Task<bool> openOfficialTeacherByName(QQuickItem *context, AppSessionController &session, QString name)
{
    Q_UNUSED(session);
    const QPointer<QQuickItem> page(context);
    if (name.trimmed().isEmpty())
        co_return false;
    // An item outside any scene has no window, so no notice is shown.
    if (page && page->window()) {
        ZuviNoticeMessenger::showSnackBar(page, ZuviMessageRequest{ZuviMessageContent::text(QStringLiteral("教师档案加载失败"))});
    }
    co_return false;
}

} // namespace velmira
