// How dial and transfer read what people type or paste.
#include "cli/DialTarget.h"

#include <gtest/gtest.h>

using namespace talvo;

TEST(DialTarget, NumbersNamesAndAddressesAreReadAsTypedOrPasted)
{
    const struct {
        const char* FText;
        const char* FUser;
        const char* FHost;
        int FPort;
    } cases[] = {
        // Numbers: the separators people read them with go.
        {"0612345678", "0612345678", "", 0},
        {"06 12 34 56 78", "0612345678", "", 0},
        {"  06\t12 34 ", "061234", "", 0},
        {"06.12.34.56.78", "0612345678", "", 0},
        {"06-12-34-56-78", "0612345678", "", 0},
        {"+33 6 12 34 56 78", "+33612345678", "", 0},
        {"(555) 123-4567", "5551234567", "", 0},
        {"*21#", "*21#", "", 0},
        {"sip:06 12 34@127.0.0.1", "061234", "127.0.0.1", 0},
        // Names keep their dots and hyphens: they are part of them.
        {"bob", "bob", "", 0},
        {"john.doe", "john.doe", "", 0},
        {"mary-ann", "mary-ann", "", 0},
        // Addresses, with or without scheme, brackets, display name and parameters.
        {"sip:bob", "bob", "", 0},
        {"SIP:bob@pbx.example.org", "bob", "pbx.example.org", 0},
        {"bob@127.0.0.1", "bob", "127.0.0.1", 0},
        {"sip:bob@127.0.0.1:25080", "bob", "127.0.0.1", 25080},
        {"<sip:bob@127.0.0.1>", "bob", "127.0.0.1", 0},
        {"\"Bob B\" <sip:bob@127.0.0.1:5062;transport=udp>", "bob", "127.0.0.1", 5062},
        {"sip:bob@127.0.0.1;user=phone", "bob", "127.0.0.1", 0},
        {"tel:+33 1 23", "+33123", "", 0},
    };
    for (const auto& c : cases) {
        // The checks below are the same lines for every row, so the trace adds the text being read
        // to a failure's output.
        SCOPED_TRACE(c.FText);
        // A new target for each row keeps a host or port from an earlier row from passing as this
        // row's result.
        TDialTarget target;
        std::string problem;
        // A refused text ends the whole test here, since its fields would mean nothing; the rows
        // after it are then not run.
        ASSERT_TRUE(target.Parse(c.FText, problem)) << problem;
        EXPECT_EQ(target.FUser, c.FUser);
        EXPECT_EQ(target.FHost, c.FHost);
        EXPECT_EQ(target.FPort, c.FPort);
    }
}

TEST(DialTarget, AddressIsWhatTheEngineTakes)
{
    const struct {
        const char* FText;
        const char* FAddress;
    } cases[] = {
        {"06 12", "0612"},
        {"<sip:bob@pbx>", "bob@pbx"},
        {"sip:bob@127.0.0.1:25080;transport=udp", "bob@127.0.0.1:25080"},
    };
    for (const auto& c : cases) {
        TDialTarget target;
        std::string problem;
        ASSERT_TRUE(target.Parse(c.FText, problem)) << c.FText << ": " << problem;
        EXPECT_EQ(target.Address(), c.FAddress) << c.FText;
    }
}

TEST(DialTarget, WhatCannotBeDialledIsRefusedWithTheReason)
{
    // Several rows sit one step from a text that is accepted. "06 12 34 56 78" loses its blanks,
    // but the letters in "06 12 bob" make the whole text a name, which may hold none. 65536 is one
    // past the highest port, and "50x" is refused although it starts with digits.
    const struct {
        const char* FText;
        const char* FReason; // a piece of the message
    } cases[] = {
        {"", "give a number"},
        {"   ", "give a number"},
        {"sip:", "give a number"},
        {"<>", "give a number"},
        {"bob carol", "only numbers may hold blanks"},
        {"06 12 bob", "only numbers may hold blanks"},
        {"<sip:bob@127.0.0.1", "without its \">\""},
        {"sip:bob@127.0.0.1>", "without its \"<\""},
        {"@127.0.0.1", "needs a user"},
        {"sip:@127.0.0.1:5060", "needs a user"},
        {"127.0.0.1", "needs a user: sip:USER@127.0.0.1"},
        {"bob@", "is not a host"},
        {"bob@127.0.0.1:", "port after \"127.0.0.1:\""},
        {"bob@127.0.0.1:0", "from 1 to 65535"},
        {"bob@127.0.0.1:65536", "from 1 to 65535"},
        {"bob@127.0.0.1:50x", "from 1 to 65535"},
        {"bob@host@other", "is not a host"},
        {"06+12", "may only start a number"},
        {"sips:bob@127.0.0.1", "sips:"},
    };
    for (const auto& c : cases) {
        TDialTarget target;
        std::string problem;
        // Unlike the tables above, a failing row doesn't stop the loop, so one run shows all the
        // rows that go wrong.
        EXPECT_FALSE(target.Parse(c.FText, problem)) << c.FText;
        // Only a piece of the message is compared, so the wording around it can change freely; the
        // pieces in the table can't change without this test.
        EXPECT_NE(problem.find(c.FReason), std::string::npos) << c.FText << " gave \"" << problem << "\"";
    }
}
