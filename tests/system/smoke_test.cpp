// The shortest run of the client: a line goes out and the answer is
// printed, the first check that a build works at all.

#include "client_with_peer.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SmokeTest, LineGoesOutAndAnswerComesBack)
{
    test::client_with_peer session;
    ASSERT_TRUE(session.introduce());
    EXPECT_TRUE(session.answer_printed("world"));
    session.client().close_input();
    EXPECT_TRUE(session.client().running());
}

}  // namespace
