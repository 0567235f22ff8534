/*
 * Checks which text a failed adapter creation shows and what is released afterwards. The first
 * test hands error values straight to adapter_error; the others run create_adapter over a scripted
 * driver whose settings and counters sit in one global. A test sets a failure, calls create() and
 * then reads the text and the counters. The language is shared state too, so tests that compare
 * translated text set it first.
 */
#include "src/lang/lang.hpp"
#include "src/tun/adapter.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel::tun {
namespace {

const std::string admin_de = "Quorvel braucht Administratorrechte. Bitte Quorvel als root starten, etwa mit „sudo“.";
const std::string admin_en = "Quorvel needs administrator rights. Please start Quorvel as root, for example with “sudo”.";

// Switches the language for one scope and puts the previous one back, also when an assertion
// leaves the test early.
struct Language {
    explicit Language(bool english) : was_(quorvel::english()) { set_english(english); }
    ~Language() { set_english(was_); }
    bool was_;
};

// Either the error code or the wording can select the administrator text. EPERM wins although its
// message says nothing about rights, while "Access is denied." matches with code 0; EBUSY with the
// same message as the EPERM case stays generic.
TEST(AdapterError, AdministratorTextOrGenericTextInBothLanguages) {
    struct Case {
        const char* name;
        TunError error;
        bool admin;
    };
    const Case cases[] = {
        {"EPERM", {"Failed to create adapter", {}, EPERM}, true},
        {"EACCES", system_error(EACCES), true},
        {"English system text", {"Access is denied.", {}, 0}, true},
        {"German system text", {"Zugriff verweigert", {}, 0}, true},
        {"code in parentheses", {"Fehler (5)", {}, 0}, true},
        {"match is case-sensitive", {"Access Denied", {}, 0}, false},
        {"busy", {"Failed to create adapter", {}, EBUSY}, false},
        {"cause searched too", {"outer", {"permission denied"}, 0}, true},
    };
    for (bool english : {false, true}) {
        Language lang(english);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (english ? " en" : " de"));
            const std::string got = adapter_error(c.error).text();
            if (c.admin) {
                EXPECT_EQ(got, english ? admin_en : admin_de);
            } else {
                // A generic text keeps the original error after the translated prefix, so the
                // cause isn't lost.
                EXPECT_EQ(got, (english ? "The virtual network adapter couldn’t be created: "
                                        : "Die virtuelle Netzwerkkarte konnte nicht erstellt werden: ") +
                                   c.error.text());
            }
        }
    }
}

// A driver whose calls are scripted per test; C entry points can't capture.
struct FakeDriver {
    int create_errno = 0;  // non-zero: create fails with it
    bool index_fails = false;
    bool session_fails = false;
    int closes = 0;
    int sessions_ended = 0;
    int loggers_set = 0;
};
// Global because the entry points are plain function pointers and have no other way to reach a
// test's settings.
FakeDriver fake;
// Made-up non-null addresses: the fake hands them out and never dereferences them.
QuorvelTunAdapter* const fake_adapter = reinterpret_cast<QuorvelTunAdapter*>(0x1000);
QuorvelTunSession* const fake_session = reinterpret_cast<QuorvelTunSession*>(0x2000);

// Builds the table from lambdas without captures, which convert to C function pointers. The
// failing calls set errno before they return null or 0, since that is where the reason is read
// from.
DriverApi fake_api() {
    DriverApi api;
    api.create_adapter = [](const char*) -> QuorvelTunAdapter* {
        if (fake.create_errno) {
            errno = fake.create_errno;
            return nullptr;
        }
        return fake_adapter;
    };
    api.close_adapter = [](QuorvelTunAdapter*) { ++fake.closes; };
    api.get_adapter_index = [](QuorvelTunAdapter*) -> std::uint32_t {
        if (fake.index_fails) {
            errno = ENODEV;
            return 0;
        }
        return 7;
    };
    api.set_logger = [](QuorvelTunLoggerFn) { ++fake.loggers_set; };
    api.start_session = [](QuorvelTunAdapter*, std::uint32_t capacity) -> QuorvelTunSession* {
        EXPECT_EQ(capacity, 0x400000u);
        if (fake.session_fails) {
            errno = ENOMEM;
            return nullptr;
        }
        return fake_session;
    };
    api.end_session = [](QuorvelTunSession*) { ++fake.sessions_ended; };
    return api;
}

class CreateAdapter : public testing::Test {
protected:
    // The settings and counters outlive a test, so they are reset here; otherwise the counts of
    // one test would carry over into the next.
    void SetUp() override { fake = {}; }
    std::expected<AdapterPair, TunError> create() {
        // Builds the library object straight from the scripted table, so load_driver has no part
        // in these tests.
        return create_adapter(std::make_shared<DriverLibrary>(nullptr, fake_api()));
    }
};

TEST_F(CreateAdapter, CreationFailureTexts) {
    Language lang(true);
    fake.create_errno = EBUSY;
    auto busy = create();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "The virtual network adapter couldn’t be created: Failed to create adapter");

    fake.create_errno = EPERM;
    auto denied = create();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), admin_en);
    // Still 0 after both attempts: creation returned null, so there was no adapter to close.
    EXPECT_EQ(fake.closes, 0);
}

// The adapter exists by the time its index is asked for, so this failure has to close it once. The
// text carries the message for the errno that the index call set.
TEST_F(CreateAdapter, IndexFailureClosesTheAdapter) {
    Language lang(false);
    fake.index_fails = true;
    auto r = create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Die virtuelle Netzwerkkarte konnte nicht erstellt werden: " + system_error(ENODEV).message);
    EXPECT_EQ(fake.closes, 1);
}

// A failed session start keeps its own text, without the "couldn’t be created" prefix that the
// creation and index failures get.
TEST_F(CreateAdapter, SessionFailureIsNotMappedAndClosesTheAdapter) {
    Language lang(true);
    fake.session_fails = true;
    auto r = create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "quorvel_tun_start_session failed");
    EXPECT_EQ(fake.closes, 1);
}

// Releasing the adapter first must not close it, because the session shares it. Ending the session
// then ends both, with one close in total.
TEST_F(CreateAdapter, SessionHoldsTheAdapterUntilItEnds) {
    auto r = create();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->adapter->index(), 7u);
    EXPECT_EQ(fake.loggers_set, 1);
    r->adapter.reset();
    EXPECT_EQ(fake.closes, 0) << "the session still holds the adapter";
    r->session.reset();
    EXPECT_EQ(fake.sessions_ended, 1);
    EXPECT_EQ(fake.closes, 1);
}

}  // namespace
}  // namespace quorvel::tun
