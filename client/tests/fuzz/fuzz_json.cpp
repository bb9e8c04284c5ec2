// Answers of the course site and the gateway as JSON: the strict reader
// (which must read back what it writes) and the lenient course-site readers.

#include "core/json_value.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/lenient_json.h"
#include "course_site/services/moodle_activity_protocol.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace velmira;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const std::optional<JsonValue> value = JsonValue::parse(bytes)) {
        const std::optional<JsonValue> again = JsonValue::parse(value->toJsonText().toUtf8());
        if (!again || !(*again == *value))
            __builtin_trap();
    }

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonObject object = document.object();
    try {
        (void)CourseSummary::fromJson(object);
        for (const CourseContentSection &section : lenient::objectList<CourseContentSection>(document.array()))
            (void)section;
        (void)moodle::readForumPosts(object);
        (void)moodle::extractForumDiscussions(QJsonValue(object));
        (void)moodle::extractSubmissionFiles(object);
        (void)moodle::extractFeedback(object);
        (void)moodle::quizMessages(object);
        (void)moodle::pickQuizAttempt(object);
        (void)lenient::text(object, {u"name", u"title"});
        (void)lenient::instant(object.value(QStringLiteral("time")));
    } catch (const std::runtime_error &) {
        // Readers that refuse a shape say so with their own error.
    }
    return 0;
}
