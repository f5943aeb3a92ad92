#include "shell/CDialogHost.h"
#include "platform/FakeDialog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Recorder {
    std::vector<std::pair<uint32_t, uintptr_t>> calls;
    DialogHandler Handler(uint32_t nTag) {
        return [this, nTag](IDialog*, uint32_t, uintptr_t wParam, intptr_t) {
            calls.emplace_back(nTag, wParam);
        };
    }
};
} // namespace

TEST(CDialogHost, DispatchesByMessageOrLowWordOfTheCommand) {
    CDialogHost host;
    FakeDialog dialog;
    Recorder rec;
    host.RegisterHandler(WM_INITDIALOG, rec.Handler(WM_INITDIALOG));
    host.RegisterHandler(WM_TIMER, rec.Handler(WM_TIMER));
    host.RegisterHandler(1004, rec.Handler(1004));
    EXPECT_FALSE(CDialogHost::DialogProc(&dialog, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&host)));
    // A notification code in the high word does not hide the control id; the
    // handler gets the full parameter.
    EXPECT_FALSE(CDialogHost::DialogProc(&dialog, WM_COMMAND, (0x0300u << 16) | 1004u, 0));
    EXPECT_FALSE(CDialogHost::DialogProc(&dialog, WM_TIMER, 1, 0));
    // Controls without a handler (Enter, Escape, an edit's notification) do nothing.
    EXPECT_FALSE(CDialogHost::DialogProc(&dialog, WM_COMMAND, 1, 0));
    EXPECT_FALSE(CDialogHost::DialogProc(&dialog, WM_COMMAND, 1006, 0));
    EXPECT_FALSE(CDialogHost::DialogProc(&dialog, 0x0200, 0, 0));
    std::vector<std::pair<uint32_t, uintptr_t>> expected{
        {WM_INITDIALOG, 0}, {1004, (0x0300u << 16) | 1004u}, {WM_TIMER, 1}};
    EXPECT_EQ(rec.calls, expected);
}

TEST(CDialogHost, SecondRegistrationReplacesTheFirst) {
    CDialogHost host;
    FakeDialog dialog;
    Recorder rec;
    host.RegisterHandler(1005, rec.Handler(1));
    host.RegisterHandler(1005, rec.Handler(2));
    CDialogHost::DialogProc(&dialog, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&host));
    CDialogHost::DialogProc(&dialog, WM_COMMAND, 1005, 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].first, 2u);
}

TEST(CDialogHost, CloseRunsHandlerThenDestroysAndDestroyQuits) {
    CDialogHost host;
    FakeDialog dialog;
    bool bDestroyedBeforeHandler = true;
    host.RegisterHandler(WM_CLOSE, [&](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
        bDestroyedBeforeHandler = static_cast<FakeDialog*>(hWnd)->Destroyed();
    });
    CDialogHost::DialogProc(&dialog, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&host));
    EXPECT_TRUE(CDialogHost::DialogProc(&dialog, WM_CLOSE, 0, 0));
    EXPECT_FALSE(bDestroyedBeforeHandler);
    EXPECT_TRUE(dialog.Destroyed());
    EXPECT_EQ(dialog.QuitCode(), -1);
    EXPECT_TRUE(CDialogHost::DialogProc(&dialog, WM_DESTROY, 0, 0));
    EXPECT_EQ(dialog.QuitCode(), 0);
}

TEST(ShowMessage, FormatsIntoTheMessageLineAndCutsWholeCharacters) {
    CDialogHost host;
    FakeDialog dialog;
    host.m_hWnd = &dialog;
    ShowMessage(&host, "LoadLibrary() failed - %d %s", 2, "No such file or directory");
    EXPECT_EQ(dialog.GetItemText(1007), "LoadLibrary() failed - 2 No such file or directory");

    std::string longText(4094, 'a');
    longText += "\xED\x95\x9C\xEA\xB8\x80"; // two Korean characters: 4096 in all
    ShowMessage(&host, "%s", longText.c_str());
    std::string shown = dialog.GetItemText(1007);
    EXPECT_EQ(shown, std::string(4094, 'a') + "\xED\x95\x9C");
}
