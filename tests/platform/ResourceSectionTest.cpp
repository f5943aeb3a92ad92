#include "platform/ResourceSection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ResourceSection, OwnSectionHoldsTheBuiltFiles) {
    RESOURCE_VIEW section = OwnResourceSection();
    ASSERT_NE(section.pData, nullptr);
    RESOURCE_VIEW view{};
    ASSERT_TRUE(FindResourceInSection(section.pData, section.dwSize, RESOURCE_TYPE_RCDATA, 1026, &view));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.pData), view.dwSize), "{\"a\":1}\n");
    EXPECT_TRUE(FindResourceInSection(section.pData, section.dwSize, RESOURCE_TYPE_VERSION,
                                      RESOURCE_ID_VERSION, &view));
    EXPECT_FALSE(FindResourceInSection(section.pData, section.dwSize, RESOURCE_TYPE_RCDATA, 1027, &view));
}

TEST(ResourceSection, DamagedTablesAreRefused) {
    RESOURCE_VIEW section = OwnResourceSection();
    std::vector<unsigned char> copy(section.pData, section.pData + section.dwSize);
    // An entry whose size runs past the end of the image.
    copy[16 + 12] = 0xFF;
    copy[16 + 13] = 0xFF;
    RESOURCE_VIEW view{};
    bool bFirstIs1026 = copy[16 + 4] == 0x02 && copy[16 + 5] == 0x04;
    EXPECT_FALSE(FindResourceInSection(copy.data(), copy.size(), RESOURCE_TYPE_RCDATA,
                                       bFirstIs1026 ? 1026 : 1, &view));
    // A count larger than the table could hold.
    copy[8] = 0xFF;
    EXPECT_FALSE(
        FindResourceInSection(copy.data(), copy.size(), RESOURCE_TYPE_VERSION, RESOURCE_ID_VERSION, &view));
    EXPECT_FALSE(FindResourceInSection(copy.data(), 8, RESOURCE_TYPE_VERSION, RESOURCE_ID_VERSION, &view));
}
