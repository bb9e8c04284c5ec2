#pragma once

// The assistant's wire records in one include: actions, the context payload
// and the gateway's replies and requests.
#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_context_payload.h"
#include "assistant/models/assistant_gateway_records.h"
#include "assistant/models/assistant_input_attachment.h"
