/*
 * Checks authorization and catalogue search. Typing sets the search term and calls search. The
 * controller waits for a quiet time on the virtual clock before it sends the trimmed term, drops
 * the answers to queries that a newer one has replaced, and reports every outcome through
 * statusMessage.
 */
#include "AppleMusicControllerTestSupport.h"

namespace velvora::test {
namespace {

class AppleMusicSearchTest : public AppleMusicControllerFixture {
protected:
    // Stands for one keystroke: each call starts the quiet time again.
    void type(const QString& term)
    {
        controller.setSearchTerm(term);
        controller.search();
    }
};

TEST_F(AppleMusicSearchTest, AuthorizationAnswerIsStoredWithItsMessage)
{
    const QString denied = "Apple-Music-Zugriff nicht erlaubt. In den Systemeinstellungen → "
                           "Datenschutz & Sicherheit → Medien & Apple Music freigeben.";
    struct Case {
        MusicAuthorizationStatus answer;
        std::optional<QString> message;
    };
    // Denied and restricted set the same message, while authorized clears it to nullopt.
    const Case cases[] = {
        {MusicAuthorizationStatus::denied, denied},
        {MusicAuthorizationStatus::authorized, std::nullopt},
        {MusicAuthorizationStatus::restricted, denied},
    };
    service.status = MusicAuthorizationStatus::notDetermined;
    AppleMusicController subject(service, clock);
    EXPECT_EQ(subject.authorization(), MusicAuthorizationStatus::notDetermined);
    for (const Case& c : cases) {
        service.answerToRequest = c.answer;
        subject.requestAuthorization();
        clock.runPending();
        EXPECT_EQ(subject.authorization(), c.answer);
        EXPECT_EQ(subject.statusMessage(), c.message);
    }
}

TEST_F(AppleMusicSearchTest, QuickKeystrokesQueryOnlyTheTrimmedLastTerm)
{
    service.catalogue = {fakeSong("1", "Tango Argentino")};
    // Keystrokes come at 0, 0.25 and 0.5 s. Nothing is sent at 0.79, and "Tan", with its spaces
    // and newline trimmed, is sent at 0.8, which is 0.3 s after the last keystroke.
    type(" T");
    clock.advance(0.25);
    type(" Ta");
    clock.advance(0.25);
    type(" Tan \n");
    // isSearching is already true during the quiet time, before any request goes out.
    EXPECT_TRUE(controller.isSearching());
    clock.advance(0.29);
    EXPECT_TRUE(service.argumentsOf(Request::search).empty());
    clock.advance(0.01);
    EXPECT_EQ(service.argumentsOf(Request::search), std::vector<QString>{"Tan"});
    clock.runPending();
    ASSERT_EQ(controller.results().size(), 1u);
    EXPECT_FALSE(controller.isSearching());
    EXPECT_EQ(controller.statusMessage(), std::nullopt);
    EXPECT_EQ(controller.searchTerm(), " Tan \n") << "the field keeps what was typed";
}

TEST_F(AppleMusicSearchTest, SupersededAnswerIsDropped)
{
    service.catalogue = {fakeSong("1", "Walzer"), fakeSong("2", "Wiener Walzer")};
    service.hold(Request::search);
    type("Walzer");
    clock.advance(0.3);
    type("Wiener");
    clock.advance(0.3);
    // Both queries were sent. Releasing the first answer must leave the results empty and the
    // search still running, because the second query replaced it.
    ASSERT_EQ(service.heldCount(Request::search), 2u);
    service.release(Request::search);
    clock.runPending();
    EXPECT_TRUE(controller.results().empty());
    EXPECT_TRUE(controller.isSearching());
    service.release(Request::search);
    clock.runPending();
    ASSERT_EQ(controller.results().size(), 1u);
    EXPECT_EQ(controller.results()[0].id, "2");
    EXPECT_FALSE(controller.isSearching());
}

TEST_F(AppleMusicSearchTest, OutcomesAndTheirMessages)
{
    // Forty catalogue hits, so that the cap of 25 results shows.
    for (int i = 0; i < 40; ++i)
        service.catalogue.push_back(
            fakeSong(QString::number(i), QStringLiteral("Salsa %1").arg(i)));

    type("Salsa");
    clock.advance(0.3);
    EXPECT_EQ(controller.results().size(), 25u) << "one query yields at most 25";

    // The message names the trimmed term.
    type("  Polka  ");
    clock.advance(0.3);
    EXPECT_TRUE(controller.results().empty());
    EXPECT_EQ(controller.statusMessage(), "Keine Treffer für „Polka“.");

    type("   "); // clears at once, queries nothing, keeps the message
    EXPECT_TRUE(controller.results().empty());
    EXPECT_FALSE(controller.isSearching());
    clock.advance(1.0);
    // Only "Salsa" and "Polka" were sent; the blank term sent nothing.
    EXPECT_EQ(service.argumentsOf(Request::search).size(), 2u);
    EXPECT_EQ(controller.statusMessage(), "Keine Treffer für „Polka“.");

    type("Salsa");
    clock.advance(0.3);
    // The failure is set after the second "Salsa" search has answered, so only "Salsa 1" fails:
    // its results are cleared, a message is shown, and the search stops.
    service.setFailure(Request::search, QStringLiteral("Zeitüberschreitung"));
    type("Salsa 1");
    clock.advance(0.3);
    EXPECT_TRUE(controller.results().empty());
    EXPECT_EQ(controller.statusMessage(), "Suche fehlgeschlagen: Zeitüberschreitung");
    EXPECT_FALSE(controller.isSearching());
}

TEST_F(AppleMusicSearchTest, ClearingDuringTheQuietTimeCancelsTheQuery)
{
    type("Rumba");
    clock.advance(0.1);
    // An empty term typed 0.1 s later cancels the pending query before it is ever sent.
    type("");
    clock.advance(1.0);
    EXPECT_TRUE(service.argumentsOf(Request::search).empty());
    EXPECT_FALSE(controller.isSearching());
}

} // namespace
} // namespace velvora::test
