#include <QtTest>
class TstZuviMisClient : public QObject {
    Q_OBJECT
};
QTEST_GUILESS_MAIN(TstZuviMisClient)
#include "tst_zuvi_mis_client.moc"
