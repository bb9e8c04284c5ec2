/*
 * Reads one recovery request from a JSON frame and checks it before handing it out. parse demands
 * the canonical byte form and the exact member set, fills the fields and then calls validate, so a
 * returned request has passed every rule. validate can also be called on a request that was filled
 * in by hand.
 */
#include "runtime/persistent_recovery_request.h"

#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "runtime/transport_errors.h"


namespace vornel::helper {

using runtime::internal::JsonValue;


// All rules share one message, so the text does not tell which field failed. The default
// protocolVersion of 0 is refused, so a default-constructed request does not pass.
void PersistentRecoveryRequest::validate() const
{
    const bool known = operation == kQueryTransactionOperation || operation == kRecoverPendingInstallOperation
        || operation == kResolvePendingInstallAfterExitOperation;
    if (!known || protocolVersion != 1 || policyId.empty() || packageId.empty()
        || !runtime::internal::isLowercaseUuidV4(transactionId) || !runtime::internal::isNonceToken(requestNonce))
        throw NamedPipeTransportError("invalid persistent recovery request");
}

PersistentRecoveryRequest PersistentRecoveryRequest::parse(std::string_view frame)
{
    try {
        const JsonValue value = JsonValue::parse(frame);
        // Writing the parsed value back must give the same bytes, so extra spaces or another
        // spelling of the same data are refused.
        if (JsonValue::serialize(value) != frame)
            throw NamedPipeTransportError("persistent recovery request is not canonical JSON");
        // Runs before the lookups below, so each member they ask for is present and an unexpected
        // one is not silently ignored.
        if (!runtime::internal::hasExactMembers(
                value, {"operation", "packageId", "policyId", "protocolVersion", "requestNonce", "transactionId"}))
            throw NamedPipeTransportError("persistent recovery request fields are invalid");
        PersistentRecoveryRequest request;
        request.operation = value.at("operation").asString();
        request.policyId = value.at("policyId").asString();
        request.packageId = value.at("packageId").asString();
        request.transactionId = value.at("transactionId").asString();
        request.requestNonce = value.at("requestNonce").asString();
        request.protocolVersion = value.at("protocolVersion").asInteger();
        request.validate();
        return request;
    } catch (const NamedPipeTransportError &) {
        // Keeps the specific message; the general handler below would replace it.
        throw;
    } catch (const std::exception &) {
        // Parser and wrong-type errors leave as the one exception type that callers handle.
        throw NamedPipeTransportError("persistent recovery request is invalid");
    }
}

} // namespace vornel::helper
