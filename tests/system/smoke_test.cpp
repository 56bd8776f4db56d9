// The shortest run of the client: a line goes out and the answer is
// printed, the first check that a build works at all.

#include "client_with_peer.hpp"
#include "traces.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SmokeTest, LineGoesOutAndAnswerComesBack)
{
    test::client_with_peer session;
    ASSERT_TRUE(session.introduce());
    session.answer("world");
    EXPECT_TRUE(
        session.client().wait_output_contains(test::trace("recv", session.server().port(), "world\n")))
        << session.client().output();
    session.client().close_input();
    EXPECT_TRUE(session.client().running());
}

}  // namespace
