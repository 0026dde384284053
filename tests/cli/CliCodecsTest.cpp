// talvo-cli's codec order: --codecs on the command line or in the config file.
#include "cli/CliOptions.h"
#include "media/PayloadType.h"

#include <gtest/gtest.h>

using namespace talvo;

// Parse answers with an empty string on success and with a message otherwise, so each case checks
// either the resulting list or the complaint.
TEST(CliCodecs, OrderIsReadFirstChoiceFirstAndBadListsAreRefused)
{
    // Expected is compared position by position, so order counts. The second case shows that upper
    // case is accepted and that blanks separate names as commas do.
    const struct {
        const char* Value;
        std::vector<int> Expected; // empty: refused
        const char* Reason;        // a piece of the message when refused
    } cases[] = {
        {"opus,g722,pcmu", {kPayloadOpus, kPayloadG722, kPayloadPCMU}, ""},
        {"PCMA, GSM speex", {kPayloadPCMA, kPayloadGSM, kPayloadSpeex}, ""},
        {"g722", {kPayloadG722}, ""},
        {"pcmu,mp3", {}, "unknown codec mp3"},
        {"pcmu,pcmu", {}, "listed twice"},
        {",", {}, "no codec"},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so no list carries over from the one before.
        TCliOptions options;
        const std::string problem = options.Parse({"--codecs", c.Value});
        if (c.Expected.empty()) {
            EXPECT_NE(problem.find(c.Reason), std::string::npos) << c.Value << " gave \"" << problem << "\"";
            EXPECT_NE(problem.find("--codecs"), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "") << c.Value;
            EXPECT_EQ(options.FCodecs, c.Expected) << c.Value;
        }
    }
    TCliOptions defaults;
    EXPECT_EQ(defaults.Parse({}), "");
    // An empty list stands for an option not given.
    EXPECT_TRUE(defaults.FCodecs.empty()) << "the engine's default order unless told";
}
