/*
 * Checks the text helpers of the activity detail page by calling them directly and comparing the
 * strings they return, with no page or window built. Sizes and status words run from data tables,
 * while titles, dates and the HTML wrapping are checked inline. The tests share no state, so they
 * can run in any order or alone.
 */
#include "course_site/pages/timeline_detail_page.h"

#include <QtTest>

using namespace velmira;
namespace texts = velmira::activity_detail;

class TstActivityDetailTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One decimal is expected below ten units and none from ten on: 1536 / 1024 gives "1.5 KB",
    // 10240 / 1024 gives "10 KB". Zero and negative sizes both read as no limit.
    void bytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << qint64(0) << QStringLiteral("未限制");
        QTest::newRow("negative") << qint64(-5) << QStringLiteral("未限制");
        QTest::newRow("bytes") << qint64(1023) << QStringLiteral("1023 B");
        QTest::newRow("1.5 KB") << qint64(1536) << QStringLiteral("1.5 KB");
        QTest::newRow("10 KB") << qint64(10240) << QStringLiteral("10 KB");
        QTest::newRow("2 MB") << qint64(2) * 1024 * 1024 << QStringLiteral("2.0 MB");
        QTest::newRow("50 MB") << qint64(50) * 1024 * 1024 << QStringLiteral("50 MB");
        // The leading qint64 keeps the product in 64 bits; 5 * 1024^3 is 5368709120, which
        // overflows an int.
        QTest::newRow("5 GB") << qint64(5) * 1024 * 1024 * 1024 << QStringLiteral("5.0 GB");
        // GB is the largest unit, so the number grows instead: 2 * 1024 = 2048.
        QTest::newRow("2 TB stays GB") << qint64(2) * 1024 * 1024 * 1024 * 1024 << QStringLiteral("2048 GB");
    }
    void bytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, shown);
        QCOMPARE(texts::formatBytes(bytes), shown);
    }

    // Each raw word goes through both functions. Known words match after trimming and without
    // regard to case; a word that one function does not know comes back trimmed but with its case
    // kept, as "Submitted " does for grading.
    void statuses_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("submission");
        QTest::addColumn<QString>("grading");
        QTest::newRow("empty") << "  " << "未知" << "未知";
        QTest::newRow("capital, trailing blank") << "Submitted " << "已提交" << "Submitted";
        QTest::newRow("new") << "new" << "未提交" << "new";
        QTest::newRow("noattempt") << "NoAttempt" << "未提交" << "NoAttempt";
        QTest::newRow("draft") << "draft" << "草稿" << "draft";
        QTest::newRow("reopened") << "reopened" << "已重新开启" << "reopened";
        QTest::newRow("graded") << " graded" << "graded" << "已评分";
        QTest::newRow("notgraded") << "notgraded" << "notgraded" << "未评分";
        QTest::newRow("inmarking") << "inmarking" << "inmarking" << "评分中";
        QTest::newRow("other, trimmed") << " 自定义 " << "自定义" << "自定义";
    }
    void statuses()
    {
        QFETCH(QString, raw);
        QFETCH(QString, submission);
        QFETCH(QString, grading);
        QCOMPARE(texts::displaySubmissionStatus(raw), submission);
        QCOMPARE(texts::displayGradingStatus(raw), grading);
    }

    void titlesAndMirror()
    {
        TimelineItem item;
        item.name = QStringLiteral(" 习题一 ");
        QCOMPARE(texts::pageTitle(item, std::nullopt), QStringLiteral("习题一 · Timeline"));
        TimelineDetailData detail;
        detail.item.name = QStringLiteral("习题一（更新）");
        // A loaded detail's name wins over the list item's.
        QCOMPARE(texts::pageTitle(item, detail), QStringLiteral("习题一（更新） · Timeline"));
        item.name.clear();
        detail.item.name = QStringLiteral("  ");
        // With both names blank the separator goes too, leaving the bare suffix.
        QCOMPARE(texts::pageTitle(item, detail), QStringLiteral("Timeline"));

        QVERIFY(!texts::shouldRenderMirror(std::nullopt));
        detail.type = TimelineDetailType::generic;
        detail.item.url = QStringLiteral("   ");
        QVERIFY(!texts::shouldRenderMirror(detail));
        detail.item.url = QStringLiteral("https://quorel.zuvi.test/mod/page/view.php?id=3");
        QVERIFY(texts::shouldRenderMirror(detail));
        // The address is still valid here, so the type alone turns the mirror off.
        detail.type = TimelineDetailType::forum;
        QVERIFY(!texts::shouldRenderMirror(detail));
    }

    // The same instant shows in the zone the test runs in.
    void datesInTheDeviceZone()
    {
        const auto instant = Instant::fromSeconds(1'767'225'600); // 2026-01-01 00:00 UTC
        const QString expected = QDateTime::fromSecsSinceEpoch(1'767'225'600).toLocalTime().toString("yyyy-MM-dd HH:mm");
        QCOMPARE(texts::formatDate(instant, QStringLiteral("未提供")), expected);
        // The comparison above holds in any zone; these two pin the offset by hand when TZ names
        // the zone: UTC+8 gives 08:00, UTC-5 gives 19:00 the day before. With another TZ, or none,
        // neither runs.
        if (qgetenv("TZ") == "Asia/Shanghai")
            QCOMPARE(expected, QStringLiteral("2026-01-01 08:00"));
        else if (qgetenv("TZ") == "America/New_York")
            QCOMPARE(expected, QStringLiteral("2025-12-31 19:00"));
        QCOMPARE(texts::formatDate(std::nullopt, QStringLiteral("未提供")), QStringLiteral("未提供"));
    }

    void sandboxedDocument()
    {
        const QString doc =
            texts::sandboxedHtmlDocument(QStringLiteral("<p>说明 & <b>提示</b></p>"), QStringLiteral("https://Quorel.zuvi.test:8443/x"));
        QVERIFY(doc.startsWith(QStringLiteral("<!DOCTYPE html>")));
        // The origin is expected with a lower-case host, its port kept and the path "/x" dropped.
        // Either spelling of the apostrophe is accepted, since both mean the same inside an HTML
        // attribute.
        QVERIFY(doc.contains(QStringLiteral("default-src &#39;none&#39;; img-src data: https://quorel.zuvi.test:8443; "
                                            "media-src data: https://quorel.zuvi.test:8443;"))
                || doc.contains(QStringLiteral("default-src 'none'; img-src data: https://quorel.zuvi.test:8443; "
                                               "media-src data: https://quorel.zuvi.test:8443;")));
        QVERIFY(doc.contains(QStringLiteral("connect-src")));
        QVERIFY(doc.contains(QStringLiteral("<p>说明 & <b>提示</b></p>")));
        const QString defaultPort = texts::sandboxedHtmlDocument(QString(), QStringLiteral("https://quorel.zuvi.test:443"));
        // 443 is the https default and is left out; the semicolon right after the host proves it.
        QVERIFY(defaultPort.contains(QStringLiteral("img-src data: https://quorel.zuvi.test;")));

        // The engine drops addresses over 2 MB: such a document gives none, and the page shows text.
        QVERIFY(!texts::sandboxedHtmlPanelUrl(QStringLiteral("<p>短</p>"), QString()).isEmpty());
        // Each of the 307200 characters becomes nine once percent-encoded (%E8%AF%B4), about 2.76
        // million in all. The raw UTF-8 would be only 921600 bytes, so the limit has to be applied
        // to the encoded address.
        QVERIFY(texts::sandboxedHtmlPanelUrl(QString(300 * 1024, QChar(0x8BF4)), QString()).isEmpty());

        const QString url = texts::htmlDataUrl(QStringLiteral("<a href='x'>(说明) 1*2!~</a>"));
        QVERIFY(url.startsWith(QStringLiteral("data:text/html;charset=utf-8,")));
        // Quotes, brackets, "*", "!" and "~" stay as they are, while "=", "/", blanks and
        // non-ASCII bytes are escaped.
        QVERIFY(url.endsWith(QStringLiteral("%3Ca%20href%3D'x'%3E(%E8%AF%B4%E6%98%8E)%201*2!~%3C%2Fa%3E")));
    }
};

QTEST_GUILESS_MAIN(TstActivityDetailTexts)
#include "tst_activity_detail_texts.moc"
