// The gateway's answers: an agent turn's event stream fed in pieces of any
// size, and the records its JSON bodies are read into.

#include "core/json_value.h"
#include "assistant/models/assistant_conversation.h"
#include "assistant/models/assistant_gateway_records.h"
#include "radar/models/mail_radar_models.h"
#include "assistant/services/ai_assistant_service.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace velmira;

namespace {

template <typename T>
void read(const JsonValue &value)
{
    try {
        (void)T::fromJson(value);
    } catch (const std::runtime_error &) {
        // A record that does not read is refused with its reader's error.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte picks the piece size, so events split anywhere.
    const qsizetype piece = size > 0 ? qsizetype(data[0] % 64) + 1 : 1;
    const QString text = QString::fromUtf8(bytes.mid(1));
    assistant_gateway::AgentTurnStreamParser parser(QStringLiteral("request-1"), QStringLiteral("conversation-1"));
    try {
        for (qsizetype at = 0; at < text.size(); at += piece) {
            const QStringView chunk = QStringView(text).mid(at, piece);
            if (parser.feed(chunk, chunk.toUtf8().size()))
                break;
        }
    } catch (const std::runtime_error &) {
        // A stream the client refuses ends the turn with its error.
    }

    if (const std::optional<JsonValue> value = JsonValue::parse(bytes)) {
        read<AssistantAgentTurnResult>(*value);
        read<AssistantChatResult>(*value);
        read<AssistantCapabilities>(*value);
        read<AssistantQuota>(*value);
        read<AssistantContextPlan>(*value);
        read<AssistantConversation>(*value);
        read<AssistantStoredMessage>(*value);
        read<AssistantMemoryEntry>(*value);
        read<MailRadarItem>(*value);
    }
    return 0;
}
