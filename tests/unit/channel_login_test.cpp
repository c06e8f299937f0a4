// Channel start, login and stop on one side of the library at a time, with the
// test playing the peer through a scripted session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "core/channel_table.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

// An arbitrary non-zero channel. The tests pass it on every start, inject and exit, so a library
// call that fell back to channel 0 would be noticed.
constexpr uint8_t kCh = 5;
// Four different bytes, so a swapped or shifted byte order cannot go unnoticed: loginResponse lays
// them out low byte first, as D4 C3 B2 A1.
constexpr uint32_t kTag = 0xA1B2C3D4;

// A start call switches its transport channel off and on first, which drops what
// was injected before; wait until its receive thread runs.
void waitForReceiveThread(int index = 0) {
    // A failed ASSERT here returns from this helper only; the calling test records the failure and
    // goes on to its next step.
    ASSERT_TRUE(waitFor([index] {
        // The start call claims the record on its own thread, so there may be none yet; the
        // pointer is tested before the thread id is read.
        AVInfoPtr r = ensureRecordAt(index);
        return r && r->m_nRecvThreadId.load() != 0;
    }));
}

// A login request as a client would send it; fields NUL-padded to 16 bytes.
std::vector<uint8_t> loginRequest(const std::string& account, const std::string& password,
                                  uint16_t payloadSize = 32) {
    // payloadSize only goes into the header. The payload itself is 32 bytes or, when the size is
    // 0, absent, which leaves the bare 24-byte header.
    Bytes b = header(0, 0, 0, 0, 0, 0, payloadSize);
    if (payloadSize == 0) return b;
    char fields[32] = {};
    // A value of 16 or more characters fills its field to the last byte and leaves no terminating
    // NUL; what lies beyond the 16th is dropped. A shorter one ends in the zeros the array started
    // with.
    std::memcpy(fields, account.data(), std::min<size_t>(account.size(), 16));
    std::memcpy(fields + 16, password.data(), std::min<size_t>(password.size(), 16));
    b.raw(fields, sizeof fields);
    return b;
}

// The exact 32-byte response to `request` (whose header is copied).
std::vector<uint8_t> loginResponse(const std::vector<uint8_t>& request, uint8_t result) {
    // The request needs at least 24 bytes, or the copy reads past its end. Client tests pass 24
    // zero bytes, as they have no need of a real request header here.
    std::vector<uint8_t> r(request.begin(), request.begin() + 24);
    r[1] = 1;
    r[4] = kTag & 0xFF;
    r[5] = (kTag >> 8) & 0xFF;
    r[6] = (kTag >> 16) & 0xFF;
    r[7] = (kTag >> 24) & 0xFF;
    // The payload length, low byte first: 8 bytes after the 24 of the header make the 32 of the
    // whole response.
    r[16] = 8;
    r[17] = 0;
    // The result lands at offset 24, directly after the header; the resize then fills offsets 25
    // to 31 with zeros. Pushing it after the resize would put it at offset 32.
    r.push_back(result);
    r.resize(32, 0);
    return r;
}

// What the server stores against what the client sends. A null stored string means that field is
// not checked, while an empty one is checked and matches only an empty field. With payloadSize 0,
// account and password are never sent.
struct CredentialCase {
    const char* name;
    const char* storedAccount;
    const char* storedPassword;
    std::string account;
    std::string password;
    uint16_t payloadSize;
    uint8_t expected;  // 0 accepted, 3 refused
};

class ChannelServerLogin : public ::testing::TestWithParam<CredentialCase> {};

// avServStart blocks until a login is accepted or the wait is aborted, so it runs on a second
// thread while this one plays the client. The answer is compared as a whole, all 32 bytes, so a
// stray byte fails the test as much as a wrong result.
TEST_P(ChannelServerLogin, DecidesAndAnswersExactly) {
    const CredentialCase& c = GetParam();
    LibraryGuard lib;
    ScriptSession peer;
    // The launch policy is needed: a deferred call would not begin before start.get(), and the
    // wait for the receive thread would fail. The future is declared last, so it is destroyed
    // first and joins the thread while peer and c, which the lambda refers to, still exist.
    auto start = std::async(std::launch::async, [&] {
        return avServStart(peer.sid, c.storedAccount, c.storedPassword, 0, kTag, kCh);
    });
    waitForReceiveThread();
    std::vector<uint8_t> request = loginRequest(c.account, c.password, c.payloadSize);
    request[18] = 0x5A;  // reserved bytes are copied into the response
    request[23] = 0xA5;
    peer.inject(kCh, request);
    uint8_t ch = 0;
    EXPECT_EQ(peer.take(3000, nullptr, &ch), loginResponse(request, c.expected));
    EXPECT_EQ(ch, kCh);
    // A refusal is answered but does not end the start call. Without this exit, start.get() below
    // would go on waiting for a better login.
    if (c.expected != 0) avServExit(peer.sid, kCh);
    const int index = start.get();
    if (c.expected == 0) {
        // The library is fresh for each case, so the first channel gets index 0.
        EXPECT_EQ(index, 0);
        avServStop(index);
    } else {
        EXPECT_EQ(index, AV_ER_SERVER_ABORTED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelServerLogin,
    ::testing::Values(
        CredentialCase{"AnyWhenNothingStored", nullptr, nullptr, "", "", 0, 0},
        CredentialCase{"AccountOnlyAnyPassword", "abc", nullptr, "abc", "whatever", 32, 0},
        CredentialCase{"AccountOnlyNoPayload", "abc", nullptr, "", "", 0, 3},
        CredentialCase{"AccountOnlyOtherAccount", "abc", nullptr, "abd", "", 32, 3},
        CredentialCase{"CaseSensitive", "Admin", "pw", "admin", "pw", 32, 3},
        CredentialCase{"BothMatch", "admin", "secret", "admin", "secret", 32, 0},
        CredentialCase{"WrongPassword", "admin", "secret", "admin", "secreT", 32, 3},
        CredentialCase{"StoredAccountKeepsFifteen", "abcdefghijklmnopqrst", nullptr,
                       "abcdefghijklmnoX", "", 32, 0},
        CredentialCase{"EmptyPasswordMatchesEmpty", "acc", "", "acc", "", 32, 0},
        CredentialCase{"EmptyPasswordRefusesOther", "acc", "", "acc", "x", 32, 3},
        // The comparison takes equal time whatever the bytes; its results are
        // those of comparing the two strings.
        CredentialCase{"PrefixOfStoredRefused", "admin", "secret", "admin", "secre", 32, 3},
        CredentialCase{"LongerThanStoredRefused", "admin", "secret", "admin", "secrets", 32, 3},
        CredentialCase{"StoredIsPrefixOfAccountRefused", "adm", "secret", "admin", "secret", 32, 3},
        CredentialCase{"BytesAfterTheNulIgnored", "abc", "pw", std::string("abc\0zzzz", 8),
                       std::string("pw\0junk", 7), 32, 0},
        CredentialCase{"FifteenCharactersBoth", "abcdefghijklmno", "0123456789abcde",
                       "abcdefghijklmno", "0123456789abcde", 32, 0},
        CredentialCase{"LastOfFifteenDiffers", "abcdefghijklmno", "pw", "abcdefghijklmnp", "pw", 32,
                       3},
        CredentialCase{"FirstDiffers", "abcdefghijklmno", "pw", "Xbcdefghijklmno", "pw", 32, 3},
        CredentialCase{"StoredPasswordKeepsFifteen", "acc", "0123456789abcdefXYZ", "acc",
                       "0123456789abcdeQ", 32, 0},
        CredentialCase{"EmptyAccountRefusesOther", "", "pw", "x", "pw", 32, 3},
        CredentialCase{"PasswordOnlyAnyAccount", nullptr, "pw", "anyone", "pw", 32, 0},
        CredentialCase{"PasswordOnlyOtherPassword", nullptr, "pw", "anyone", "pX", 32, 3}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

// Globals, because the callback takes only the two strings and has no argument through which a
// test could pass its own state. The counters are atomic as the test sets them while the library's
// threads run; the strings are not, and the tests read them only after start.get() has returned.
std::atomic<int> g_callbackCalls{0};
std::atomic<int> g_callbackResult{0};
std::string g_seenAccount;
std::string g_seenPassword;

// Decides by g_callbackResult: 0 refuses and 1 accepts, the reverse of the result byte on the
// wire, where 0 means accepted. The strings are copied so that a test can compare them after the
// call.
uint8_t recordingCallback(const char* account, const char* password) {
    g_callbackCalls.fetch_add(1);
    g_seenAccount = account;
    g_seenPassword = password;
    return static_cast<uint8_t>(g_callbackResult.load());
}

TEST(ChannelServerCallback, RefusalKeepsWaitingAndRepeatIsAnsweredWithoutDeciding) {
    LibraryGuard lib;
    ScriptSession peer;
    // Globals outlive a test, so the count starts from zero here; the check for exactly two calls
    // depends on it.
    g_callbackCalls = 0;
    g_callbackResult = 0;
    auto start = std::async(std::launch::async,
                            [&] { return avServStart2(peer.sid, recordingCallback, 0, kTag, kCh); });
    waitForReceiveThread();
    const auto first = loginRequest("user", "bad");
    peer.inject(kCh, first);
    EXPECT_EQ(peer.take(), loginResponse(first, 3));
    // Changed only after the refusal has been taken. Any earlier, the first request could already
    // meet the accepting value.
    g_callbackResult = 1;
    const auto second = loginRequest("user", "good");
    peer.inject(kCh, second);
    // Accepted within the same avServStart2 call that refused the first request, which shows that
    // the refusal left it waiting.
    EXPECT_EQ(peer.take(), loginResponse(second, 0));
    EXPECT_EQ(start.get(), 0);
    EXPECT_EQ(g_seenAccount, "user");
    EXPECT_EQ(g_seenPassword, "good");

    // A client whose acceptance got lost asks again: same answer, no new decision.
    g_callbackResult = 0;
    peer.inject(kCh, second);
    EXPECT_EQ(peer.take(), loginResponse(second, 0));
    // One refusal and one acceptance. The callback would refuse by now, so both the repeated
    // acceptance and the unchanged count show it was not asked again.
    EXPECT_EQ(g_callbackCalls.load(), 2);
    avServStop(0);
}

TEST(ChannelServerCallback, ShortRequestShowsNoBytesOfAnEarlierPacket) {
    LibraryGuard lib;
    ScriptSession peer;
    // Accepting lets the start call return, after which the recorded strings can be read.
    g_callbackResult = 1;
    auto start = std::async(std::launch::async,
                            [&] { return avServStart2(peer.sid, recordingCallback, 0, kTag, kCh); });
    waitForReceiveThread();
    // A long packet first fills the receive buffer with 'Z'.
    Bytes junk = header(0, 0x42, 0, 0, 0, 0, 1000);
    // Only the bytes added by the resize become 'Z', so the 24 header bytes stay as built and the
    // packet is 1024 bytes long.
    junk.b.resize(24 + 1000, 'Z');
    peer.inject(kCh, junk);
    // Then a request cut after 6 account bytes.
    std::vector<uint8_t> cut = loginRequest("abcdefghij", "password");
    // 24 header bytes and 6 of the account make 30, while the header still announces 32 payload
    // bytes. The callback must see "abcdef" and an empty password, with no 'Z' following either.
    cut.resize(30);
    peer.inject(kCh, cut);
    ASSERT_FALSE(peer.take().empty());
    EXPECT_EQ(start.get(), 0);
    EXPECT_EQ(g_seenAccount, "abcdef");
    EXPECT_EQ(g_seenPassword, "");
    avServStop(0);
}

TEST(ChannelServerDispatch, ShortReadsAndMediaPacketsAreIgnored) {
    LibraryGuard lib;
    ScriptSession peer;
    auto start = std::async(std::launch::async,
                            [&] { return avServStart(peer.sid, nullptr, nullptr, 0, kTag, kCh); });
    waitForReceiveThread();
    std::vector<uint8_t> request = loginRequest("", "", 0);
    // One byte short of a full header.
    std::vector<uint8_t> shortRead(request.begin(), request.begin() + 23);
    peer.inject(kCh, shortRead);
    std::vector<uint8_t> media = request;
    media[0] = 1;  // a media packet never goes to the server's handler
    peer.inject(kCh, media);
    peer.inject(kCh, request);  // exactly 24 bytes: handled
    EXPECT_EQ(peer.take(), loginResponse(request, 0));
    EXPECT_EQ(start.get(), 0);
    // Packets on the channel are read in order, so an answer to the short read or to the media
    // packet would have come before the expected one or been left over here.
    EXPECT_EQ(peer.pending(), 0);
    avServStop(0);
}

// No client ever logs in. With a time-out of 1 second, 20 sleeps of 50 ms add up to 1000 ms, which
// is not yet past the limit; the 21st goes beyond it.
TEST(ChannelServerWait, TimesOutAfterTwentyOneSleepsAndFreesTheRecord) {
    LibraryGuard lib;
    ScriptSession peer;
    // The sleeps are recorded but not carried out, so the test takes no real second.
    SleepRecorder sleeps(/*skip=*/true);
    EXPECT_EQ(avServStart(peer.sid, nullptr, nullptr, 1, kTag, kCh), AV_ER_WAIT_TIMEOUT);
    EXPECT_EQ(sleeps.count(SleepSite::ServLoginWait), 21);
    for (uint32_t ms : sleeps.durations(SleepSite::ServLoginWait)) EXPECT_EQ(ms, 50u);
    // The failed start stops its own channel, stop wait included, so the caller has no index to
    // release and 0 is free again.
    EXPECT_GE(sleeps.count(SleepSite::StopWait), 1);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

TEST(ChannelServerWait, ExitAbortsOnlyTheNamedChannelAndClearsTheFlag) {
    LibraryGuard lib;
    ScriptSession peer;
    auto start = std::async(std::launch::async,
                            [&] { return avServStart(peer.sid, nullptr, nullptr, 0, kTag, kCh); });
    // Index 0 is claimed once the next free one is 1. An exit sent earlier would find no channel
    // to abort.
    ASSERT_TRUE(waitFor([] { return _allocFreeAVIndex() == 1; }));
    avServExit(peer.sid, kCh + 1);  // no such channel: nothing happens
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    avServExit(peer.sid, kCh);
    EXPECT_EQ(start.get(), AV_ER_SERVER_ABORTED);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

// A transport code and the API code the start call must turn it into.
struct TransportEndCase {
    const char* name;
    int result;
    int expected;
};

class ChannelTransportEnd : public ::testing::TestWithParam<TransportEndCase> {};

TEST_P(ChannelTransportEnd, ServerWaitEndsWithTheCode) {
    LibraryGuard lib;
    ScriptSession peer;
    auto start = std::async(std::launch::async,
                            [&] { return avServStart(peer.sid, nullptr, nullptr, 0, kTag, kCh); });
    waitForReceiveThread();
    // The injected result takes the place of a packet: the receive thread's read returns it, and
    // the waiting start call ends with the matching code.
    ASSERT_EQ(vls_script_inject_result(peer.sid, kCh, GetParam().result), 0);
    EXPECT_EQ(start.get(), GetParam().expected);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

// The write result is set before the start, so the first request already fails. Nothing has to be
// played meanwhile, and the call can run on the test's own thread.
TEST_P(ChannelTransportEnd, ClientWaitEndsWithTheCode) {
    LibraryGuard lib;
    ScriptSession peer;
    ASSERT_EQ(vls_script_set_write_result(peer.sid, GetParam().result), 0);
    EXPECT_EQ(avClientStart(peer.sid, "a", "b", 5, nullptr, kCh), GetParam().expected);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

// The fixture is shared, so each code runs once against the server and once against the client.
INSTANTIATE_TEST_SUITE_P(
    Codes, ChannelTransportEnd,
    ::testing::Values(TransportEndCase{"ClosedByRemote", -22, AV_ER_SESSION_CLOSE_BY_REMOTE},
                      TransportEndCase{"RemoteTimeout", -23, AV_ER_REMOTE_TIMEOUT},
                      TransportEndCase{"InvalidSession", -14, AV_ER_SESSION_INVALID}),
    [](const ::testing::TestParamInfo<TransportEndCase>& info) { return info.param.name; });

// Null and empty strings differ here too: two nulls make a request without payload, two empty
// strings one with 32 zero bytes.
struct RequestCase {
    const char* name;
    const char* account;
    const char* password;
    std::vector<uint8_t> expected;
};

// Unlike loginRequest this cuts nothing. An account over 16 characters would run into the password
// field and a longer password past the end of the vector, so the cases pass strings already cut to
// what they expect.
std::vector<uint8_t> fields(const std::string& account, const std::string& password) {
    Bytes b = header(0, 0, 0, 0, 0, 0, 32);
    std::vector<uint8_t> f(32, 0);
    std::memcpy(f.data(), account.data(), account.size());
    std::memcpy(f.data() + 16, password.data(), password.size());
    b.raw(f.data(), f.size());
    return b;
}

class ChannelClientRequest : public ::testing::TestWithParam<RequestCase> {};

// With recovery off the request is exactly the original one; with it on, the
// same with the offer in reserved bytes 18 and 19, which a server never examines.
TEST_P(ChannelClientRequest, WritesTheExactRequest) {
    for (const int recovery : {0, 1}) {
        SCOPED_TRACE(recovery);
        // Built before the library guard and destroyed after it, so the setting covers the
        // library's whole life in each round.
        RecoveryDefaultGuard setting(recovery);
        LibraryGuard lib;
        ScriptSession peer;
        const RequestCase& c = GetParam();
        std::vector<uint8_t> expected = c.expected;
        if (recovery != 0) {
            expected[18] = 0x56;
            expected[19] = 0x01;
        }
        uint32_t tag = 0;
        auto start = std::async(std::launch::async, [&] {
            return avClientStart(peer.sid, c.account, c.password, 5, &tag, kCh);
        });
        // Taking the request first also orders the steps: by then the client has switched its
        // channel off and on, and the response injected next is not dropped.
        EXPECT_EQ(peer.take(), expected);
        peer.inject(kCh, loginResponse(std::vector<uint8_t>(24, 0), 0));
        EXPECT_EQ(start.get(), 0);
        // The client reports the tag from bytes 4 to 7 of the response. It is read only after
        // start.get(), as the other thread writes it.
        EXPECT_EQ(tag, kTag);
        avClientStop(0);
    }
}

// The password's length depends on the account. Beside an account, "0123456789abcdefXYZ" keeps 15
// characters, up to 'e', and the field ends in a NUL; without one it keeps 16, up to 'f', and
// fills the field. An account keeps 16 in either case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelClientRequest,
    ::testing::Values(
        RequestCase{"NoCredentials", nullptr, nullptr, header(0, 0, 0, 0, 0, 0, 0)},
        RequestCase{"AccountOnly", "abc", nullptr, fields("abc", "")},
        RequestCase{"EmptyStringsArePresent", "", "", fields("", "")},
        RequestCase{"LongAccountKeepsSixteen", "abcdefghijklmnopqrst", nullptr,
                    fields("abcdefghijklmnop", "")},
        RequestCase{"PasswordFifteenWithAccount", "a", "0123456789abcdefXYZ",
                    fields("a", "0123456789abcde")},
        RequestCase{"PasswordSixteenAlone", nullptr, "0123456789abcdefXYZ",
                    fields("", "0123456789abcdef")}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

struct OutcomeCase {
    const char* name;
    uint8_t result;
    int expected;
};

class ChannelClientOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// A result other than 0 ends the wait at once and the start call releases its record itself, so no
// avClientStop follows.
TEST_P(ChannelClientOutcome, MapsTheResultByteAndFreesTheRecord) {
    LibraryGuard lib;
    ScriptSession peer;
    auto start = std::async(std::launch::async,
                            [&] { return avClientStart(peer.sid, "a", "b", 5, nullptr, kCh); });
    ASSERT_FALSE(peer.take().empty());
    peer.inject(kCh, loginResponse(std::vector<uint8_t>(24, 0), GetParam().result));
    EXPECT_EQ(start.get(), GetParam().expected);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ChannelClientOutcome,
    ::testing::Values(OutcomeCase{"Refused", 3, AV_ER_LOGIN_REJECTED},
                      OutcomeCase{"Unexpected", 1, AV_ER_NO_LOGIN_RESPONSE}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

struct RetryCase {
    int rtt;
    uint32_t timeoutSec;
    uint32_t interval;
    int requests;
};

class ChannelClientRetry : public ::testing::TestWithParam<RetryCase> {};

// Nobody answers, so the client repeats its request until the limit. The requests stay untaken,
// and pending() counts them at the end.
TEST_P(ChannelClientRetry, RequestsAtTheIntervalUntilTheLimit) {
    const RetryCase& c = GetParam();
    LibraryGuard lib;
    ScriptSession peer;
    ASSERT_EQ(vls_set_rt(peer.sid, c.rtt), 0);
    SleepRecorder sleeps(/*skip=*/true);
    EXPECT_EQ(avClientStart(peer.sid, nullptr, nullptr, c.timeoutSec, nullptr, kCh),
              AV_ER_WAIT_TIMEOUT);
    EXPECT_EQ(peer.pending(), c.requests);
    const auto retries = sleeps.durations(SleepSite::ClientLoginRetry);
    // As many sleeps as requests: the client also sleeps after the last one before it gives up.
    EXPECT_EQ(retries.size(), static_cast<size_t>(c.requests));
    for (uint32_t ms : retries) EXPECT_EQ(ms, c.interval);
}

// The interval follows the round-trip time: 10 gives 20 and 50 gives 60, ten more each, while 5
// stays 5 and 0 gives 200. In the rows with a time-out, the requests are the whole intervals that
// fit plus two: 1000 / 200 = 5 gives 7, and 5000 / 60 = 83 gives 85. A zero time-out still sends
// one.
INSTANTIATE_TEST_SUITE_P(Intervals, ChannelClientRetry,
                         ::testing::Values(RetryCase{0, 1, 200, 7}, RetryCase{5, 0, 5, 1},
                                           RetryCase{10, 0, 20, 1}, RetryCase{50, 5, 60, 85},
                                           RetryCase{0, 0, 200, 1}));

TEST(ChannelClientWait, ResponseAfterTheThirdRequestEndsTheWait) {
    LibraryGuard lib;
    ScriptSession peer;
    // 110 ms between requests: room for a busy machine to take the response in
    // before the next one is due.
    ASSERT_EQ(vls_set_rt(peer.sid, 100), 0);
    uint32_t tag = 0;
    auto start = std::async(std::launch::async,
                            [&] { return avClientStart(peer.sid, "a", "b", 30, &tag, kCh); });
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(peer.take().empty());
    peer.inject(kCh, loginResponse(std::vector<uint8_t>(24, 0), 0));
    EXPECT_EQ(start.get(), 0);
    EXPECT_EQ(tag, kTag);
    // At most one request may have crossed the response on its way.
    EXPECT_LE(peer.pending(), 1);
    avClientStop(0);
}

TEST(ChannelClientWait, ExitWritesOneMoreRequestThenAborts) {
    LibraryGuard lib;
    ScriptSession peer;
    ASSERT_EQ(vls_set_rt(peer.sid, 500), 0);  // 510 ms between requests
    // Records without skipping: the 510 ms must really pass to leave room for the exit in the
    // middle of a sleep.
    SleepRecorder sleeps;
    auto start = std::async(std::launch::async,
                            [&] { return avClientStart(peer.sid, "a", "b", 60, nullptr, kCh); });
    ASSERT_FALSE(peer.take().empty());
    // Abort while the start call sleeps between requests.
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::ClientLoginRetry) == 1; }));
    avClientExit(peer.sid, kCh);
    EXPECT_EQ(start.get(), AV_ER_CLIENT_ABORTED);
    // The exit does not cut the sleep short. The client wakes, writes its second request and only
    // then sees the abort; the first was taken above, so one is left.
    EXPECT_EQ(peer.pending(), 1);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

TEST(ChannelStop, StopOfInvalidOrFreeIndexDoesNothing) {
    // Two records, so -1 and 2 are out of range while 0 and 1 are valid but free. None of them may
    // get as far as the stop wait.
    LibraryGuard lib(2);
    SleepRecorder sleeps;
    for (int index : {-1, 2, 0, 1}) {
        avServStop(index);
        avClientStop(index);
    }
    EXPECT_EQ(sleeps.count(SleepSite::StopWait), 0);
}

TEST(ChannelStop, ClientStopSleepsOnceWhenTheThreadHasEnded) {
    LibraryGuard lib;
    ScriptSession peer;
    auto start = std::async(std::launch::async,
                            [&] { return avClientStart(peer.sid, "a", "b", 5, nullptr, kCh); });
    ASSERT_FALSE(peer.take().empty());
    peer.inject(kCh, loginResponse(std::vector<uint8_t>(24, 0), 0));
    ASSERT_EQ(start.get(), 0);
    // Ends the receive thread through a failed read, with the channel already started and not yet
    // stopped.
    ASSERT_EQ(vls_script_inject_result(peer.sid, kCh, -23), 0);
    AVInfoPtr r = ensureRecordAt(0);
    ASSERT_TRUE(waitFor([&] { return AVInfo::isSet(r->m_bSureExitThread); }));
    EXPECT_TRUE(AVInfo::isSet(r->m_bRemoteTimeout));
    // Created only now, so that it counts the sleeps of the stop alone.
    SleepRecorder sleeps;
    avClientStop(0);
    // One sleep is the least a client stop takes, even with the thread's exit flag already set;
    // the next test shows the most, 60.
    EXPECT_EQ(sleeps.count(SleepSite::StopWait), 1);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
}

// A receive thread stuck in a transport read longer than the bounded stop wait
// must never reach the record that now serves another channel.
TEST(ChannelLifetime, LateThreadNeverTouchesTheReleasedRecord) {
    // A single record forces the second channel onto index 0, the one the late thread worked for.
    LibraryGuard lib(1);
    ScriptSession stuck;
    auto start = std::async(std::launch::async,
                            [&] { return avClientStart(stuck.sid, "a", "b", 5, nullptr, kCh); });
    ASSERT_FALSE(stuck.take().empty());
    stuck.inject(kCh, loginResponse(std::vector<uint8_t>(24, 0), 0));
    ASSERT_EQ(start.get(), 0);
    // Holding the old record keeps its memory in use, so the new one cannot turn up at the same
    // address and pass for it.
    AVInfoPtr old = ensureRecordAt(0);
    ASSERT_EQ(vls_set_read_stall(stuck.sid, 1500), 0);
    // Let the thread enter its stalled read, then stop without really waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {
        SleepRecorder sleeps(/*skip=*/true);
        avClientStop(0);
        // The stop gives up after 60 sleeps. As they are skipped, that takes almost no real time
        // and the thread is still inside its 1500 ms read.
        EXPECT_EQ(sleeps.count(SleepSite::StopWait), 60);
    }
    EXPECT_FALSE(AVInfo::isSet(old->m_bSureExitThread));

    // The same index now serves a new channel on another session.
    ScriptSession next;
    auto again = std::async(std::launch::async,
                            [&] { return avClientStart(next.sid, "c", "d", 5, nullptr, kCh); });
    ASSERT_FALSE(next.take().empty());
    next.inject(kCh, loginResponse(std::vector<uint8_t>(24, 0), 0));
    ASSERT_EQ(again.get(), 0);
    AVInfoPtr fresh = ensureRecordAt(0);
    EXPECT_NE(fresh, old);

    // The late thread ends on its own record; the new channel is untouched.
    old.reset();
    // With the test's reference gone, the late thread can no longer lean on it for the old
    // record's life. Index 0 must go on giving the new one.
    ASSERT_TRUE(waitFor([&] { return ensureRecordAt(0) == fresh; }));
    // Outlasts what remains of the stalled read, so the late thread has come back from it before
    // the flags of the new record are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(AVInfo::isSet(fresh->m_bExit));
    EXPECT_FALSE(AVInfo::isSet(fresh->m_bInvalidSID));
    avClientStop(0);
}

}  // namespace
}  // namespace vidlane::test
