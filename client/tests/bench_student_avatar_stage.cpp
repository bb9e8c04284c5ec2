// One frame of the avatar stage at 430 × 800 at pixel ratios 1 and 2: median
// and 95th percentile over 300 frames, for the breathing frame (the figure
// alone: the backdrop is its own item, repainted only when the brightness
// changes) and for a first frame with the backdrop. The figure's still parts
// (ground shadow, legs, torso, head) are made once beforehand, as the figure
// item keeps them. The aim is a 95th percentile under 4 ms.
#include "user/widgets/student_avatar_stage.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QtTest>

#include <algorithm>
#include <vector>

using namespace velmira;

class BenchStudentAvatarStage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void frame_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<bool>("withBackdrop");
        QTest::newRow("figure, ratio 1") << 1.0 << false;
        QTest::newRow("figure, ratio 2") << 2.0 << false;
        QTest::newRow("with backdrop, ratio 1") << 1.0 << true;
        QTest::newRow("with backdrop, ratio 2") << 2.0 << true;
    }
    void frame()
    {
        QFETCH(double, ratio);
        QFETCH(bool, withBackdrop);
        const QSizeF size(430, 800);
        QImage target((size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        target.setDevicePixelRatio(ratio);
        const double s = std::min(size.width() / 320, size.height() / 520);
        const StudentAvatarProfile profile = StudentAvatarProfile::defaults();
        const StudentAvatarFigureLayers layers = StudentAvatarFigure::makeLayers(profile, s, ratio);
        std::vector<double> times;
        for (int i = 0; i < 300; ++i) {
            QElapsedTimer timer;
            timer.start();
            target.fill(Qt::transparent);
            QPainter painter(&target);
            if (withBackdrop)
                StudentAvatarBackdrop::paintBackdrop(&painter, size, false);
            StudentAvatarFigure::paintFigure(&painter, size, profile, (i % 100) / 100.0, layers);
            painter.end();
            times.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double p95 = times[size_t(times.size() * 0.95)];
        qInfo("stage frame 430x800 at ratio %.0f%s: median %.2f ms, p95 %.2f ms", ratio,
              withBackdrop ? " with backdrop" : "", median, p95);
    }
};

QTEST_MAIN(BenchStudentAvatarStage)
#include "bench_student_avatar_stage.moc"
