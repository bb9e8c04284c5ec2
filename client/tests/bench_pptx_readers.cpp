// What a small presentation can cost its two readers: the mail radar's
// attachment text, which reads a new mail's attachments by itself during a
// pass, and the study window's slide reader. Two packages: one slide whose
// title box is followed by 10,000,000 elements nested in one another (70 MB
// of XML, about 69 KB on the wire), and one slide of 400,000 groups side by
// side. Prints the package size, then for each reader its time, peak memory
// and what it kept.
//
// Each reading runs in a child process of its own, so its peak memory is its
// own, and a runaway reading is stopped (60 s, 6 GiB of address space) and
// reported instead of ending the run.

#include "radar/services/mail_radar_attachment_processor.h"
#include "study/services/pptx_study_document.h"

#include "support/child_measurement.h"
#include "support/test_pptx.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <functional>

#include <sys/wait.h>

using namespace velmira;

namespace {

using Reading = std::function<QByteArray(const QByteArray &)>;

void measure(const char *name, const QByteArray &bytes, const char *reader, const Reading &read)
{
    const test::ChildMeasurement result = test::measureInChild(60, [&] { return [&] { return read(bytes); }; });
    if (!result.started)
        return;
    const int status = result.status;
    if (result.finished)
        std::printf("%-22s %-8s %10.1f ms %10.1f MiB   %s\n", name, reader, result.milliseconds,
                    double(result.peakKib) / 1024.0, result.kept.constData());
    else
        std::printf("%-22s %-8s did not finish (%s)\n", name, reader,
                    WIFSIGNALED(status) ? (WTERMSIG(status) == SIGALRM ? "stopped after 60 s" : "ended by a signal")
                                        : "failed");
}

QByteArray radar(const QByteArray &bytes)
{
    try {
        const MailRadarExtraction extraction =
            MailRadarAttachmentProcessor::extract(QStringLiteral("课件.pptx"), QStringLiteral("pptx"), bytes);
        return QByteArray("text ") + QByteArray::number(extraction.text.size()) + " chars"
               + (extraction.incomplete ? QByteArray(", read in part") : QByteArray());
    } catch (const std::exception &error) {
        return QByteArray("failed: ") + error.what();
    }
}

QByteArray study(const QByteArray &bytes)
{
    try {
        const PptxStudyDocument document = PptxStudyDocument::parse(bytes);
        qsizetype elements = 0;
        qsizetype text = 0;
        for (const PptxStudyPage &page : document.pages) {
            elements += page.elements.size();
            text += page.text.size();
        }
        return QByteArray::number(document.pages.size()) + " slides, " + QByteArray::number(elements) +
               " elements, text " + QByteArray::number(text) + " chars"
               + (document.incomplete ? QByteArray(", read in part") : QByteArray());
    } catch (const std::exception &error) {
        return QByteArray("failed: ") + error.what();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QList<std::pair<const char *, QByteArray>> packages = {
        {"10,000,000 nested", test::makeNestedElementsPptx(10'000'000)},
        {"400,000 flat groups", test::makeFlatGroupsPptx(400'000)},
    };
    for (const auto &[name, bytes] : packages) {
        std::printf("%-22s package %.1f KB\n", name, double(bytes.size()) / 1000.0);
        measure(name, bytes, "radar", radar);
        measure(name, bytes, "study", study);
    }
    return 0;
}
