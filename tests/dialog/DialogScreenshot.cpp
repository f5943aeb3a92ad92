// Shows the dialog as the tester does, with a test module chosen, and saves
// what the display shows of it: the picture of docs/dialog.png. The module is
// named relative to the program folder, so the picture shows no path of the
// machine it was taken on.
//   xvfb-run -s "-screen 0 700x700x24" build/tests/dialog_screenshot docs/dialog.png
#include "common/FileUtil.h"
#include "engine/CAgentFactory.h"
#include "shell/CPolicyPoll.h"
#include "shell/CQtDialog.h"
#include "shell/LoadedModule.h"
#include "shell/RegisterDialogHandlers.h"
#include "shell/setDllPath.h"

#include <QApplication>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    // Taken before the change into the program folder below.
    const QString strPicture = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    QTemporaryDir folder;
    const std::string strFolder = folder.path().toStdString();
    Json::Value policy;
    CPolicyPoll poll(policy, [](IDialog*, Json::Value&, const std::atomic<bool>&) { return false; });
    LoadedModule module;
    CAgentFactory factory(strFolder, strFolder + "/ticket.key");
    RegisterDialogHandlers(factory, poll, module, {});
    std::string strError;
    auto pDialog = CQtDialog::Create(&factory, strError);
    if (!pDialog) {
        std::fprintf(stderr, "The dialog cannot be created: %s\n", strError.c_str());
        return 2;
    }
    factory.m_hWnd = pDialog.get();
    pDialog->SetTitle("Quorve Marlow Meter");
    pDialog->move(0, 0);
    pDialog->show();
    if (chdir(PLINTA_BINARY_DIR "/bin") != 0) {
        std::fprintf(stderr, "no program folder %s/bin\n", PLINTA_BINARY_DIR);
        return 2;
    }
    setDllPath(factory, module, pDialog.get(), "./Memory.so");

    int nResult = 1;
    // After the first ticks, so the counters show what the timer puts there.
    QTimer::singleShot(2500, [&] {
        const QRect frame = pDialog->frameGeometry();
        const QPixmap picture =
            pDialog->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        nResult = picture.save(strPicture) ? 0 : 1;
        pDialog->close();
    });
    app.exec();
    return nResult;
}
