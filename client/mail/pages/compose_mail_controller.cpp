/*
 * Ties a compose page's state to the screen showing it. The controller owns the state and is also
 * its host, so the state's requests for a toast, the exit question, a file picker or closing the
 * page come back here. push builds the controller, hands it to the page as a property and then
 * makes the page its parent. The page item and exit dialog are weak pointers set through
 * properties, so they may be null.
 */
#include "mail/pages/compose_mail_controller.h"

#include "core/detached_task.h"
#include "platform/file_pickers.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"

#include <QQmlEngine>

namespace velmira {

ComposeMailController::ComposeMailController(ComposeMailInputs inputs, QObject *parent) : QObject(parent)
{
    m_state = std::make_unique<ComposeMailPageState>(std::move(inputs), *this);
}

ComposeMailController::~ComposeMailController()
{
    // The state keeps a reference to this object as its host, so it ends while the controller is
    // still whole.
    m_state.reset();
}

QCoro::Task<std::optional<ComposeExitChoice>> ComposeMailController::askExit()
{
    // Without a page or dialog there is no answer, which leave() treats like keepEditing.
    if (!m_pageItem || !m_exitDialog)
        co_return std::nullopt;
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("compose-exit-dialog");
    const QVariant answer = co_await ZuviAdaptiveModal::show(m_exitDialog, m_pageItem, 360, 420,
                                                             QStringLiteral("保存草稿？"), options);
    const QString choice = answer.toString();
    if (choice == QStringLiteral("save"))
        co_return ComposeExitChoice::save;
    if (choice == QStringLiteral("discard"))
        co_return ComposeExitChoice::discard;
    if (choice == QStringLiteral("keepEditing"))
        co_return ComposeExitChoice::keepEditing;
    // An answer other than the three, such as an empty one, also counts as none, so the page stays
    // open and the text is kept.
    co_return std::nullopt;
}

QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> ComposeMailController::pickFiles(bool imagesOnly)
{
    FilePickers::OpenRequest request;
    request.title = imagesOnly ? QStringLiteral("添加图片") : QStringLiteral("添加附件");
    if (imagesOnly)
        request.extensions = FilePickers::imageExtensions();
    request.multiple = true;
    const std::optional<QList<FilePickers::PickedContent>> picked =
        co_await FilePickers::current().pickOpenFilesWithContents(m_pageItem, request, mailcompose::kMaxAttachmentBytes);
    // None is kept apart from an empty list: pickComposeFiles ends without a message on none.
    if (!picked)
        co_return std::nullopt;
    QList<mailcompose::PickedFile> files;
    for (const FilePickers::PickedContent &file : *picked)
        files.append({file.name, file.bytes});
    co_return files;
}

void ComposeMailController::pop()
{
    if (RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr)
        navigator->popPage(m_pageItem);
}

QCoro::Task<> ComposeMailController::push(QQuickItem *context, ComposeMailInputs inputs, const QString &routeName,
                                          MailAvatarPortraits *portraits)
{
    // The controller has no parent until a page exists, so a failed push must delete it by hand
    // below. Portraits made here are its child and go with it.
    auto *controller = new ComposeMailController(std::move(inputs));
    controller->m_portraits = portraits;
    if (!portraits)
        controller->m_ownPortraits = new MailAvatarPortraits(controller);
    NavigatorRoute *route = pushPage(context, QStringLiteral("ComposeMailPage.qml"),
                                     {{QStringLiteral("controller"), QVariant::fromValue<QObject *>(controller)}},
                                     routeName);
    if (!route || !route->page()) {
        delete controller;
        co_return;
    }
    // From here the page owns the controller and deletes it; nothing after the wait may use it.
    controller->setParent(route->page());
    co_await route->whenEnded();
}

} // namespace velmira
