/*
 * Fixes the text that ZVResultException::toStr() builds and shows that an exception raised by
 * ZV_THROW keeps its fields when caught as ZVException.
 */
#include "ZVResultException.h"

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

TEST(ZVResultExceptionTest, TextNamesCodeMessageAndPlace)
{
    const ZVResultException e("out of bounds", ZV_FAILURE, "f", "at", 20);
    EXPECT_EQ("Exception: ZVResult ZV_FAILURE out of bounds at f:20 at", e.toStr());
}

TEST(ZVResultExceptionTest, CaughtAsBaseKeepsFieldsAndText)
{
    try {
        ZV_THROW("Bad URL", ZV_ERR_INVALID_URL);
    } catch (const ZVException& base) {
        const ZVResultException* e = dynamic_cast<const ZVResultException*>(&base);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ("Bad URL", e->message);
        EXPECT_EQ(ZV_ERR_INVALID_URL, e->result);
        EXPECT_EQ(std::string(__FILE__), e->file);
        // GoogleTest compiles each test into a method named TestBody.
        EXPECT_STREQ("TestBody", e->function);
        // Position 0 makes this a prefix check, since the place that follows varies with the
        // build.
        EXPECT_EQ(0u, base.toStr().find("Exception: ZVResult ZV_ERR_INVALID_URL Bad URL at "));
        return;
    }
    FAIL() << "nothing thrown";
}

TEST(ZVResultExceptionTest, UnknownCodeAndMissingPlaceStillFormat)
{
    const ZVResultException e("x", static_cast<ZVResult>(-10400), nullptr, nullptr, -1);
    // Null strings print as nothing, so the text ends in a space.
    EXPECT_EQ("Exception: ZVResult <Unknown ZVResult> x at :-1 ", e.toStr());
}

}  // namespace ZV_UNIT_ID
