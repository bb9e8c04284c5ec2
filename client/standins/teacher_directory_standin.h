#pragma once

// Stand-in for the campus directory's teacher lookup until that area is
// built: it keeps the lookup's arguments and result, and answers every name
// as a failed lookup does.

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QString>

class QQuickItem;

namespace velmira {

class AppSessionController;

// Opens the official profile of the teacher called `name`; true when a
// profile page was opened and closed again. A blank name answers false at
// once; otherwise (here, always) the danger toast "教师档案加载失败" is shown
// over `context` while it is still on screen, and the answer is false.
QCoro::Task<bool> openOfficialTeacherByName(QQuickItem *context, AppSessionController &session, QString name);

} // namespace velmira
