/*
 * Checks upload ids: the text built from a given random value and creation time, which resources
 * an id accepts and until when, and that the random source varies.
 */
#include "app/UploadId.h"

#include <gtest/gtest.h>

TEST(UploadId, ShapeIsMarkerRandomTimeMarkerLength)
{
    const auto id = UploadId::make(12345, 1700000000);
    EXPECT_EQ(id.text, "ZLV123451700000000qwy5");
    EXPECT_EQ(id.timeTextLength, 10u);
    EXPECT_EQ(id.created, 1700000000);
}

TEST(UploadId, AcceptsOnlyTheWholeIdWithinItsLifetime)
{
    const auto id = UploadId::make(987654321987654321ull, 1000);
    const std::string resource = "/import/csv/" + id.text;
    EXPECT_TRUE(id.accepts(resource, 1000));
    EXPECT_TRUE(id.accepts(resource + "?x=1", 1000 + 300000));
    // Acceptance ends 300000 after creation: one later is refused, and so is an id cut short by
    // one character.
    EXPECT_FALSE(id.accepts(resource, 1000 + 300001));
    EXPECT_FALSE(id.accepts("/import/csv/" + id.text.substr(0, id.text.size() - 1), 1000));
    EXPECT_FALSE(UploadId().accepts("/import/csv/", 1000));
}

TEST(UploadId, SecureRandomVaries)
{
    EXPECT_NE(UploadId::secureRandom(), UploadId::secureRandom());
}
