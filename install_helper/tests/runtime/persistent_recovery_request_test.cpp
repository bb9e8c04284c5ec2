#include "runtime/persistent_recovery_request.h"

#include "runtime/transport_errors.h"

#include <gtest/gtest.h>

using namespace vornel::helper;

namespace {

const std::string kNonce = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kTransaction = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string frame(const std::string &operation = "queryTransaction", const std::string &version = "1",
                  const std::string &transaction = kTransaction, const std::string &nonce = kNonce)
{
    return "{\"operation\":\"" + operation + "\",\"packageId\":\"com.zuvi.velmira\",\"policyId\":\"policy.main\","
           "\"protocolVersion\":" + version + ",\"requestNonce\":\"" + nonce + "\",\"transactionId\":\""
           + transaction + "\"}";
}

std::string errorOf(const std::string &bytes)
{
    try {
        PersistentRecoveryRequest::parse(bytes);
    } catch (const NamedPipeTransportError &error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(PersistentRecoveryRequest, ReadsTheSixMembers)
{
    for (const char *operation : {"queryTransaction", "resolvePendingInstallAfterExit", "recoverPendingInstall"}) {
        const auto request = PersistentRecoveryRequest::parse(frame(operation));
        EXPECT_EQ(request.operation, operation);
        EXPECT_EQ(request.protocolVersion, 1);
        EXPECT_EQ(request.policyId, "policy.main");
        EXPECT_EQ(request.packageId, "com.zuvi.velmira");
        EXPECT_EQ(request.transactionId, kTransaction);
        EXPECT_EQ(request.requestNonce, kNonce);
    }
}

TEST(PersistentRecoveryRequest, Refusals)
{
    const std::string canonical = frame();
    std::string reordered = canonical;
    reordered = "{\"packageId\":\"com.zuvi.velmira\",\"operation\":\"queryTransaction\""
                + canonical.substr(canonical.find(",\"policyId\""));
    std::string extra = canonical;
    extra.insert(1, "\"extra\":1,");
    std::string noPolicy = canonical;
    noPolicy.replace(noPolicy.find("\"policyId\":\"policy.main\","), 25, "");

    const struct {
        std::string bytes;
        const char *error;
    } cases[] = {
        {reordered, "persistent recovery request is not canonical JSON"},
        {canonical + " ", "persistent recovery request is not canonical JSON"},
        {"{ }", "persistent recovery request is not canonical JSON"},
        {extra, "persistent recovery request fields are invalid"},
        {noPolicy, "persistent recovery request fields are invalid"},
        {frame("queryTransaction", "\"1\""), "persistent recovery request is invalid"},
        {frame("queryTransaction", "2"), "invalid persistent recovery request"},
        {frame("QueryTransaction"), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", "0F8FAD5B-D9CB-469F-A165-70867728950E"), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", "0f8fad5b-d9cb-369f-a165-70867728950e"), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", "0f8fad5b-d9cb-469f-c165-70867728950e"), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", kTransaction, kNonce.substr(1)), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", kTransaction, kNonce + "A"), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", kTransaction, kNonce.substr(1) + "="), "invalid persistent recovery request"},
        {frame("queryTransaction", "1", kTransaction, "+" + kNonce.substr(1)), "invalid persistent recovery request"},
        {"[]", "persistent recovery request is invalid"},
        {"not json", "persistent recovery request is invalid"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf(c.bytes), c.error) << c.bytes;
}
