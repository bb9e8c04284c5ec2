/*
 * Drives the one-shot install session from reservation to commit or roll-back, with a scripted
 * install side, a manual clock and an in-memory channel in place of the real ones. A request is
 * authorized and prepared, a ready message goes out, and a command then either cancels or accepts
 * the commit, which runs after the caller has exited. The script logs the calls it receives, so
 * the tests can check their order and how often a roll-back was tried. Expected messages are
 * written out by hand, which makes the wire format part of what is tested.
 */
#include "runtime/install_session.h"

#include "runtime/crypto.h"

#include "runtime/transport_errors.h"
#include "tests/runtime/support/fixtures.h"
#include "tests/runtime/support/in_memory_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

using namespace vornel::runtime::internal;
using namespace vornel::testing;
using State = NativeInstallSessionState;

namespace {

constexpr std::int64_t kStart = 1700000000000;
constexpr std::int64_t kBudget = 300000;
// The last millisecond at which the reservation still holds: 1700000000000 + 300000 =
// 1700000300000, five minutes after the start.
constexpr std::int64_t kExpiry = kStart + kBudget;
const std::string kEndpoint = digest('e');
// 43 characters from the URL-safe base64 alphabet, as many as 32 bytes take without padding. A
// malformed token makes the reservation fail with invalidReadyToken.
const std::string kToken = "Rdy0token_Rdy0token-Rdy0token_Rdy0token-abc";
const std::string kJournal = "{\"journal\":\"prepared\"}";

// The install side, scripted: which step fails, and a log of every call.
struct Script {
    std::vector<std::string> calls;
    // Names of transaction steps that should throw. Tests may add to it after the session is
    // built, since it is looked up when a step runs.
    std::set<std::string> failing;
    bool refuse = false;
    bool returnNone = false;
    std::string transactionId = std::string(kTransactionId);
    // Counts attempts, not successes, because a step is logged before it can fail.
    int rollbacks() const { return int(std::count(calls.begin(), calls.end(), "rollback")); }
};

// Stands in for a prepared install. It holds a reference to the script and writes to it even from
// its destructor, so the script has to outlive the transaction and the session that owns it.
class ScriptedTransaction : public NativeInstallPreparedTransactionV1 {
public:
    explicit ScriptedTransaction(Script &script) : m_script(script) {}
    // Logged so that an exact comparison of the calls also shows whether the session still holds
    // the transaction at that point.
    ~ScriptedTransaction() override { m_script.calls.push_back("destroy"); }
    std::string transactionId() const override { return m_script.transactionId; }
    std::string prepare() override
    {
        step("prepare");
        return kJournal;
    }
    void acceptCommit() override { step("acceptCommit"); }
    void commit() override { step("commit"); }
    void rollback() override { step("rollback"); }

private:
    void step(const std::string &name)
    {
        // The entry comes before the throw; otherwise a failed roll-back would look as if it had
        // never been tried.
        m_script.calls.push_back(name);
        if (m_script.failing.count(name))
            throw std::runtime_error(name + " failed");
    }
    Script &m_script;
};

class ScriptedAuthorizer : public NativeInstallRequestAuthorizerV1 {
public:
    explicit ScriptedAuthorizer(Script &script) : m_script(script) {}
    std::string helperEndpointIdentitySha256() const override { return kEndpoint; }
    std::unique_ptr<NativeInstallPreparedTransactionV1> authorize(const NativeInstallRequest &) override
    {
        // Logged before the refusal, so an empty log proves that authorization was not even asked
        // for.
        m_script.calls.push_back("authorize");
        if (m_script.refuse)
            throw NativeInstallAuthorizationError("sealed helper policy denied request");
        if (m_script.returnNone)
            return nullptr;
        return std::make_unique<ScriptedTransaction>(m_script);
    }

private:
    Script &m_script;
};

std::string computeJournalDigest()
{
    // Hashes the text that prepare() returns, which ties the digest in the ready message and in
    // the commands to that journal.
    return computeSha256Hex(kJournal);
}

std::string requestFrame()
{
    return JsonValue::serialize(validRequestDocument());
}

// Builds a command as canonical JSON by hand: keys in alphabetical order, no blanks. Keep that
// order when adding a member, or the session answers nonCanonicalJson before it looks at the
// binding. An empty journal argument stands for the correct digest, so a test passes one only to
// get a mismatch.
std::string commandFrame(std::string_view operation, std::string token = kToken, std::string journal = "")
{
    if (journal.empty())
        journal = computeJournalDigest();
    return "{\"helperEndpointIdentitySha256\":\"" + kEndpoint + "\",\"journalSha256\":\"" + journal
        + "\",\"operation\":\"" + std::string(operation) + "\",\"protocolVersion\":1,\"readyToken\":\"" + token
        + "\",\"transactionId\":\"" + std::string(kTransactionId) + "\"}";
}

// Member order matters. Members are built from top to bottom and destroyed in reverse, so the
// script and the clock exist before the objects that refer to them and are still there when the
// session's destructor runs. The clock lambda captures this, so a harness must stay where it was
// created.
struct Harness {
    Script script;
    ManualClock clock{kStart};
    ScriptedAuthorizer authorizer{script};
    // Held by pointer so that a test can destroy the session early and then see what its
    // destructor did to the script.
    std::unique_ptr<NativeInstallSession> session = std::make_unique<NativeInstallSession>(
        authorizer, [] { return kToken; }, [](std::string_view bytes) { return computeSha256Hex(bytes); },
        [this] { return clock.now(); }, kBudget);
    // This time is 30 seconds after the start, well before kExpiry, yet a command that arrives at
    // kExpiry must still be read.
    InMemoryWireChannel channel{clock, kStart + 30000};
    InMemoryCallerExitMonitorFactory monitors{clock, kCallerProcessId};

    // Runs the exchange; returns the error text, or "" on success. The first
    // frame is handed over as the dispatcher does after reading it.
    std::string run(std::optional<std::string> firstFrame = std::nullopt)
    {
        try {
            runOneShotSession(*session, monitors, channel, firstFrame.value_or(requestFrame()));
        } catch (const std::exception &e) {
            return e.what();
        }
        return "";
    }
};

std::string readyMessage()
{
    // The reservation as the caller sees it, with its keys in canonical order. The expiry is an
    // absolute time, not a duration.
    return "{\"expiresAtUnixMilliseconds\":" + std::to_string(kExpiry) + ",\"helperEndpointIdentitySha256\":\""
        + kEndpoint + "\",\"journalSha256\":\"" + computeJournalDigest() + "\",\"protocolVersion\":1,\"readyToken\":\""
        + kToken + "\",\"transactionId\":\"" + std::string(kTransactionId) + "\"}";
}

std::string frameBytes(const std::string &payload)
{
    return encodeWireFrame(payload);
}

} // namespace

TEST(OneShotSession, CommitPathWritesReadyTwiceThenCommitsAfterTheCallerExits)
{
    Harness h;
    // Everything the caller sends travels through the channel, request included.
    h.channel.deliver(frameBytes(requestFrame()) + frameBytes(commandFrame("commitAfterExit")), kStart);
    // The exit comes five seconds after the command, so the session has to wait for it before it
    // commits.
    h.monitors.callerExitsAt(kStart + 5000);

    // The argument takes the request off the channel first, which leaves the command as the next
    // frame for the exchange to read.
    EXPECT_EQ(h.run(h.channel.readFrame()), "");
    // The first copy announces the reservation; the second acknowledges the accepted commit and is
    // written before the wait for the caller's exit.
    EXPECT_EQ(h.channel.writtenBytes(), frameBytes(readyMessage()) + frameBytes(readyMessage()));
    // No "destroy" entry yet: the session keeps the transaction after a commit until it is itself
    // destroyed.
    EXPECT_EQ(h.script.calls, (std::vector<std::string>{"authorize", "prepare", "acceptCommit", "commit"}));
    EXPECT_EQ(h.session->state(), State::completed);
    EXPECT_EQ(h.monitors.monitorsCreated(), 1);
    h.session.reset();
    EXPECT_EQ(h.script.rollbacks(), 0) << "a completed session is not undone on destruction";
}

TEST(OneShotSession, CancelPathAnswersWithTheRolledBackResult)
{
    Harness h;
    // The command arrives in pieces: one byte of the length prefix, then the rest.
    const std::string frame = frameBytes(commandFrame("cancelReservation"));
    // The pieces come ten milliseconds apart, so a read has to go on collecting after it gets less
    // than it asked for, even inside the prefix.
    h.channel.deliver(frame.substr(0, 1), kStart + 10);
    h.channel.deliver(frame.substr(1, 3), kStart + 20);
    h.channel.deliver(frame.substr(4), kStart + 30);

    EXPECT_EQ(h.run(), "");
    const std::string result = "{\"journalSha256\":\"" + computeJournalDigest()
        + "\",\"protocolVersion\":1,\"resultCode\":\"rolledBack\",\"transactionId\":\"" + std::string(kTransactionId)
        + "\",\"verifiedOutcome\":\"oldTarget\"}";
    // A cancel gets a result message as its second frame, where a commit gets the ready message
    // again.
    EXPECT_EQ(h.channel.writtenBytes(), frameBytes(readyMessage()) + frameBytes(result));
    EXPECT_EQ(h.script.rollbacks(), 1);
    EXPECT_EQ(h.session->state(), State::rolledBack);
    h.session.reset();
    // Still one: a session that has already rolled back does not do so again when destroyed.
    EXPECT_EQ(h.script.rollbacks(), 1);
}

TEST(OneShotSession, CommandAtTheExpiryMillisecondIsStillInTime)
{
    Harness h;
    // Command and exit both fall on the last valid millisecond, so the read and the wait for the
    // exit both have to treat the expiry as inclusive.
    h.channel.deliverFrame(commandFrame("commitAfterExit"), kExpiry);
    h.monitors.callerExitsAt(kExpiry);
    EXPECT_EQ(h.run(), "");
    EXPECT_EQ(h.session->state(), State::completed);
    EXPECT_EQ(h.script.rollbacks(), 0);
}

TEST(OneShotSession, CommandOneMillisecondLateRollsBackOnce)
{
    {
        // Over the pipe the read itself runs out at the expiry.
        Harness h;
        h.channel.deliverFrame(commandFrame("commitAfterExit"), kExpiry + 1);
        EXPECT_EQ(h.run(), "one-shot pipe transfer timed out");
        EXPECT_EQ(h.script.rollbacks(), 1);
        EXPECT_EQ(h.session->state(), State::rolledBack);
        // The ready message is the one frame written; the late command gets no answer.
        EXPECT_EQ(h.channel.writtenFrames().size(), 1u);
    }
    {
        // A command handed to the session after the expiry is refused by the session.
        Harness h;
        // Calls the session directly, without the channel, so the read timeout can't hide the
        // session's own expiry check.
        h.session->reserveInstall(requestFrame());
        h.clock.set(kExpiry + 1);
        try {
            h.session->acceptCommitAfterExit(commandFrame("commitAfterExit"));
            FAIL() << "accepted after expiry";
        } catch (const NativeInstallSessionError &e) {
            EXPECT_STREQ(e.what(), "reservation expired before commit");
        }
        EXPECT_EQ(h.session->state(), State::rolledBack);
        // acceptCommit is absent: the expiry is checked before the transaction hears of the
        // commit.
        EXPECT_EQ(h.script.calls, (std::vector<std::string>{"authorize", "prepare", "rollback"}));
        h.session.reset();
        EXPECT_EQ(h.script.rollbacks(), 1);
    }
}

TEST(OneShotSession, FailuresRollBackExactlyWhereTheyShould)
{
    // Same length and alphabet as the real token, so it fails in the comparison and not as a
    // malformed value.
    std::string otherToken = kToken;
    otherToken[0] = 'S';
    // The frame count shows how far a row got: 0 before the ready message, 1 after it, 2 once the
    // commit is acknowledged. With no monitor the session is still fresh, so the monitor is
    // obtained before anything is reserved. Nothing is rolled back when authorization or prepare()
    // fails. The oversized row delivers four prefix bytes and no payload, so the length alone must
    // cause the refusal.
    const struct {
        const char *name;
        std::function<void(Harness &)> setup;
        std::string error;
        State state;
        int rollbacks;
        size_t framesWritten;
    } cases[] = {
        {"refused authorization", [](Harness &h) { h.script.refuse = true; }, "sealed helper policy denied request",
         State::rolledBack, 0, 0},
        {"no transaction", [](Harness &h) { h.script.returnNone = true; }, "authorized transaction binding mismatch",
         State::rolledBack, 0, 0},
        {"transaction for another id",
         [](Harness &h) { h.script.transactionId = "00000000-0000-4000-8000-000000000000"; },
         "authorized transaction binding mismatch", State::failed, 0, 0},
        {"failed prepare", [](Harness &h) { h.script.failing.insert("prepare"); }, "prepare failed", State::failed, 0, 0},
        {"no monitor", [](Harness &h) { h.monitors.returnNoMonitor(); }, "caller exit monitor is unavailable",
         State::fresh, 0, 0},
        {"ready message not written",
         [](Harness &h) { h.channel.failWrite(1); }, "one-shot pipe write failed", State::rolledBack, 1, 0},
        {"caller exits instead of commanding",
         [](Harness &h) { h.channel.callerExitsAt(kStart + 100); }, "caller exited during one-shot pipe transfer",
         State::rolledBack, 1, 1},
        {"token differs in one character",
         [&](Harness &h) { h.channel.deliverFrame(commandFrame("commitAfterExit", otherToken), kStart + 10); },
         "reservation binding mismatch", State::rolledBack, 1, 1},
        {"journal digest differs",
         [](Harness &h) { h.channel.deliverFrame(commandFrame("commitAfterExit", kToken, digest('0')), kStart + 10); },
         "reservation binding mismatch", State::rolledBack, 1, 1},
        {"unknown operation",
         [](Harness &h) { h.channel.deliverFrame(commandFrame("commitNow"), kStart + 10); }, "unsupportedOperation",
         State::rolledBack, 1, 1},
        {"non-canonical command",
         [](Harness &h) { h.channel.deliverFrame(commandFrame("commitAfterExit") + " ", kStart + 10); },
         "nonCanonicalJson", State::rolledBack, 1, 1},
        {"oversized length prefix",
         [](Harness &h) { h.channel.deliver(std::string("\x00\x10\x00\x01", 4), kStart + 10); },
         "invalid one-shot pipe frame length", State::rolledBack, 1, 1},
        {"failed commit acceptance",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("commitAfterExit"), kStart + 10);
             // One frame in total means that the transaction accepts the commit before the
             // acknowledgement is sent; the caller is not told of a commit that was refused.
             h.script.failing.insert("acceptCommit");
         },
         "acceptCommit failed", State::rolledBack, 1, 1},
        {"acknowledgement not written",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("commitAfterExit"), kStart + 10);
             // Write 1 is the ready message, write 2 the acknowledgement. The commit is already
             // accepted when this fails, and it must still be undone.
             h.channel.failWrite(2);
         },
         "one-shot pipe write failed", State::rolledBack, 1, 1},
        {"caller outlives the reservation",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("commitAfterExit"), kStart + 10);
             // The command came in time, but the wait for the exit is bound by the same expiry,
             // and here it ends one millisecond too soon.
             h.monitors.callerExitsAt(kExpiry + 1);
         },
         "caller exit timed out", State::rolledBack, 1, 2},
        {"caller executable replaced",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("commitAfterExit"), kStart + 10);
             // Found after the acknowledgement, hence two frames, but before commit() runs, so a
             // roll-back is still possible.
             h.monitors.replaceExecutableBeforeExit();
         },
         "caller executable changed before commit exit", State::rolledBack, 1, 2},
        {"roll-back itself fails",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("commitAfterExit"), kStart + 10);
             h.monitors.callerExitsAt(kExpiry + 1);
             // The caller of the exchange sees the original timeout, not the roll-back's error.
             // The failure shows only in the state, and the destructor does not try again.
             h.script.failing.insert("rollback");
         },
         "caller exit timed out", State::failed, 1, 2},
        {"commit started and failed",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("commitAfterExit"), kStart + 10);
             h.monitors.callerExitsAt(kStart + 20);
             // Once commit() has started there is no roll-back, neither at once nor on
             // destruction, and the session ends as failed.
             h.script.failing.insert("commit");
         },
         "commit failed", State::failed, 0, 2},
        {"cancel whose roll-back fails",
         [](Harness &h) {
             h.channel.deliverFrame(commandFrame("cancelReservation"), kStart + 10);
             // Here the roll-back is the requested work, so its own error comes out, and no result
             // frame is written.
             h.script.failing.insert("rollback");
         },
         "rollback failed", State::failed, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.setup(h);
        EXPECT_EQ(h.run(), c.error);
        EXPECT_EQ(h.session->state(), c.state);
        EXPECT_EQ(h.channel.writtenFrames().size(), c.framesWritten);
        // The state is read before this point and the roll-backs are counted after it, so the
        // count includes what the destructor does.
        h.session.reset();
        EXPECT_EQ(h.script.rollbacks(), c.rollbacks) << "after destruction";
    }
}

TEST(OneShotSession, CallerOfAnotherProcessFailsBeforeAuthorization)
{
    Harness h;
    // A monitor factory for a process id one higher than the caller named in the request.
    InMemoryCallerExitMonitorFactory otherServer(h.clock, kCallerProcessId + 1);
    try {
        runOneShotSession(*h.session, otherServer, h.channel, requestFrame());
        FAIL();
    } catch (const vornel::helper::WindowsOneShotTransportError &e) {
        EXPECT_STREQ(e.what(), "request caller PID does not match named-pipe server");
    }
    // The mismatch is found before authorization, so there is nothing to undo and nothing is
    // written to the caller.
    EXPECT_TRUE(h.script.calls.empty());
    EXPECT_TRUE(h.channel.writtenBytes().empty());
}

TEST(OneShotSession, StepsRefuseTheWrongState)
{
    // Catches the session's own error type alone; a protocol or transaction error would escape and
    // fail the test.
    const auto sessionError = [](const std::function<void()> &step) {
        try {
            step();
        } catch (const NativeInstallSessionError &e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    Harness h;
    NativeInstallSession &s = *h.session;
    // Nothing is reserved yet, so commands, commit and roll-back are refused on their state, even
    // though the command frame itself is well formed.
    EXPECT_EQ(sessionError([&] { s.acceptCommitAfterExit(commandFrame("commitAfterExit")); }),
              "invalid one-shot session state");
    EXPECT_EQ(sessionError([&] { s.commitInstall(); }), "invalid one-shot session state");
    EXPECT_EQ(sessionError([&] { s.rollbackFrom(State::reserved); }), "invalid one-shot session state");

    const NativeInstallReservation r = s.reserveInstall(requestFrame());
    EXPECT_EQ(r.serialize(), readyMessage());
    EXPECT_EQ(sessionError([&] { s.reserveInstall(requestFrame()); }), "invalid one-shot session state");
    // The frame is valid but names the other operation. This step refuses without rolling back, so
    // the reservation survives and can still be committed below.
    EXPECT_EQ(sessionError([&] { s.cancelReservationStep(commandFrame("commitAfterExit")); }),
              "reservation binding mismatch");
    EXPECT_EQ(s.state(), State::reserved);
    EXPECT_EQ(sessionError([&] { s.commitInstall(); }), "invalid one-shot session state");
    s.acceptCommitAfterExit(commandFrame("commitAfterExit"));
    // The argument names the state the caller believes the session is in. The session has moved on
    // to commitAccepted, so the call is refused and nothing is undone.
    EXPECT_EQ(sessionError([&] { s.rollbackFrom(State::reserved); }), "invalid one-shot session state");
    EXPECT_EQ(sessionError([&] { s.cancelReservationStep(commandFrame("cancelReservation")); }),
              "invalid one-shot session state");
    EXPECT_EQ(s.state(), State::commitAccepted);
    h.session.reset();
    EXPECT_EQ(h.script.rollbacks(), 1) << "an accepted commit that never ran is undone on destruction";
}

TEST(OneShotSession, ConstructionAndReservationGuards)
{
    Script script;
    ScriptedAuthorizer authorizer(script);
    const auto token = [] { return kToken; };
    const auto sha = [](std::string_view b) { return computeSha256Hex(b); };
    const auto now = [] { return kStart; };
    using S = NativeInstallSession;
    // An empty std::function is refused at construction; otherwise it would throw on its first
    // call, in the middle of a reservation.
    EXPECT_THROW(S(authorizer, S::TokenGenerator(), sha, now, kBudget), NativeInstallSessionError);
    EXPECT_THROW(S(authorizer, token, S::DigestFunction(), now, kBudget), NativeInstallSessionError);
    EXPECT_THROW(S(authorizer, token, sha, S::Clock(), kBudget), NativeInstallSessionError);
    // With a budget of zero a reservation would expire the moment it is made.
    EXPECT_THROW(S(authorizer, token, sha, now, 0), NativeInstallSessionError);

    // Reserves with a fresh session and returns the error text. The log is cleared on entry, and
    // the session is gone by the time the text comes back, so rollbacks() afterwards covers this
    // one call, destructor included.
    const auto reserveError = [&](NativeInstallSession::TokenGenerator t, NativeInstallSession::Clock c,
                                  std::int64_t budget) {
        script.calls.clear();
        NativeInstallSession s(authorizer, std::move(t), sha, std::move(c), budget);
        try {
            s.reserveInstall(requestFrame());
        } catch (const std::exception &e) {
            EXPECT_EQ(s.state(), State::rolledBack);
            return std::string(e.what());
        }
        return std::string("<reserved>");
    };
    // Start plus budget is INT64_MAX + 1 here, one more than fits. The sum has to be checked
    // before it is formed, since signed overflow is undefined.
    EXPECT_EQ(reserveError(token, [] { return INT64_MAX - kBudget + 1; }, kBudget), "reservation expiry overflow");
    // The transaction was already prepared when the expiry turned out to be unusable, so it is
    // undone, and only once.
    EXPECT_EQ(script.rollbacks(), 1);
    // A clock reading before 1970 gets the same refusal, although -1 + 300000 would not overflow.
    EXPECT_EQ(reserveError(token, [] { return std::int64_t(-1); }, kBudget), "reservation expiry overflow");
    EXPECT_EQ(reserveError([] { return std::string("short"); }, now, kBudget), "invalidReadyToken");
    // The token is checked after prepare() as well, so a bad one also costs a roll-back.
    EXPECT_EQ(script.rollbacks(), 1);
    // One millisecond earlier the sum is exactly INT64_MAX, which still fits, so the limit is
    // inclusive.
    EXPECT_EQ(reserveError(token, [] { return INT64_MAX - kBudget; }, kBudget), "<reserved>");

    script.calls.clear();
    NativeInstallSession s(authorizer, token, sha, now, kBudget);
    // Valid canonical JSON that lacks its members. Parsing comes before authorization, so the
    // session ends as rolledBack although the install side was never called.
    EXPECT_THROW(s.reserveInstall("{}"), NativeInstallProtocolError);
    EXPECT_EQ(s.state(), State::rolledBack);
    EXPECT_TRUE(script.calls.empty());
}
