#pragma once

// The assistant's wire records in one include: actions, the context payload
// and the gateway's replies and requests.
#include "models/assistant_action.h"
#include "models/assistant_context_payload.h"
#include "models/assistant_gateway_records.h"
#include "models/assistant_input_attachment.h"
