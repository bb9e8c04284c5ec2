/*
 * Pins down the exact bytes of the wire messages, the error codes for broken ones and the limits
 * of the frame length prefix. Small builders supply a valid reservation and a canonical command,
 * and the tests spoil chosen parts of them. Writers and the command reader report through
 * NativeInstallWireError, whose text is compared with the expected code, while framing reports
 * through a transport error and is checked separately. Cases with two defects also fix the order
 * in which the checks run.
 */
#include "runtime/wire_messages.h"

#include "runtime/transport_errors.h"
#include "runtime/wire_channel.h"
#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vornel::runtime::internal;
using vornel::testing::digest;

namespace {

const std::string kTx = "123e4567-e89b-12d3-a456-426614174000"; // version digit not checked on the wire
const std::string kToken = "Rdy0token_Rdy0token-Rdy0token_Rdy0token-abc";

// Catches only the wire error type, so any other exception escapes and fails the test instead of
// passing as a code.
std::string wireError(const std::function<void()> &call)
{
    try {
        call();
    } catch (const NativeInstallWireError &e) {
        return e.what();
    }
    return "<no error>";
}

NativeInstallReservation reservation()
{
    // The values are positional: version, transaction id, ready token, journal digest, endpoint
    // digest, expiry. The digests use different letters so that swapping them changes the output.
    return {1, kTx, kToken, digest('a'), digest('b'), 1700000300000};
}

// The protocol version is inserted as raw JSON, which lets a caller pass a quoted "1" to produce a
// string where a number belongs.
std::string command(std::string_view operation, std::string_view protocolVersion = "1",
                    std::string_view transactionId = "123e4567-e89b-12d3-a456-426614174000")
{
    // The keys are in alphabetical order without any spaces, because the reader rejects other
    // layouts as nonCanonicalJson before it looks at the fields.
    return "{\"helperEndpointIdentitySha256\":\"" + digest('b') + "\",\"journalSha256\":\"" + digest('a')
        + "\",\"operation\":\"" + std::string(operation) + "\",\"protocolVersion\":" + std::string(protocolVersion)
        + ",\"readyToken\":\"" + kToken + "\",\"transactionId\":\"" + std::string(transactionId) + "\"}";
}

} // namespace

TEST(WireMessages, GoldenBytes)
{
    // The expiry comes first although it is the last member of the initialiser: output follows the
    // sorted key names, not the order of the struct.
    EXPECT_EQ(reservation().serialize(),
              "{\"expiresAtUnixMilliseconds\":1700000300000,\"helperEndpointIdentitySha256\":\"" + digest('b')
                  + "\",\"journalSha256\":\"" + digest('a') + "\",\"protocolVersion\":1,\"readyToken\":\"" + kToken
                  + "\",\"transactionId\":\"" + kTx + "\"}");

    const NativeInstallResult result{1, kTx, "rolledBack", "oldTarget", digest('a')};
    EXPECT_EQ(result.serialize(), "{\"journalSha256\":\"" + digest('a')
                                      + "\",\"protocolVersion\":1,\"resultCode\":\"rolledBack\",\"transactionId\":\""
                                      + kTx + "\",\"verifiedOutcome\":\"oldTarget\"}");

    const NativeInstallTransactionStatusV1 status{1, kTx, "completed", "completed", digest('c')};
    EXPECT_EQ(status.serialize(), "{\"journalSha256\":\"" + digest('c')
                                      + "\",\"protocolVersion\":1,\"resultCode\":\"completed\",\"state\":\"completed\","
                                        "\"transactionId\":\""
                                      + kTx + "\"}");
}

TEST(WireMessages, WritersRefuseBrokenRecords)
{
    std::string upperDigest = digest('a');
    // Length and hex value stay valid; only the letter case is wrong.
    upperDigest[10] = 'A';
    // Applies the change at once and returns a closure holding its own copy of the record, so the
    // cases do not affect each other. Serialising waits until wireError runs the closure.
    const auto ready = [](auto change) {
        NativeInstallReservation r = reservation();
        change(r);
        return [r] { (void)r.serialize(); };
    };
    const auto result = [](std::string code, std::string outcome, std::string journal = digest('a')) {
        // Captures by value because the parameters are gone by the time the closure is called.
        return [=] { (void)NativeInstallResult{1, kTx, code, outcome, journal}.serialize(); };
    };
    const auto status = [](std::string state, std::string code, std::string journal = digest('a')) {
        return [=] { (void)NativeInstallTransactionStatusV1{1, kTx, state, code, journal}.serialize(); };
    };
    // The first case breaks both version and transaction id and expects the version code, so the
    // version is checked first. For results and statuses, an unknown word or a bad digest gives an
    // "invalid" code, while known words that contradict each other, such as rolledBack with
    // newTarget, give an "inconsistent" one. Matching is case-sensitive, as "Prepared" shows.
    const struct {
        std::function<void()> write;
        std::string code;
    } cases[] = {
        {ready([](auto &r) { r.protocolVersion = 2; r.transactionId = "x"; }), "unsupportedProtocolVersion"},
        {ready([](auto &r) { r.transactionId = "123E4567-E89B-42D3-A456-426614174000"; }), "invalidTransactionId"},
        {ready([](auto &r) { r.readyToken = kToken + "="; }), "invalidReadyToken"},
        {ready([](auto &r) { r.readyToken[5] = '+'; }), "invalidReadyToken"},
        {ready([&](auto &r) { r.journalSha256 = upperDigest; }), "invalidJournalSha256"},
        {ready([](auto &r) { r.helperEndpointIdentitySha256 = digest('a').substr(1); }),
         "invalidHelperEndpointIdentitySha256"},
        {ready([](auto &r) { r.expiresAtUnixMilliseconds = -1; }), "invalidExpiry"},
        {result("unknownCode", "oldTarget"), "invalidRecoveryResult"},
        {result("rolledBack", "somewhere"), "invalidRecoveryResult"},
        {result("rolledBack", "oldTarget", upperDigest), "invalidRecoveryResult"},
        {result("rolledBack", "newTarget"), "inconsistentRecoveryResult"},
        {result("completed", "oldTarget"), "inconsistentRecoveryResult"},
        {status("targetActivated", "completed"), "inconsistentTransactionStatus"},
        {status("prepared", "rolledBack"), "inconsistentTransactionStatus"},
        {status("Prepared", "recoveryRequired"), "invalidTransactionStatus"},
        {status("prepared", "recoveryRequired", upperDigest), "invalidTransactionStatus"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wireError(c.write), c.code);

    // The boundary values that are allowed.
    NativeInstallReservation zero = reservation();
    // Zero is the lowest expiry accepted; the table above has -1 refused.
    zero.expiresAtUnixMilliseconds = 0;
    EXPECT_NE(zero.serialize().find("\"expiresAtUnixMilliseconds\":0,"), std::string::npos);
    // A failed relaunch may be reported without a verified outcome, and a state that is still
    // pending may go with recoveryRequired.
    EXPECT_NO_THROW((void)NativeInstallResult({1, kTx, "relaunchFailure", "none", digest('a')}).serialize());
    EXPECT_NO_THROW((void)NativeInstallTransactionStatusV1({1, kTx, "verificationPending", "recoveryRequired",
                                                            digest('a')}).serialize());
}

TEST(WireMessages, CommandReaderCodes)
{
    const std::string valid = command("commitAfterExit");
    const NativeInstallCommand parsed = NativeInstallCommand::parse(valid);
    EXPECT_EQ(parsed.operation, "commitAfterExit");
    EXPECT_EQ(parsed.protocolVersion, 1);
    EXPECT_EQ(parsed.transactionId, kTx);
    EXPECT_EQ(parsed.readyToken, kToken);
    EXPECT_EQ(parsed.journalSha256, digest('a'));
    EXPECT_EQ(parsed.helperEndpointIdentitySha256, digest('b'));
    EXPECT_EQ(NativeInstallCommand::parse(command("cancelReservation")).operation, "cancelReservation");

    std::string swapped = valid; // one expected key replaced by an unexpected one
    // Replaces everything from after the opening brace up to the comma before "journalSha256",
    // which is the whole first member. There are still six members, and "aaa" sorts before the
    // rest, so the text stays canonical and only the unexpected name can be the cause of the
    // error.
    swapped.replace(1, swapped.find(",\"journal") - 1, "\"aaa\":1");
    std::string badToken = valid;
    // Overwrites the first character of the token, which keeps its length and makes only its
    // alphabet wrong.
    badToken.replace(badToken.find(kToken), 1, "=");
    std::string badDigest = valid;
    badDigest.replace(badDigest.find(digest('a')), 1, "A");

    // The order of checks shows in the codes. "[ ]" fails on its layout, while "[]" is canonical
    // and fails only for not being an object. The added "zzz" sorts last, so that text passes the
    // layout check and reaches the field check. An unknown operation with version 2 reports the
    // version, so the operation is looked at later.
    const struct {
        std::string frame;
        std::string code;
    } cases[] = {
        {"{\"operation\": \"commitAfterExit\"}", "nonCanonicalJson"},
        {valid + "\n", "nonCanonicalJson"},
        {"{\"transactionId\":\"x\",\"operation\":\"commitAfterExit\"}", "nonCanonicalJson"},
        {"[ ]", "nonCanonicalJson"},
        {"[]", "invalidJson"},
        {"{\"a\":", "invalidJson"},
        {"", "invalidJson"},
        {valid.substr(0, valid.size() - 1) + ",\"zzz\":1}", "unknownOrMissingField"},
        {swapped, "unknownOrMissingField"},
        {"{}", "unknownOrMissingField"},
        {command("commitAfterExit", "\"1\""), "invalidCommand"},
        {command("commitAfterExit", "2"), "unsupportedProtocolVersion"},
        {command("rollbackNow", "2"), "unsupportedProtocolVersion"},
        {command("commitAfterExit", "1", "123E4567-E89B-12D3-A456-426614174000"), "invalidTransactionId"},
        {command("rollbackNow"), "unsupportedOperation"},
        {badToken, "invalidCommandBinding"},
        {badDigest, "invalidCommandBinding"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wireError([&] { NativeInstallCommand::parse(c.frame); }), c.code) << c.frame;
}

TEST(WireFrames, LengthPrefixAndBounds)
{
    using vornel::helper::WindowsOneShotTransportError;
    // The explicit length of 6 is needed because the literal starts with zero bytes, where the
    // plain constructor would stop and give an empty string.
    EXPECT_EQ(encodeWireFrame("{}"), std::string("\0\0\0\x02{}", 6));
    const std::string largest(kMaxWireFrameLength, 'x');
    // The largest payload is 0x00100000 bytes, or 1048576, written with the most significant byte
    // first.
    EXPECT_EQ(encodeWireFrame(largest).substr(0, 4), std::string("\x00\x10\x00\x00", 4));

    // Framing throws the transport error, which wireError does not catch.
    const auto encodeError = [](std::string_view payload) {
        try {
            encodeWireFrame(payload);
        } catch (const WindowsOneShotTransportError &e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    // An empty payload and one byte above the limit are refused with the same message.
    EXPECT_EQ(encodeError(""), "invalid one-shot pipe frame length");
    EXPECT_EQ(encodeError(std::string(kMaxWireFrameLength + 1, 'x')), "invalid one-shot pipe frame length");

    EXPECT_EQ(decodeWireFrameLength({0x00, 0x10, 0x00, 0x00}), 1048576u);
    // The bytes 01 02 at the end mean 1 * 256 + 2 = 258, which a reader using the opposite byte
    // order would not get.
    EXPECT_EQ(decodeWireFrameLength({0x00, 0x00, 0x01, 0x02}), 258u);
    // Zero, one above the limit, and the largest 32-bit value, which would turn into -1 if it were
    // handled as signed.
    for (const std::array<unsigned char, 4> bad : {std::array<unsigned char, 4>{0, 0, 0, 0},
                                                   std::array<unsigned char, 4>{0x00, 0x10, 0x00, 0x01},
                                                   std::array<unsigned char, 4>{0xFF, 0xFF, 0xFF, 0xFF}})
        EXPECT_THROW(decodeWireFrameLength(bad), WindowsOneShotTransportError);
}
