#include "services/ai_assistant_service.h"

#include <QTest>

using namespace velmira;

class TestAiAssistantService : public QObject {
    Q_OBJECT
private slots:
    void requestIds();
};

void TestAiAssistantService::requestIds()
{
    const QString id = createAssistantClientRequestId();
    QVERIFY(isAssistantClientRequestId(id));
    QVERIFY(!isAssistantClientRequestId(id.toUpper()));
}

QTEST_GUILESS_MAIN(TestAiAssistantService)
#include "tst_ai_assistant_service.moc"
