#include "platform/DialogItems.h"
#include "platform/FakeDialog.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(DialogItems, NumbersFollowTheEditRules) {
    struct CASE {
        const char* pszText;
        bool bSigned;
        bool bOk;
        int64_t nValue;
        int nErrno;
    };
    const CASE cases[] = {
        {"100", true, true, 100, 0},
        {"  42 ", true, true, 42, 0},
        {"-7", true, true, -7, 0},
        {"-7", false, false, 0, EINVAL},
        {"", true, false, 0, EINVAL},
        {"   ", false, false, 0, EINVAL},
        {"12abc", true, false, 0, EINVAL},
        {"abc", false, false, 0, EINVAL},
        {"1 2", true, false, 0, EINVAL},
        {"-", true, false, 0, EINVAL},
        {"2147483647", true, true, 2147483647, 0},
        {"2147483648", true, false, 0, ERANGE},
        {"-2147483648", true, true, -2147483648LL, 0},
        {"-2147483649", true, false, 0, ERANGE},
        {"4294967295", false, true, 4294967295LL, 0},
        {"4294967296", false, false, 0, ERANGE},
        {"99999999999999999999999999", false, false, 0, ERANGE},
        {"007", false, true, 7, 0},
    };
    for (const CASE& c : cases) {
        errno = 0;
        int64_t nValue = -1;
        EXPECT_EQ(ParseDlgInt(c.pszText, c.bSigned, &nValue), c.bOk) << c.pszText;
        if (c.bOk)
            EXPECT_EQ(nValue, c.nValue) << c.pszText;
        else
            EXPECT_EQ(errno, c.nErrno) << c.pszText;
    }
}

TEST(DialogItems, ReadsAndWritesControls) {
    FakeDialog dialog;
    dialog.SetItemText(1012, "-5");
    bool bOk = false;
    EXPECT_EQ(GetDlgItemSigned(&dialog, 1012, &bOk), -5);
    EXPECT_TRUE(bOk);
    EXPECT_EQ(GetDlgItemUnsigned(&dialog, 1012, &bOk), 0u);
    EXPECT_FALSE(bOk);
    dialog.SetItemText(1014, "x");
    EXPECT_EQ(GetDlgItemSigned(&dialog, 1014, nullptr), 0);
    EXPECT_EQ(GetDlgItemSigned(nullptr, 1014, &bOk), 0);
    EXPECT_FALSE(bOk);

    // An unsigned edit shows a negative value in its 32-bit unsigned form.
    SetDlgItemUnsigned(&dialog, 1036, static_cast<uint32_t>(-1));
    EXPECT_EQ(dialog.GetItemText(1036), "4294967295");
    SetDlgItemSigned(&dialog, 1036, -3);
    EXPECT_EQ(dialog.GetItemText(1036), "-3");
}

TEST(DialogItems, TextCutNeverSplitsACharacter) {
    FakeDialog dialog;
    dialog.SetItemText(1018, "가나다abc");
    EXPECT_EQ(GetDlgItemTextCut(&dialog, 1018, 2), "가나");
    EXPECT_EQ(GetDlgItemTextCut(&dialog, 1018, 4), "가나다a");
    EXPECT_EQ(GetDlgItemTextCut(&dialog, 1018, 99), "가나다abc");
    EXPECT_EQ(GetDlgItemTextCut(&dialog, 1018, 0), "");
}
