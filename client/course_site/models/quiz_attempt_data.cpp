#include "course_site/models/quiz_attempt_data.h"

#include "core/json_writer.h"

namespace velmira {

QString QuizAnswerDraft::toJson() const
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"slot", slot)
        .member(u"field_name", fieldName)
        .member(u"value", value)
        .endObject();
    return writer.toString();
}

} // namespace velmira
