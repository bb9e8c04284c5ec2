#include "runtime/crypto.h"
#include "runtime/json_value.h"
#include "runtime/portable_recovery_endpoint.h"
#include "runtime/portable_store_rules.h"
#include "tests/runtime/support/error_text.h"
#include "tests/runtime/support/persistent_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::runtime::internal::computeSha256Hex;
using vornel::runtime::internal::HelperPolicy;
using vornel::runtime::internal::JsonValue;

namespace {

const Sha256HexFunction kSha = [](std::string_view bytes) { return computeSha256Hex(bytes); };
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

HelperPolicy portablePolicy()
{
    return samplePortablePolicy();
}

PersistentTransactionRecord recordIn(const char *state, const char *outcome, const char *relaunch)
{
    PersistentTransactionRecord r = sampleRecord();
    r.recordState = state;
    r.verifiedOutcome = outcome;
    r.relaunchState = relaunch;
    return r;
}

} // namespace

TEST(ExactUserDacl, RuleInOrder)
{
    const ExactUserAce user{kUser, kExactUserAccessMask, 3, true};
    const ExactUserAce system{"S-1-5-18", kExactUserAccessMask, 3, true};
    const ExactUserAce admins{"S-1-5-32-544", kExactUserAccessMask, 3, true};
    const struct {
        const char *name;
        std::string owner, group;
        bool isProtected;
        std::vector<ExactUserAce> aces;
        const char *error;
    } cases[] = {
        {"exact", kUser, kUser, true, {user, system}, nullptr},
        {"either order", kUser, kUser, true, {system, user}, nullptr},
        {"unprotected", kUser, kUser, false, {user, system}, "owner, group, or protected DACL changed"},
        {"inherited third", kUser, kUser, true, {user, system, system}, "owner, group, or protected DACL changed"},
        {"admin group", kUser, "S-1-5-32-544", true, {user, system}, "owner, group, or protected DACL changed"},
        {"no inheritance flags", kUser, kUser, true, {{kUser, kExactUserAccessMask, 0, true}, system},
         "DACL mask or flags changed"},
        {"denied", kUser, kUser, true, {user, {"S-1-5-18", kExactUserAccessMask, 3, false}},
         "DACL mask or flags changed"},
        {"duplicate user", kUser, kUser, true, {user, user}, "user ACE is duplicated"},
        {"duplicate system", kUser, kUser, true, {system, system}, "SYSTEM ACE is duplicated"},
        {"administrators", kUser, kUser, true, {user, admins}, "DACL grants another principal"},
    };
    for (const auto &c : cases) {
        const std::string error =
            errorOf([&] { checkExactUserDacl(kUser, c.owner, c.group, c.isProtected, kExactUserAccessMask, 3, c.aces); });
        EXPECT_EQ(error, c.error ? std::string("portable exact-user storage: ") + c.error : "no error") << c.name;
    }
}

TEST(DurablePair, DecisionTable)
{
    using S = PairMemberState;
    using A = PairAction;
    const struct {
        S current, next;
        A action;
    } rows[] = {
        {S::unsafe, S::absent, A::refuse},  {S::valid, S::unsafe, A::refuse},     {S::valid, S::absent, A::current},
        {S::valid, S::valid, A::promoteIfForward}, {S::valid, S::empty, A::deleteNext}, {S::valid, S::invalid, A::deleteNext},
        {S::absent, S::absent, A::none},    {S::absent, S::valid, A::promote},    {S::absent, S::empty, A::deleteNextNone},
        {S::absent, S::invalid, A::refuse}, {S::empty, S::absent, A::refuse},     {S::invalid, S::valid, A::refuse},
        {S::empty, S::valid, A::refuse},
    };
    for (const auto &r : rows)
        EXPECT_EQ(decidePairAction(r.current, r.next), r.action)
            << static_cast<int>(r.current) << "/" << static_cast<int>(r.next);
}

TEST(PortableRecord, ValidationBindsPolicyTransactionAndJournal)
{
    const HelperPolicy policy = portablePolicy();
    const std::string good = sampleRecord().serialize();
    EXPECT_EQ(errorOf([&] { validatePortableRecord(policy, kPersistentTransactionId, good, kSha); }), "no error");

    const auto replaced = [&](const char *key, const JsonValue &value) {
        auto object = JsonValue::parse(good).asObject();
        object[key] = value;
        return JsonValue::serialize(JsonValue::fromObject(object));
    };
    HelperPolicy otherPackage = policy;
    otherPackage.applicationPackageId = "com.other";
    PersistentTransactionRecord otherTarget = sampleRecord();
    otherTarget.targetPathHint = u"C:\\Program Files\\Other";
    const std::string unboundJournal = replaced("targetPathHint", JsonValue::fromString("C:\\Program Files\\Other"));
    const struct {
        const char *name;
        HelperPolicy policy;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"white space", policy, good + " ", "record is not canonical JSON"},
        {"another package", otherPackage, good, "record authority binding changed"},
        {"parent component", policy, replaced("targetPathHint", JsonValue::fromString("C:\\A\\..\\App")),
         "record authority binding changed"},
        {"extra member", policy, replaced("zz", JsonValue::fromInteger(1)), "record authority binding changed"},
        {"schema 2", policy, replaced("schemaVersion", JsonValue::fromInteger(2)), "record authority binding changed"},
        {"outcome of another state", policy, replaced("verifiedOutcome", JsonValue::fromString("newTarget")),
         "record authority binding changed"},
        {"journal digest", policy, replaced("journalSha256", JsonValue::fromString(std::string(64, '0'))),
         "record authority binding changed"},
        {"journal of another target", policy, unboundJournal, "record journal authority binding changed"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(errorOf([&] { validatePortableRecord(c.policy, kPersistentTransactionId, c.bytes, kSha); }),
                  std::string("portable transaction index: ") + c.error)
            << c.name;
    }
    EXPECT_NE(errorOf([&] { validatePortableRecord(policy, "0f8fad5b-d9cb-469f-a165-70867728950f", good, kSha); }),
              "no error");
}

TEST(PortableRecord, ForwardRule)
{
    const HelperPolicy policy = portablePolicy();
    const struct {
        PersistentTransactionRecord from, to;
        bool forward;
    } cases[] = {
        {recordIn("preparing", "none", "notRequested"), recordIn("prepared", "none", "notRequested"), true},
        {recordIn("prepared", "none", "notRequested"), recordIn("preparing", "none", "notRequested"), false},
        {recordIn("prepared", "none", "notRequested"), recordIn("completed", "newTarget", "launchPending"), false},
        {recordIn("prepared", "none", "notRequested"), recordIn("commitAccepted", "none", "launchPending"), true},
        {recordIn("commitAccepted", "none", "launchPending"), recordIn("completedCleanupPending", "newTarget", "launchPending"), true},
        {recordIn("completedCleanupPending", "newTarget", "launchPending"), recordIn("completed", "newTarget", "launchPending"), true},
        {recordIn("completed", "newTarget", "launchPending"), recordIn("completed", "newTarget", "launchAttempting"), true},
        {recordIn("completed", "newTarget", "launchAttempting"), recordIn("completed", "newTarget", "launched"), true},
        {recordIn("completed", "newTarget", "launched"), recordIn("completed", "newTarget", "launchAttempting"), false},
        // The relaunch is decided while only the old tree's removal is left.
        {recordIn("commitAccepted", "none", "launchPending"), recordIn("commitAccepted", "none", "launchAttempting"), true},
        {recordIn("commitAccepted", "none", "launched"), recordIn("completedCleanupPending", "newTarget", "launched"), true},
        {recordIn("completed", "newTarget", "launchPending"), recordIn("manualActionRequired", "none", "launchPending"), false},
        {recordIn("cancelling", "none", "notRequested"), recordIn("manualActionRequired", "none", "notRequested"), true},
        {recordIn("manualActionRequired", "none", "notRequested"), recordIn("manualActionRequired", "none", "launchPending"), false},
        {recordIn("prepared", "none", "notRequested"), recordIn("cancelling", "none", "notRequested"), true},
        {recordIn("cancelling", "none", "notRequested"), recordIn("rolledBackCleanupPending", "oldTarget", "notRequested"), true},
        {recordIn("rolledBack", "oldTarget", "launchPending"), recordIn("rolledBack", "oldTarget", "launchPending"), true},
    };
    for (const auto &c : cases) {
        const auto decision =
            decidePortableRecordForward(policy, kPersistentTransactionId, c.from.serialize(), c.to.serialize(), kSha);
        EXPECT_EQ(decision == WindowsPortableValidPairDecision::forward, c.forward)
            << c.from.recordState << "/" << c.from.relaunchState << " -> " << c.to.recordState << "/" << c.to.relaunchState;
    }
    // Another journal with its own matching digest is never forward.
    PersistentTransactionRecord changed = recordIn("prepared", "none", "notRequested");
    auto journal = JsonValue::parse(changed.journalCanonical).asObject();
    journal["originalStageName"] = JsonValue::fromString("stage-2");
    changed.journalCanonical = JsonValue::serialize(JsonValue::fromObject(journal));
    changed.journalSha256 = computeSha256Hex(changed.journalCanonical);
    EXPECT_EQ(decidePortableRecordForward(policy, kPersistentTransactionId,
                                          recordIn("preparing", "none", "notRequested").serialize(),
                                          changed.serialize(), kSha),
              WindowsPortableValidPairDecision::notForward);
}

TEST(PortableClaim, ValidationAndForwardRule)
{
    const ResolverClaimRecord claimed = sampleClaim();
    ResolverClaimRecord consumed = claimed;
    consumed.state = "consumed";
    ResolverClaimRecord takenOver = claimed;
    takenOver.resolverProcessId = 9;
    takenOver.claimNonce = std::string(43, 'Z');
    ResolverClaimRecord otherCaller = claimed;
    otherCaller.callerProcessId = 78;
    ResolverClaimRecord consumedByOther = takenOver;
    consumedByOther.state = "consumed";
    const struct {
        ResolverClaimRecord from, to;
        bool forward;
    } cases[] = {
        {claimed, takenOver, true},    {claimed, consumed, true},        {claimed, consumedByOther, false},
        {consumed, consumed, true},    {consumed, claimed, false},       {consumed, consumedByOther, false},
        {claimed, otherCaller, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decidePortableClaimForward(kPersistentTransactionId, c.from.serialize(), c.to.serialize())
                      == WindowsPortableValidPairDecision::forward,
                  c.forward)
            << c.from.state << " -> " << c.to.state;

    EXPECT_EQ(errorOf([&] { validatePortableClaim(kPersistentTransactionId, claimed.serialize() + "\n"); }),
              "portable transaction index: resolver claim is not canonical JSON");
    EXPECT_EQ(errorOf([&] { validatePortableClaim("0f8fad5b-d9cb-469f-a165-70867728950f", claimed.serialize()); }),
              "portable transaction index: resolver claim authority binding changed");
}

TEST(PortableLocator, ParsingIsStrictAndBound)
{
    PortableTransactionLocator locator;
    locator.transactionId = kPersistentTransactionId;
    locator.indexBindingSha256 = std::string(64, 'c');
    locator.policyId = "policy.main";
    locator.packageId = "com.zuvi.velmira";
    locator.helperSha256 = std::string(64, 'a');
    locator.policySha256 = std::string(64, 'b');
    const std::string bytes = locator.serialize();
    EXPECT_EQ(bytes.rfind("{\"helperSha256\":\"", 0), 0u);
    EXPECT_EQ(PortableTransactionLocator::parse(bytes).serialize(), bytes);
    EXPECT_EQ(errorOf([&] { validatePortableLocator(kPersistentTransactionId, bytes); }), "no error");
    EXPECT_EQ(errorOf([&] { validatePortableLocator("0f8fad5b-d9cb-469f-a165-70867728950f", bytes); }),
              "portable transaction index: portable transaction locator ID changed");

    auto withMember = [&](const char *key, const JsonValue &value) {
        auto object = JsonValue::parse(bytes).asObject();
        object[key] = value;
        return JsonValue::serialize(JsonValue::fromObject(object));
    };
    for (const std::string &bad : {bytes + " ", withMember("extra", JsonValue::fromInteger(1)),
                                   withMember("schemaVersion", JsonValue::fromInteger(2)),
                                   withMember("policyId", JsonValue::fromString("Policy")), std::string("{}")})
        EXPECT_EQ(errorOf([&] { PortableTransactionLocator::parse(bad); }),
                  "portable transaction index: portable transaction locator is invalid")
            << bad;
    PortableTransactionLocator upper = locator;
    upper.transactionId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    EXPECT_EQ(errorOf([&] { (void)upper.serialize(); }),
              "portable transaction index: portable transaction locator authority is invalid");
}

TEST(PortableIndexBinding, GoldenDigestAndSensitivity)
{
    const HelperPolicy policy = portablePolicy();
    EXPECT_EQ(computeIndexBindingSha256(policy, kSha),
              "4f57e3d9e257539f571c282e20512cffee3e4ab38fe8daa8d22c664ad5ed0952");
    HelperPolicy otherRoot = policy;
    otherRoot.allowedInstallRoots = {u"C:\\Users\\\u00e8"};
    EXPECT_NE(computeIndexBindingSha256(otherRoot, kSha), computeIndexBindingSha256(policy, kSha));
    HelperPolicy protectedPolicy = policy;
    protectedPolicy.portable = false;
    EXPECT_EQ(errorOf([&] { computeIndexBindingSha256(protectedPolicy, kSha); }),
              "portable transaction index: binding policy is not portable");
    EXPECT_TRUE(helperPoliciesEqual(policy, protectedPolicy));
    EXPECT_FALSE(helperPoliciesEqual(policy, otherRoot));
}

TEST(PortableRecoveryEndpoint, BuildValidateAndBinding)
{
    const HelperPolicy policy = portablePolicy();
    const std::u16string sid(kUser.begin(), kUser.end());
    const std::u16string root = u"C:\\Users\\u\\AppData\\Local";
    const auto build = [&](const HelperPolicy &p, std::string_view policySha, std::u16string_view user) {
        return buildPortableRecoveryHostEndpoint(root, p, p.helperSha256, policySha, user, kSha);
    };
    const PortableRecoveryHostEndpoint e = build(policy, std::string(64, 'b'), sid);
    EXPECT_EQ(e.stableDirectory, root + u"\\vornel_portable_recovery_host_v1\\"
                                     + std::u16string(e.bindingSha256.begin(), e.bindingSha256.end()) + u"\\"
                                     + std::u16string(64, u'a'));
    EXPECT_EQ(e.stableHelperPath, e.stableDirectory + u"\\vornel_install_helper.exe");
    EXPECT_EQ(e.bindingSha256, computeSha256Hex("portable-recovery-host-v1\npolicy.main\ncom.zuvi.velmira\n"
                                                + std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n" + kUser));

    HelperPolicy otherPackage = policy;
    otherPackage.applicationPackageId = "com.other";
    EXPECT_NE(build(policy, std::string(64, 'c'), sid).bindingSha256, e.bindingSha256);
    EXPECT_NE(build(otherPackage, std::string(64, 'b'), sid).bindingSha256, e.bindingSha256);
    EXPECT_NE(build(policy, std::string(64, 'b'), u"S-1-5-21-1-2-3-1002").bindingSha256, e.bindingSha256);
    EXPECT_EQ(errorOf([&] { build(policy, std::string(64, 'b'), u"S-1-5-18"); }),
              "portable recovery endpoint authority is invalid");
    EXPECT_EQ(errorOf([&] { build(policy, std::string(64, 'b'), u"not a sid"); }), "portable recovery SID is invalid");
    EXPECT_EQ(errorOf([&] {
                  buildPortableRecoveryHostEndpoint(u"C:\\a\\..\\b", policy, policy.helperSha256, std::string(64, 'b'),
                                                    sid, kSha);
              }),
              "portable recovery endpoint authority is invalid");

    const auto validated = [&](const std::function<void(PortableRecoveryHostEndpoint &)> &change) {
        PortableRecoveryHostEndpoint copy = e;
        change(copy);
        return errorOf([&] { copy.validate(kSha); });
    };
    EXPECT_EQ(validated([](auto &c) {
                  for (auto &unit : c.stableDirectory)
                      unit = unit == u'\\' ? u'/' : unit;
                  c.stableDirectory = u"\\\\?\\" + c.stableDirectory + u"/";
                  c.stableHelperPath[0] = u'c';
              }),
              "no error");
    EXPECT_EQ(validated([](auto &c) { c.stablePolicyPath.back() = u'x'; }),
              "portable recovery endpoint path binding changed");
    EXPECT_EQ(validated([](auto &c) {
                  for (auto &ch : c.bindingSha256)
                      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              }),
              "portable recovery endpoint authority is invalid");

    // The locator's view of the same endpoint.
    PortableTransactionLocator locator{1, kPersistentTransactionId, computeIndexBindingSha256(policy, kSha),
                                       policy.policyId, policy.applicationPackageId, policy.helperSha256,
                                       e.policySha256};
    EXPECT_EQ(errorOf([&] { requireLocatorEndpointBinding(locator, policy, e, kSha); }), "no error");
    locator.policySha256 = std::string(64, 'c');
    EXPECT_EQ(errorOf([&] { requireLocatorEndpointBinding(locator, policy, e, kSha); }),
              "portable transaction index: portable transaction locator endpoint binding changed");
}

TEST(PortableRecoveryEndpoint, ProbeAndOverlapTables)
{
    const HelperPolicy policy = portablePolicy();
    const std::u16string sid(kUser.begin(), kUser.end());
    const std::u16string root = u"C:\\Users\\u\\AppData\\Local";
    const PortableRecoveryHostEndpoint e =
        buildPortableRecoveryHostEndpoint(root, policy, policy.helperSha256, std::string(64, 'b'), sid, kSha);
    const std::u16string dir = e.stableDirectory;
    const struct {
        std::u16string helper, policy;
        StableHostProbe answer;
    } probes[] = {
        {e.stableHelperPath, e.stablePolicyPath, StableHostProbe::stableEndpoint},
        {u"C:\\APPS\\Velmira\\VORNEL_INSTALL_HELPER.EXE", u"C:\\apps\\velmira\\vornel_helper_policy.json",
         StableHostProbe::elsewhere},
        {e.stableHelperPath, u"C:\\apps\\vornel_helper_policy.json", StableHostProbe::conflicting},
        {root + u"\\vornel_install_helper.exe", root + u"\\vornel_helper_policy.json", StableHostProbe::conflicting},
        {dir + u"\\sub\\vornel_install_helper.exe", dir + u"\\sub\\vornel_helper_policy.json",
         StableHostProbe::conflicting},
        {u"C:\\apps\\helper.exe", u"C:\\apps\\vornel_helper_policy.json", StableHostProbe::conflicting},
        {u"apps\\vornel_install_helper.exe", u"apps\\vornel_helper_policy.json", StableHostProbe::conflicting},
    };
    for (const auto &p : probes)
        EXPECT_EQ(e.probe(p.helper, p.policy, kSha), p.answer) << std::string(p.helper.begin(), p.helper.end());

    const struct {
        std::u16string target, stage;
        bool overlaps;
    } overlaps[] = {
        {u"C:\\apps\\velmira", u"C:\\apps\\stage", false},
        {root, u"C:\\apps\\stage", true},
        {u"C:\\apps\\velmira", dir + u"\\inner", true},
        {dir, u"C:\\apps\\stage", true},
        {root + u"\\vornel_portable_recovery_host_v", u"C:\\apps\\stage", false},
        {u"relative", u"C:\\apps\\stage", true},
    };
    for (const auto &o : overlaps)
        EXPECT_EQ(errorOf([&] { e.checkNoOverlap(o.target, o.stage, kSha); }),
                  o.overlaps ? "portable recovery host overlaps a mutation root" : "no error")
            << std::string(o.target.begin(), o.target.end());
}
